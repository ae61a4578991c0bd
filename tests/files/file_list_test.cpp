/*
 * Checks the text form of a stored file list in both directions: writing a list as a JSON array,
 * and reading it back from such an array or from plain lines. Writing cleans the list up, while
 * reading keeps order and repeats.
 */
#include <gtest/gtest.h>

#include "utils/file_list.hpp"

using namespace vantrel::utils;
using V = std::vector<std::string>;

TEST(FileList, SerializeTrimsSortsAndDeduplicates) {
  // " a " trims to "a" and merges with the other "a", so three entries become two.
  EXPECT_EQ(serialize_file_list(std::set<std::string>{"b", "a", " a "}), R"(["a","b"])");
  EXPECT_EQ(serialize_file_list(std::set<std::string>{}), "[]");
  EXPECT_EQ(serialize_file_list(std::set<std::string>{"  ", "\t"}), "[]");
  // The order is by byte: "B" (0x42) comes before "a" (0x61).
  EXPECT_EQ(serialize_file_list(std::set<std::string>{"a.txt", "B.txt"}), R"(["B.txt","a.txt"])");
  EXPECT_EQ(serialize_file_list(V{"d\xC3\xA9j\xC3\xA0/\"q\"\\"}), "[\"d\xC3\xA9j\xC3\xA0/\\\"q\\\"\\\\\"]");
  EXPECT_EQ(serialize_file_list(V{"bad\xFF"}), "[]");
}

// One stored path that is not UTF-8 (a name read from disk in another encoding) costs only that
// entry; the session keeps the rest of its list.
TEST(FileList, AnEntryThatIsNotUtf8IsLeftOutAlone) {
  struct Case {
    V in;
    const char* stored;
  };
  const Case cases[] = {
      {{"src/a.txt", "bad\xFF.txt", "src/b.txt"}, R"(["src/a.txt","src/b.txt"])"},
      {{"caf\xE9.txt", "caf\xC3\xA9.txt"}, "[\"caf\xC3\xA9.txt\"]"},  // Latin-1 dropped, UTF-8 kept
      {{"x\xC3", "ok", " \xED\xA0\x80 "}, R"(["ok"])"},                 // cut sequence, surrogate
      {{"bad\xFF"}, "[]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(serialize_file_list(c.in), c.stored);
    // The set and the vector form must store the same text.
    std::set<std::string> as_set(c.in.begin(), c.in.end());
    EXPECT_EQ(serialize_file_list(as_set), c.stored);
  }
  EXPECT_EQ(parse_file_list(serialize_file_list(V{"a", "b\x80", "c"})), (V{"a", "c"}));
}

TEST(FileList, ParseReadsBothForms) {
  std::set<std::string> in{"src/main.rs", "README.md", "a b/c.txt"};
  V round = parse_file_list(serialize_file_list(in));
  EXPECT_EQ(round, V(in.begin(), in.end()));
  EXPECT_EQ(parse_file_list(""), V{});
  EXPECT_EQ(parse_file_list("  \n "), V{});
  EXPECT_EQ(parse_file_list("[]"), V{});
  EXPECT_EQ(parse_file_list("a.txt\r\nb.txt\r\n"), (V{"a.txt", "b.txt"}));
  // An array holding a non-string is not a file list, so the whole text counts as one plain line.
  EXPECT_EQ(parse_file_list("[\"a\", 1]"), V{"[\"a\", 1]"});
  // Reading trims and drops the blank entry, but keeps both "b" entries in place.
  EXPECT_EQ(parse_file_list(R"([" b ", "", "a", "b"])"), (V{"b", "a", "b"}));
  EXPECT_EQ(parse_file_list(R"(["a"] trailing)"), V{R"(["a"] trailing)"});
  EXPECT_EQ(parse_file_list("{\"a\":1}"), V{"{\"a\":1}"});
}
