// The tray's icon folder: made with mkdtemp (owner only, a fresh name) beneath XDG_RUNTIME_DIR or
// else the user's cache folder, never the shared temporary folder; folders that ended runs left
// are removed at start, those of running processes and other entries stay.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "framework/gtk/tray_folder.hpp"
#include "headless/scoped_env.hpp"
#include "headless/temp_dir.hpp"
#include "process/child_process.hpp"

namespace vantrel::framework::gtk {
namespace {

namespace fs = std::filesystem;

using Folder = vantrel::test_support::TempFolder;

using Env = vantrel::test_support::ScopedEnv;

TEST(TrayFolder, TheBaseIsTheRuntimeFolderElseTheUsersCacheNeverTmp) {
  Folder home;
  Env h("HOME", home.path().string());
  {
    Env r("XDG_RUNTIME_DIR", "/run/user/4242");
    EXPECT_EQ(tray_folder_base(), "/run/user/4242");
  }
  Env r("XDG_RUNTIME_DIR", std::nullopt);
  {
    Env c("XDG_CACHE_HOME", (home.path() / "cache").string());
    EXPECT_EQ(tray_folder_base(), (home.path() / "cache").string());
  }
  Env c("XDG_CACHE_HOME", std::nullopt);
  EXPECT_EQ(tray_folder_base(), (home.path() / ".cache").string());
}

TEST(TrayFolder, EachRunGetsAFreshOwnerOnlyFolder) {
  Folder base;
  auto first = make_tray_folder(base.path().string());
  auto second = make_tray_folder(base.path().string());
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
  for (const auto& made : {*first, *second}) {
    EXPECT_EQ(fs::path(made).parent_path(), base.path());
    EXPECT_TRUE(fs::path(made).filename().string().starts_with("vantrel-tray-" + std::to_string(::getpid()) + "-"));
    struct stat st {};
    ASSERT_EQ(::lstat(made.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0700u);
  }
  // A base that is not there yet (the cache folder of a new user) is made first.
  auto nested = make_tray_folder((base.path() / "new" / "cache").string());
  ASSERT_TRUE(nested) << nested.error().message();
  EXPECT_TRUE(fs::is_directory(*nested));
}

TEST(TrayFolder, FoldersOfEndedRunsAreRemovedAndOthersStay) {
  Folder base;
  const std::string dead = std::to_string(test_support::ended_pid());
  const std::string alive = std::to_string(::getppid());
  struct Entry {
    std::string name;
    bool folder;
    bool stays;
  } entries[] = {
      {"vantrel-tray-" + dead + "-a1B2c3", true, false},
      {"vantrel-tray-" + dead, true, false},  // the earlier naming
      {"vantrel-tray-" + alive + "-x9Y8z7", true, true},
      {"vantrel-tray-" + std::to_string(::getpid()) + "-own001", true, true},
      {"vantrel-tray-" + dead + "-file", false, true},
      {"vantrel-tray-notapid", true, true},
      {"other-" + dead, true, true},
  };
  for (const auto& e : entries) {
    if (e.folder) {
      fs::create_directories(base.path() / e.name / "inner");
    } else {
      std::FILE* f = std::fopen((base.path() / e.name).c_str(), "w");
      ASSERT_TRUE(f);
      std::fclose(f);
    }
  }
  EXPECT_EQ(remove_dead_tray_folders(base.path().string()), 2u);
  for (const auto& e : entries) EXPECT_EQ(fs::exists(base.path() / e.name), e.stays) << e.name;
}

}  // namespace
}  // namespace vantrel::framework::gtk
