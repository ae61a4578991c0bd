#include <gtest/gtest.h>

#include <filesystem>

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <string>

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

// A file-size limit that the process's writes meet (EFBIG; SIGXFSZ ignored so that it does not
// end the test), both restored at the end. Root is held to it as everyone else.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    saved_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = saved_;
    limit.rlim_cur = bytes;
    ok_ = ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    ::signal(SIGXFSZ, saved_handler_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;
  bool ok() const { return ok_; }

 private:
  rlimit saved_{};
  sighandler_t saved_handler_ = SIG_DFL;
  bool ok_ = false;
};

TEST_P(Containment, ReplaceKeepsOldFileWhenWriteFails) {
  auto root = ProjectRoot::open(project);
  auto r = root->resolve("a/existing.txt", FinalLink::Follow);
  ASSERT_TRUE(r);
  const std::string replacement = "a replacement longer than the limit";
  auto no_temporary_left = [&](const char* what) {
    std::size_t entries = 0;
    for ([[maybe_unused]] auto& ent : std::filesystem::directory_iterator(tree.path("p/a"))) ++entries;
    EXPECT_EQ(entries, 1u) << what;
  };

  // The new content cannot be written out (a file-size limit): the old file stays as it was.
  {
    int e = 0;
    {
      FileSizeLimit limit(4);
      ASSERT_TRUE(limit.ok());
      e = replace_file_at(*r, replacement);
    }
    EXPECT_EQ(e, EFBIG);
    EXPECT_EQ(TempTree::read(tree.path("p/a/existing.txt")), "inside");
    no_temporary_left("file-size limit");
  }

  // The folder refuses a new entry (read-only); root passes such a check, so only others see it.
  if (::geteuid() != 0) {
    std::filesystem::permissions(tree.path("p/a"), std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    int e = replace_file_at(*r, replacement);
    std::filesystem::permissions(tree.path("p/a"), std::filesystem::perms::owner_all);
    EXPECT_NE(e, 0);
    EXPECT_EQ(TempTree::read(tree.path("p/a/existing.txt")), "inside");
    no_temporary_left("read-only folder");
  }

  // Without a limit the same replacement goes through.
  EXPECT_EQ(replace_file_at(*r, replacement), 0);
  EXPECT_EQ(TempTree::read(tree.path("p/a/existing.txt")), replacement);
  no_temporary_left("replaced");
}

INSTANTIATE_TEST_SUITE_P(Modes, Containment, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "ComponentWalk" : "Openat2"; });

}  // namespace
