// The start's recovery of a database file SQLite cannot read, and the one-time fix of the history
// device ids in the deferred tasks.

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "db_utils/health.hpp"
#include "persistence_test_support.hpp"
#include "services/backup_service.hpp"
#include "services/database_start.hpp"
#include "services/deferred_db_tasks.hpp"

namespace vantrel::db_utils::testing {
namespace {

using namespace std::chrono_literals;

// Damages a closed database file and checks what the start makes of it, then checks the one-time
// rewrite of device ids to lower case. DamagedAtStart prepares a database and a backup that differ
// in their rows, and the damage tests copy them to a new folder for each kind of damage, so one
// case cannot affect the next. DeviceIdFix keeps one database open, runs the deferred tasks on it
// and counts rows to see whether the updates and their "done" record appear together.
std::string bytes_of(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// With the error code passed in, a folder that cannot be opened gives an empty list instead of an
// exception.
std::vector<fs::path> pre_restore_copies(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (auto& e : fs::directory_iterator(dir, ec)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with("pre_restore_backup_") && name.ends_with(".db")) out.push_back(e.path());
  }
  return out;
}

// A plain function pointer is enough, since the lambdas below capture nothing.
struct StartDamage {
  const char* name;
  void (*damage)(const fs::path& file);
};

// The first case hits page 1, where SQLite keeps its file header; the second leaves the start of
// the file intact and cuts off the rest.
const StartDamage kStartDamage[] = {
    {"header overwritten", [](const fs::path& f) { damage_page(f, 1, 100); }},
    {"truncated to half", [](const fs::path& f) { fs::resize_file(f, fs::file_size(f) / 2); }},
};

// A database with a verified backup (400 rows tagged 'old'), 50 rows added after it, closed.
class DamagedAtStart : public ::testing::Test {
 protected:
  // Must stay above db_file, whose initialiser calls dir.path(); members are initialised in the
  // order they are declared.
  test_support::TempFolder dir;
  fs::path db_file = dir.path() / "appdata.db";
  fs::path backup;

  void SetUp() override {
    auto db = fresh_database(dir.path());
    fill_table(db.pool, "old");
    services::BackupService service(dir.path(), db.pool);
    auto made = run(service.create_backup());
    ASSERT_TRUE(made.has_value()) << made.error().display();
    backup = *made;
    // Added after the backup, so the tag tells which file is being read: the backup has 400 "old"
    // rows and no "new" ones.
    fill_table(db.pool, "new", 50);
    // Moves everything from the WAL into the main file and empties the WAL. A test that copies
    // appdata.db alone would otherwise miss recent rows.
    exec(db.pool, "PRAGMA wal_checkpoint(TRUNCATE)");
  }

  DatabaseStartOptions options() const {
    DatabaseStartOptions o;
    o.data_dir = dir.path();
    return o;
  }
};

TEST_F(DamagedAtStart, AFileThatCannotBeReadIsReplacedByTheNewestValidBackup) {
  for (const auto& c : kStartDamage) {
    SCOPED_TRACE(c.name);
    test_support::TempFolder case_dir;
    fs::copy(dir.path(), case_dir.path(), fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    const fs::path live = case_dir.path() / "appdata.db";
    // Without its WAL and shared-memory files the damaged database has to be judged on its own
    // bytes.
    fs::remove(live.string() + "-wal");
    fs::remove(live.string() + "-shm");
    c.damage(live);
    // Taken before the start, because recovery puts another file at this path.
    const std::string damaged = bytes_of(live);

    DatabaseStartOptions o;
    o.data_dir = case_dir.path();
    auto started = run(services::initialize_database_with_recovery(o));
    ASSERT_TRUE(started.has_value()) << started.error().display();
    EXPECT_EQ(query_int(started->pool, "SELECT count(*) FROM filler WHERE tag = 'old'"), 400);
    // Rows newer than the backup are gone from the restored database; they remain only in the
    // damaged copy that was set aside.
    EXPECT_EQ(query_int(started->pool, "SELECT count(*) FROM filler WHERE tag = 'new'"), 0);
    EXPECT_EQ(query_text(started->pool, "PRAGMA quick_check"), "ok");
    // The damaged bytes are kept beside the backups; the backup itself is untouched.
    auto copies = pre_restore_copies(case_dir.path() / "backups");
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(bytes_of(copies[0]), damaged);
    // Only the file name is taken from the fixture's path, so the copy in this case's folder is
    // the one verified.
    EXPECT_TRUE(run(verify_database_file(case_dir.path() / "backups" / backup.filename())).has_value());
    EXPECT_FALSE(fs::exists(live.string() + ".restore-partial"));
  }
}

TEST_F(DamagedAtStart, WithoutAValidBackupTheStartFailsAndTheFileStays) {
  for (const auto& c : kStartDamage) {
    SCOPED_TRACE(c.name);
    // This folder is put together file by file, so the backup can be damaged here while the
    // fixture's own stays good for the next case.
    test_support::TempFolder case_dir;
    const fs::path live = case_dir.path() / "appdata.db";
    fs::copy_file(db_file, live);
    fs::create_directories(case_dir.path() / "backups");
    fs::copy_file(backup, case_dir.path() / "backups" / backup.filename());
    damage_page(case_dir.path() / "backups" / backup.filename(), 1, 100);  // no valid backup
    c.damage(live);
    const std::string damaged = bytes_of(live);

    DatabaseStartOptions o;
    o.data_dir = case_dir.path();
    auto started = run(services::initialize_database_with_recovery(o));
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error().display(),
              "Database error: Database is corrupted and no valid backups are available for recovery");
    // When nothing can replace the file, its bytes must not change, since it is the only copy of
    // the data.
    EXPECT_EQ(bytes_of(live), damaged);
  }
}

TEST_F(DamagedAtStart, AHealthyFileIsOpenedAsItIs) {
  auto started = run(services::initialize_database_with_recovery(options()));
  ASSERT_TRUE(started.has_value()) << started.error().display();
  // The 50 later rows show that the live file was opened; a restore would have brought this count
  // to 0.
  EXPECT_EQ(query_int(started->pool, "SELECT count(*) FROM filler WHERE tag = 'new'"), 50);
  EXPECT_TRUE(pre_restore_copies(dir.path() / "backups").empty());
}

// ---- the device-id fix ----

class DeviceIdFix : public ::testing::Test {
 protected:
  test_support::TempFolder dir;
  DatabaseServices db = fresh_database(dir.path());

  void SetUp() override {
    exec(db.pool,
         "INSERT INTO sessions (id, name, project_directory, project_hash, created_at, updated_at) "
         "VALUES ('s1', 'Session', '/p', 'h', 0, 0)");
    // One id that has to change, one that is already lower case and one that is missing.
    exec(db.pool,
         "INSERT INTO task_description_history (session_id, description, created_at, device_id) "
         "VALUES ('s1', 'd', 0, 'ABC'), ('s1', 'd', 0, 'abc'), ('s1', 'd', 0, NULL)");
    exec(db.pool,
         "INSERT INTO file_selection_history (session_id, included_files, force_excluded_files, created_at, device_id) "
         "VALUES ('s1', '[]', '[]', 0, 'DEF')");
  }

  // Each call makes a new app around the same pool and database, so calling it again stands in for
  // the next start.
  Status run_tasks() {
    auto app = make_app();
    app.manage(db.pool);
    services::DeferredDbOptions options;
    options.data_dir = dir.path();
    options.resources = source_resources();
    return run(services::run_deferred_db_tasks(app, options));
  }

  long long flag_rows() {
    return query_int(db.pool, "SELECT count(*) FROM key_value_store WHERE key = 'history_device_ids_normalized'");
  }
  // Starts at 2, one row from each table, and has to reach 0 once the fix has run.
  long long upper_rows() {
    return query_int(db.pool,
                     "SELECT (SELECT count(*) FROM task_description_history WHERE device_id = 'ABC') + "
                     "(SELECT count(*) FROM file_selection_history WHERE device_id = 'DEF')");
  }
};

TEST_F(DeviceIdFix, IsRecordedOnlyWhenEveryUpdateRan) {
  for (const char* table : {"task_description_history", "file_selection_history"}) {
    SCOPED_TRACE(table);
    // The trigger blocks one table per round. Whichever table the fix updates first, one of the
    // two rounds refuses the second update after the first has gone through, so a count of 2
    // proves that the first was rolled back.
    exec(db.pool, std::string("CREATE TRIGGER refuse BEFORE UPDATE ON ") + table +
                      " BEGIN SELECT RAISE(ABORT, 'refused'); END");
    // A refused fix does not fail the deferred tasks as a whole; it only stays unrecorded.
    ASSERT_TRUE(run_tasks().has_value());
    EXPECT_EQ(flag_rows(), 0);   // not recorded as done
    EXPECT_EQ(upper_rows(), 2);  // and nothing half done
    // The next round creates a trigger with the same name, and the final run needs both tables
    // writable.
    exec(db.pool, "DROP TRIGGER refuse");
  }
  // The next start does the fix and records it.
  ASSERT_TRUE(run_tasks().has_value());
  EXPECT_EQ(flag_rows(), 1);
  EXPECT_EQ(upper_rows(), 0);
  // The former "ABC" row plus the one that was "abc" from the beginning.
  EXPECT_EQ(query_int(db.pool, "SELECT count(*) FROM task_description_history WHERE device_id = 'abc'"), 2);
  EXPECT_EQ(query_int(db.pool, "SELECT count(*) FROM task_description_history WHERE device_id IS NULL"), 1);
}

TEST_F(DeviceIdFix, WaitsForACompetingWriterInsteadOfFailingHalfWay) {
  // Another connection holds the write lock for a while; the fix takes the lock up front and
  // runs once it is free.
  std::atomic<bool> locked = false;
  std::thread writer([&] {
    SQLite::Database w((dir.path() / "appdata.db").string(), SQLite::OPEN_READWRITE);
    // IMMEDIATE takes the write lock at once, not at the first write.
    w.exec("BEGIN IMMEDIATE");
    w.exec("INSERT INTO key_value_store (key, value, updated_at) VALUES ('other', 'x', 0)");
    // Set only after the lock is held, so the tasks that wait for this flag start while the other
    // writer is still in its transaction.
    locked = true;
    // The pause has to be long enough for the tasks to meet the lock and short enough that they do
    // not give up waiting for it.
    std::this_thread::sleep_for(300ms);
    w.exec("COMMIT");
  });
  while (!locked) std::this_thread::yield();
  auto done = run_tasks();
  // Joined before the assertion, because a failing ASSERT returns at once, and destroying a thread
  // that is still joinable ends the process.
  writer.join();
  ASSERT_TRUE(done.has_value()) << done.error().display();
  EXPECT_EQ(flag_rows(), 1);
  EXPECT_EQ(upper_rows(), 0);
}

}  // namespace
}  // namespace vantrel::db_utils::testing
