// A path that goes on after a link ("link/.", "link/") must reach a directory: the component walk
// gives the answers of openat2(RESOLVE_BENEATH), the kernel's own resolution.

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>

#include "temp_tree.hpp"
#include "utils/beneath.hpp"

using namespace vantrel::utils;
using vantrel::test::TempTree;

namespace {

// The project is the subdirectory "p" of the temporary tree. Both helpers open it anew on each
// call, so every answer comes from a root opened in the mode under test.
class TrailingDot : public ::testing::Test {
 protected:
  void SetUp() override {
    project = tree.dir("p");
    tree.file("p/a/existing.txt", "inside");
    // Targets are relative to "p", where the links live. They cover a file, a directory and "p"
    // itself.
    tree.link("p/rel_in", "a/existing.txt");
    tree.link("p/dir_in", "a");
    tree.link("p/self", ".");
    // Here the trailing slash sits in the link's target, so a path without any suffix still
    // demands a directory.
    tree.link("p/file_slash", "a/existing.txt/");
    tree.link("p/dir_dot", "a/.");
    // Two hops: chain leads to rel_in, which leads to a/existing.txt.
    tree.link("p/chain", "rel_in");
  }
  void TearDown() override { set_force_component_walk(false); }

  // "ok <absolute>" or "error <message>", through the given mode.
  std::string resolved(const std::string& path, bool walk) {
    // Set before the root is opened, so that open and resolve run in the same mode; an error from
    // either ends up in the same "error ..." text.
    set_force_component_walk(walk);
    auto root = ProjectRoot::open(project);
    auto r = root ? root->resolve(path, FinalLink::Follow) : std::unexpected(root.error());
    set_force_component_walk(false);
    return r ? "ok " + r->absolute : "error " + r.error().message();
  }
  int opened(const std::string& path, int flags, bool walk) {
    set_force_component_walk(walk);
    auto root = ProjectRoot::open(project);
    auto fd = open_beneath(root->fd(), path, flags);
    set_force_component_walk(false);
    return fd ? 0 : fd.error();
  }

  TempTree tree;
  std::string project;
};

// A bare "rel_in" opens the file, while "rel_in/." asks for an entry inside it and must fail with
// ENOTDIR. The same suffix on dir_in or self succeeds because those links end at directories.
TEST_F(TrailingDot, WalkAgreesWithTheKernel) {
  struct Row {
    std::string path;
    int err;  // of open_beneath without O_DIRECTORY
  };
  const Row rows[] = {
      {"rel_in", 0},          {"rel_in/.", ENOTDIR},   {"rel_in/", ENOTDIR},     {"rel_in/./", ENOTDIR},
      {"chain/.", ENOTDIR},   {"file_slash", ENOTDIR}, {"dir_in/.", 0},          {"dir_in/", 0},
      {"dir_dot", 0},         {"self/.", 0},           {"self/rel_in/.", ENOTDIR}, {"a/existing.txt/.", ENOTDIR},
      {"dir_in/./existing.txt", 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.path);
    EXPECT_EQ(opened(r.path, 0, true), r.err);
    // Without openat2 there is no kernel answer to compare with, so just the walk is checked.
    if (openat2_supported()) {
      EXPECT_EQ(opened(r.path, 0, false), r.err);
    }
  }
}

TEST_F(TrailingDot, ResolveGivesOneAnswerInBothModes) {
  const std::string refused = "error Cannot validate path '{}' - parent directory does not exist or is inaccessible";
  // Puts the path in place of the two characters "{}", so "rel_in/" gives "... path 'rel_in/' -
  // parent directory ...".
  auto refusal = [&](const std::string& p) {
    std::string out = refused;
    out.replace(out.find("{}"), 2, p);
    return out;
  };
  struct Row {
    std::string path, expected;
  };
  // A successful answer names the link's target, not the link: "rel_in" gives p/a/existing.txt and
  // "self/." gives the project directory itself.
  const Row rows[] = {
      {"rel_in", "ok " + tree.path("p/a/existing.txt")},
      {"rel_in/.", refusal("rel_in/.")},
      {"rel_in/", refusal("rel_in/")},
      {"chain/.", refusal("chain/.")},
      {"file_slash", refusal("file_slash")},
      {"dir_in/.", "ok " + tree.path("p/a")},
      {"self/.", "ok " + project},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.path);
    EXPECT_EQ(resolved(r.path, true), r.expected);
    EXPECT_EQ(resolved(r.path, false), r.expected);
  }
}

}  // namespace
