/*
 * Checks path handling that works on the text alone, file name clean-up and the hashes made from
 * strings and project paths. Most cases are tables of input and expected output, traced by input
 * so that a failing row names itself. Several rows fix that paths are not normalized: a ".."
 * stays, and a trailing separator changes the project hash.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "utils/hash_utils.hpp"
#include "utils/path_text.hpp"
#include "utils/path_utils.hpp"

using namespace vantrel::utils;

namespace {

// For dirname and basename, no value differs from an empty one: "/" has no parent at all, while
// the parent of "c.txt" is "".
struct PathRow {
  std::string path;
  std::optional<std::string> dirname, basename;
  std::string extname;
  bool absolute;
};

// Puts the dot back, which keeps two cases apart: "a." has an empty extension and gives ".", while
// ".bashrc" has none and gives "".
std::string extname(const std::string& p) {
  auto e = path_extension(p);
  return e ? "." + *e : "";
}

TEST(PathText, ParentNameExtensionTable) {
  const PathRow rows[] = {
      {"/a/b/c.txt", "/a/b", "c.txt", ".txt", true},
      {"/a/b/", "/a", "b", "", true},
      {"c.txt", "", "c.txt", ".txt", false},
      {"/a", "/", "a", "", true},
      {"/", std::nullopt, std::nullopt, "", true},
      {"", std::nullopt, std::nullopt, "", false},
      {".bashrc", "", ".bashrc", "", false},
      {"a.tar.gz", "", "a.tar.gz", ".gz", false},
      {"a.", "", "a.", ".", false},
      {"a/..", "a", std::nullopt, "", false},
      {"C:\\x.txt", "", "C:\\x.txt", ".txt", false},
      {"/a//b/./c", "/a//b", "c", "", true},
      {"./a", ".", "a", "", false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.path);
    EXPECT_EQ(path_parent(r.path), r.dirname);
    EXPECT_EQ(path_file_name(r.path), r.basename);
    EXPECT_EQ(extname(r.path), r.extname);
    EXPECT_EQ(path_is_absolute(r.path), r.absolute);
  }
}

TEST(PathText, JoinKeepsElementsAsTheyStand) {
  // An absolute element discards what came before it, so "/etc" replaces "/usr/local".
  EXPECT_EQ(path_join({"/usr", "local", "/etc", "hosts"}), "/etc/hosts");
  EXPECT_EQ(path_join({"a/", "b"}), "a/b");
  EXPECT_EQ(path_join({"a", "../b"}), "a/../b");
  // An empty last element still adds a separator.
  EXPECT_EQ(path_join({"a", ""}), "a/");
  EXPECT_EQ(path_join(std::vector<std::string>{}), "");
}

TEST(PathText, PrefixIsComponentWise) {
  EXPECT_TRUE(path_starts_with("/p/a/b", "/p/a"));
  EXPECT_TRUE(path_starts_with("/p/a/", "/p/a"));
  // "/p/ab" begins with the same characters as "/p/a", but its second component is "ab".
  EXPECT_FALSE(path_starts_with("/p/ab", "/p/a"));
  EXPECT_EQ(path_strip_prefix("/p//a/./b", "/p"), "a/b");
  EXPECT_EQ(path_strip_prefix("/p", "/p"), "");
  EXPECT_EQ(path_lexical_form("/a//b/./c/"), "/a/b/c");
  EXPECT_EQ(path_lexical_form("x/missing/../missing/f"), "x/missing/../missing/f");
}

TEST(Sanitize, Table) {
  // The length limit counts bytes: 59 letters and a two-byte character make 61, over the limit of
  // 60, so the whole character goes and 59 remain.
  const std::pair<std::string, std::string> rows[] = {
      {"a/b:c", "a_b_c"},
      {"../etc", "__etc"},
      {"  name  ", "name"},
      {"con", "_con"},
      {"Aux.log", "_Aux.log"},
      {"COM10", "COM10"},
      {"CONSOLE", "CONSOLE"},
      {"...", "_"},
      {"   ", "unnamed"},
      {"", "unnamed"},
      {std::string(100, 'x'), std::string(60, 'x')},
      {"a\ab", "ab"},
      {"$HOME~", "_HOME_"},
      {". CON", "CON"},
      {"CON.", "_CON"},
      {"a\tb\nc", "a_b_c"},
      {"\xC2\xA0name\xE3\x80\x80", "name"},            // no-break space and ideographic space trimmed
      {"x\xC2\x85y", "x\xC2\x85y"},                    // U+0085 inside is kept
      {std::string(59, 'a') + "\xC3\xA9", std::string(59, 'a')},  // no split of a two-byte character
      {"demo$", "demo_"},
  };
  for (const auto& [in, out] : rows) {
    SCOPED_TRACE(in);
    EXPECT_EQ(sanitize_filename(in), out);
  }
}

TEST(Hash, Blake2b128Vectors) {
  EXPECT_EQ(hash_string(""), "cae66941d9efbd404e4d88758ea67670");
  EXPECT_EQ(hash_string("abc"), "cf4ab791c62b8d2b2109c90275287816");
  EXPECT_EQ(hash_string("caf\xC3\xA9"), "9883c13e4279980fe3f262ea93047f84");
  EXPECT_EQ(generate_project_hash("/home/user/project"), "46f6c2d18bd53fd116a0629c255b163d");
  // The trailing separator is hashed too, so this spelling gets another hash than the one above.
  EXPECT_EQ(generate_project_hash("/home/user/project/"), "312cc4cd92441763f5ea91d7f2d1144b");
  // Ill-formed bytes are hashed as U+FFFD.
  EXPECT_EQ(generate_project_hash("a\xFF"), hash_string("a\xEF\xBF\xBD"));
}

}  // namespace
