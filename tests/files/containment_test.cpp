#include <gtest/gtest.h>

#include <filesystem>

#include <unistd.h>

#include "temp_tree.hpp"
#include "utils/beneath.hpp"
#include "utils/fs_utils.hpp"

using namespace vantrel::utils;
using vantrel::test::TempTree;

namespace {

// Every case runs twice: through openat2 and through the component walk.
class Containment : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    set_force_component_walk(GetParam());
    project = tree.dir("p");
    tree.dir("p/a");
    tree.file("p/a/existing.txt", "inside");
    tree.file("outside/secret.txt", "secret");
    tree.dir("pp");
    tree.link("p/out_link", tree.path("outside/secret.txt"));
    tree.link("p/rel_out", "../outside/secret.txt");
    tree.link("p/rel_in", "a/existing.txt");
    tree.link("p/dir_out", "../outside");
    tree.link("p/dangling", "a/nothing-here");
    tree.link("outside/in_link", tree.path("p/a"));
  }
  void TearDown() override { set_force_component_walk(false); }

  TempTree tree;
  std::string project;
};

struct Row {
  std::string path;  // "@" stands for the temporary root
  const char* error;  // nullptr: accepted; otherwise a piece of the message
};

TEST_P(Containment, Table) {
  const Row rows[] = {
      {"a/b.txt", nullptr},
      {"a/existing.txt", nullptr},
      {"x/y.txt", "parent directory does not exist or is inaccessible"},
      {"../q.txt", "is outside the project directory"},
      {"a/../../q.txt", "is outside the project directory"},
      {"@/p/a/new.txt", nullptr},
      {"@/p", nullptr},
      {"@/p/../outside/secret.txt", "is outside the project directory"},
      {"@/outside/secret.txt", "is outside the project directory"},
      {"@/pp/f.txt", "is outside the project directory"},
      {"out_link", "is outside the project directory"},
      {"rel_out", "is outside the project directory"},
      {"dir_out/secret.txt", "is outside the project directory"},
      {"dir_out/new.txt", "is outside the project directory"},
      {"rel_in", nullptr},
      {"dangling", "is a dangling symbolic link"},
      {"@/outside/in_link/new.txt", nullptr},
      {std::string("a/x\0y", 5), "NUL"},
      {"/", "is outside the project directory"},
  };
  for (const auto& r : rows) {
    std::string path = r.path;
    if (path.starts_with("@")) path = tree.root().string() + path.substr(1);
    SCOPED_TRACE(path);
    auto st = ensure_path_within_project(project, path);
    if (!r.error) {
      EXPECT_TRUE(st.has_value()) << (st ? "" : st.error().display());
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().kind(), vantrel::ErrorKind::InvalidPath);
      EXPECT_NE(st.error().message().find(r.error), std::string::npos) << st.error().message();
    }
  }
}

TEST_P(Containment, MessagesQuoteThePathAsGiven) {
  auto st = ensure_path_within_project(project, "../q.txt");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "Path '../q.txt' is outside the project directory");
  auto missing = ensure_path_within_project(tree.path("nope"), "a.txt");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message().rfind("Invalid project directory " + tree.path("nope") + ": ", 0), 0u);
}

TEST_P(Containment, FollowedLinkResolvesToItsTarget) {
  auto root = ProjectRoot::open(project);
  ASSERT_TRUE(root);
  auto r = root->resolve("rel_in", FinalLink::Follow);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->absolute, tree.path("p/a/existing.txt"));
  auto kept = root->resolve("out_link", FinalLink::Keep);  // the link itself lies inside
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->name, "out_link");
}

// A directory checked and then swapped for a link to the outside: the write still lands in the
// directory that was checked, never outside.
TEST_P(Containment, SwapAfterCheckNeverWritesOutside) {
  tree.dir("p/work");
  auto root = ProjectRoot::open(project);
  ASSERT_TRUE(root);
  auto r = root->resolve("work/out.txt", FinalLink::Follow);
  ASSERT_TRUE(r);
  std::filesystem::rename(tree.path("p/work"), tree.path("p/work-old"));
  std::filesystem::create_symlink(tree.path("outside"), tree.path("p/work"));
  ASSERT_EQ(replace_file_at(*r, "data"), 0);
  EXPECT_FALSE(std::filesystem::exists(tree.path("outside/out.txt")));
  EXPECT_EQ(TempTree::read(tree.path("p/work-old/out.txt")), "data");
  // Resolving again now refuses the link.
  EXPECT_FALSE(root->resolve("work/out.txt", FinalLink::Follow));
}

TEST_P(Containment, ReplaceKeepsOldFileWhenWriteFails) {
  auto root = ProjectRoot::open(project);
  auto r = root->resolve("a/existing.txt", FinalLink::Follow);
  ASSERT_TRUE(r);
  std::filesystem::permissions(tree.path("p/a"), std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  int e = replace_file_at(*r, "new");
  std::filesystem::permissions(tree.path("p/a"), std::filesystem::perms::owner_all);
  if (::geteuid() != 0) {
    EXPECT_NE(e, 0);
  }
  if (e != 0) {
    EXPECT_EQ(TempTree::read(tree.path("p/a/existing.txt")), "inside");
  }
  // No temporary file is left behind either way.
  std::size_t entries = 0;
  for ([[maybe_unused]] auto& ent : std::filesystem::directory_iterator(tree.path("p/a"))) ++entries;
  EXPECT_EQ(entries, 1u);
}

INSTANTIATE_TEST_SUITE_P(Modes, Containment, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "ComponentWalk" : "Openat2"; });

}  // namespace
