// The data folder holds the user's transcripts and history: after the deferred permission step
// the folder, its backups folder and the database files are the owner's alone, whatever modes
// they had; a fresh start makes the folder and the database that way, and so does the backup
// service its backups folder.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "db_test_support.hpp"
#include "db_utils/resources.hpp"
#include "runtime/runtime.hpp"
#include "services/backup_service.hpp"

namespace vantrel::db_utils::testing {
namespace {

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

TEST(DataFolderMode, FolderBackupsAndDatabaseFilesBecomeOwnerOnly) {
  test_support::TempFolder root;
  const fs::path data = root.path() / "com.vantrel";
  fs::create_directories(data / "backups");
  struct Entry {
    fs::path path;
    bool folder;
    unsigned expected;
  } entries[] = {
      {data, true, 0700u},
      {data / "backups", true, 0700u},
      {data / "appdata.db", false, 0600u},
      {data / "appdata.db-wal", false, 0600u},
      {data / "appdata.db-shm", false, 0600u},
  };
  for (const auto& e : entries) {
    if (!e.folder) write_file(e.path, "x");
    // What a default umask of 002 gives, and wider.
    fs::permissions(e.path, fs::perms(e.folder ? 0777 : 0666), fs::perm_options::replace);
  }
  ASSERT_TRUE(ensure_db_permissions(data).has_value());
  for (const auto& e : entries) EXPECT_EQ(mode_of(e.path), e.expected) << e.path;
}

TEST(DataFolderMode, ANewDataFolderIsOwnerOnly) {
  test_support::TempFolder root;
  const fs::path data = root.path() / "new" / "com.vantrel";
  ASSERT_TRUE(ensure_db_permissions(data).has_value());
  EXPECT_EQ(mode_of(data), 0700u);
}

// Right after the start-up step that makes them, before any deferred step: a fresh data folder
// is 0700 and a new database 0600, under a umask of 022 (which leaves 0755 and 0644 to what is
// made with the usual modes, as the folders above the data folder are). The WAL and
// shared-memory files SQLite makes take the database's mode.
TEST(DataFolderMode, AFreshStartMakesTheFolderAndTheDatabaseOwnerOnly) {
  test_support::TempFolder root;
  const fs::path data = root.path() / "share" / "com.vantrel";
  DatabaseStartOptions options;
  options.data_dir = data;
  const mode_t saved = ::umask(022);
  auto started = run(initialize_database_light(std::move(options)));
  ::umask(saved);
  ASSERT_TRUE(started.has_value()) << started.error().display();
  EXPECT_TRUE(started->schema_applied);
  EXPECT_EQ(mode_of(root.path() / "share"), 0755u);
  EXPECT_EQ(mode_of(data), 0700u);
  EXPECT_EQ(mode_of(data / "appdata.db"), 0600u);
  for (const char* side : {"appdata.db-wal", "appdata.db-shm"}) {
    SCOPED_TRACE(side);
    ASSERT_TRUE(fs::exists(data / side));  // the pool's connections are open, in WAL mode
    EXPECT_EQ(mode_of(data / side), 0600u);
  }
}

TEST(DataFolderMode, TheBackupServiceCreatesItsFolderOwnerOnly) {
  test_support::TempFolder root;
  const fs::path data = root.path() / "com.vantrel";
  fs::create_directories(data);
  services::BackupConfig config;
  config.enabled = true;
  auto service = std::make_shared<services::BackupService>(data, nullptr, config);
  // No database yet: the service stops after its folder, which is what is checked here.
  (void)runtime::block_on(service->initialize());
  ASSERT_TRUE(fs::is_directory(data / "backups"));
  EXPECT_EQ(mode_of(data / "backups"), 0700u);
}

}  // namespace
}  // namespace vantrel::db_utils::testing
