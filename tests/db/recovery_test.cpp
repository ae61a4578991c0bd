/*
 * Checks how damage is detected and how backups are made, verified, restored and cleaned up, using
 * real SQLite files in temporary folders. The damage fixture builds a live file and two backups,
 * then spoils the live one through a virtual hook, so a parameterised subclass can send several
 * kinds of damage down the same recovery path. Its tests open a pool on the spoiled file, run the
 * services over it and judge the result through the pool and by listing or reading files on disk.
 * The later tests start from a healthy database, except the last, which only parses configuration
 * text.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>

#include "db_utils/health.hpp"
#include "db_utils/session_repository.hpp"
#include "db_utils/terminal_repository.hpp"
#include "headless/process_guards.hpp"
#include "persistence_test_support.hpp"
#include "services/backup_service.hpp"
#include "services/deferred_db_tasks.hpp"

namespace vantrel::db_utils::testing {
namespace {

using namespace std::chrono_literals;
using services::BackupConfig;
using services::BackupService;
using services::RecoveryOutcome;

// Returns bare names, sorted because directory iteration has no fixed order; callers compare whole
// lists before and after an action. A folder that cannot be opened sets the error code and gives
// an empty list instead of throwing.
std::vector<std::string> files_in(const fs::path& dir, std::string_view prefix) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto& e : fs::directory_iterator(dir, ec))
    if (e.path().filename().string().starts_with(prefix)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Reads through a connection of its own, so the answer comes from the file at that path and not
// from whatever the pool has open. The query must yield a row, as count(*) does even on an empty
// table.
long long count_in_file(const fs::path& file, const std::string& sql) {
  SQLite::Database db(file.string(), SQLite::OPEN_READONLY);
  SQLite::Statement q(db, sql);
  q.executeStep();
  return q.getColumn(0).getInt64();
}

// A data folder whose appdata.db is damaged, with two backups: the older one valid (400 rows
// tagged 'old'), the newer one damaged. The live file had 50 more rows tagged 'new'.
class DamagedDatabase : public ::testing::Test {
 protected:
  // Declared first because the paths below are built from it in declaration order.
  test_support::TempFolder dir;
  fs::path db_file = dir.path() / "appdata.db";
  fs::path backups = dir.path() / "backups";
  fs::path good = backups / "appdata_backup_20250101_000000.db";
  fs::path bad = backups / "appdata_backup_20250102_000000.db";
  // Set by fill_table and passed on as the page to damage, both in the backup and in the live
  // file.
  long long root = 0;

  void SetUp() override {
    {
      // The inner scope ends the life of the database and the service before the files are copied
      // and damaged.
      auto db = fresh_database(dir.path());
      root = fill_table(db.pool, "old");
      BackupService service(dir.path(), db.pool);
      auto made = run(service.create_backup());
      ASSERT_TRUE(made.has_value()) << made.error().display();
      // A fixed name lets the tests refer to this backup and sorts it before the damaged one.
      fs::rename(*made, good);
      // Added after the backup was taken, so finding none of these rows later proves that the data
      // came from the backup.
      fill_table(db.pool, "new", 50);
      // Moves all pages from the write-ahead log into the main file. Otherwise intact pages in the
      // log could hide the damage done to the file.
      exec(db.pool, "PRAGMA wal_checkpoint(TRUNCATE)");
    }
    fs::copy_file(good, bad);
    damage_page(bad, root);
    // The damaged backup is the younger one, 1 h against 2 h, so a recovery that takes the newest
    // file without verifying it would pick the wrong one.
    set_age(good, 2h);
    set_age(bad, 1h);
    damage_live_file();
  }

  // A page in the middle of the file; the kinds below damage it in other ways.
  virtual void damage_live_file() { damage_page(db_file, root); }
};

// How the live file is damaged: SQLite's online backup can still read a file with a bad page, but
// not one whose header is overwritten or that lost its second half.
enum class Damage { mid_file_page, header_overwritten, truncated_to_half };

// WithParamInterface adds GetParam() to a class that already derives from Test. The base SetUp
// reaches this override because it runs after construction, when virtual calls go to the subclass.
class DamagedDatabaseKinds : public DamagedDatabase, public ::testing::WithParamInterface<Damage> {
 protected:
  void damage_live_file() override {
    switch (GetParam()) {
      case Damage::mid_file_page:
        damage_page(db_file, root);
        break;
      case Damage::header_overwritten:
        // Page 1 begins with SQLite's 100-byte file header, without which the file is not
        // recognised as a database.
        damage_page(db_file, 1, 100);
        break;
      case Damage::truncated_to_half:
        fs::resize_file(db_file, fs::file_size(db_file) / 2);
        break;
    }
  }
};

INSTANTIATE_TEST_SUITE_P(Kinds, DamagedDatabaseKinds,
                         ::testing::Values(Damage::mid_file_page, Damage::header_overwritten, Damage::truncated_to_half),
                         [](const ::testing::TestParamInfo<Damage>& info) {
                           switch (info.param) {
                             case Damage::mid_file_page:
                               return std::string("MidFilePage");
                             case Damage::header_overwritten:
                               return std::string("HeaderOverwritten");
                             case Damage::truncated_to_half:
                               return std::string("TruncatedToHalf");
                           }
                           // The three listed values all return above; this covers the path after
                           // the switch.
                           return std::string("Unknown");
                         });

// Runs the whole deferred start-up on a pool opened before the restore, then checks the pool, the
// kept copy, later writes and the wiring of the repositories in turn.
TEST_P(DamagedDatabaseKinds, RestoresTheOlderValidBackupWhileThePoolIsOpen) {
  std::string damaged_bytes;
  {
    // Read before the pool opens the file, so the later comparison is with the bytes as the damage
    // left them.
    std::ifstream in(db_file, std::ios::binary);
    damaged_bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  auto pool = open_pool(db_file);
  ASSERT_TRUE(pool);
  // Confirms the starting point: without a finding of damage the deferred tasks would have no
  // reason to restore.
  EXPECT_EQ(run(run_quick_check(pool)).state, HealthState::damaged);
  {
    // Several open connections, each with its own page cache, all see the restored file after.
    auto a = run(pool->acquire());
    // Taken while the first is still held, so the pool must supply a second connection. Both go
    // back at the end of the scope, before the recovery starts.
    auto b = run(pool->acquire());
    ASSERT_TRUE(a && b);
  }

  auto app = make_app();
  app.manage(pool);
  services::DeferredDbOptions options;
  options.data_dir = dir.path();
  options.resources = source_resources();
  auto done = run(services::run_deferred_db_tasks(app, options));
  ASSERT_TRUE(done.has_value()) << done.error().display();

  EXPECT_TRUE(run(check_database_health(pool)));
  std::vector<std::thread> readers;
  std::atomic<int> agreed = 0;
  for (int i = 0; i < 3; ++i)
    readers.emplace_back([&] {
      // 400 and 0 are the counts at backup time; the live file held 400 and 50 before it was
      // damaged.
      if (query_int(pool, "SELECT count(*) FROM filler WHERE tag = 'old'") == 400 &&
          query_int(pool, "SELECT count(*) FROM filler WHERE tag = 'new'") == 0)
        ++agreed;
    });
  // Joining first makes the count final and keeps the captured references valid while the threads
  // run.
  for (auto& t : readers) t.join();
  EXPECT_EQ(agreed, 3);
  // The damaged file was kept beside the backups, and the backups are untouched.
  auto kept = files_in(backups, "pre_restore_backup_");
  std::erase_if(kept, [](const std::string& name) { return !name.ends_with(".db"); });  // a -wal beside it
  ASSERT_EQ(kept.size(), 1u);
  if (GetParam() != Damage::mid_file_page) {
    // SQLite cannot read these at all: the copy is the file's bytes.
    std::ifstream in(backups / kept[0], std::ios::binary);
    std::string copy((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(copy, damaged_bytes);
  }
  EXPECT_TRUE(fs::exists(bad));
  // Writes after the restore land in the restored file and survive reopening it.
  exec(pool, "INSERT INTO filler VALUES ('after', 'x')");
  // The separate read shows that the pool writes to the file now at this path, not to a replaced
  // one it still holds open.
  EXPECT_EQ(count_in_file(db_file, "SELECT count(*) FROM filler WHERE tag = 'after'"), 1);
  // The repositories are wired once the tasks succeed.
  EXPECT_TRUE(app.try_state<SessionRepository>());
  EXPECT_TRUE(app.try_state<TerminalRepository>());
}

// Holding the single connection makes the check fail for want of a connection, which must not be
// taken for damage.
TEST_F(DamagedDatabase, ACheckThatCannotRunRestoresNothing) {
  PoolOptions options;
  options.max_connections = 1;
  // Keeps the test short: each acquire that cannot be served gives up after 100 ms.
  options.acquire_timeout = 100ms;
  auto pool = open_pool(db_file, options);
  ASSERT_TRUE(pool);
  {
    auto held = run(pool->acquire());  // the only connection is busy elsewhere
    ASSERT_TRUE(held.has_value());
    auto check = run(run_quick_check(pool));
    EXPECT_EQ(check.state, HealthState::unavailable) << check.detail;
    auto outcome = run(services::check_and_recover(pool, dir.path()));
    ASSERT_TRUE(outcome.has_value());
    // Not being able to check is a normal outcome here, not an error, so the caller can tell it
    // from a failed recovery.
    EXPECT_EQ(*outcome, RecoveryOutcome::check_unavailable);
  }
  // A restore keeps a copy of the old file first, so no such copy means that none was begun.
  EXPECT_TRUE(files_in(backups, "pre_restore_backup_").empty());
  EXPECT_EQ(run(run_quick_check(pool)).state, HealthState::damaged);  // still the file it was
}

TEST_F(DamagedDatabase, NoValidBackupIsAnError) {
  // Leaves only the damaged backup, so there is a candidate but none that passes verification.
  fs::remove(good);
  auto pool = open_pool(db_file);
  auto outcome = run(services::check_and_recover(pool, dir.path()));
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().display(),
            "Database error: Database is corrupted and no valid backups are available for recovery");
}

// The live file has one bad page, which the online backup can still copy, so the failure comes
// from verifying the finished copy.
TEST_F(DamagedDatabase, ABackupThatFailsVerificationIsDeleted) {
  auto pool = open_pool(db_file);
  BackupService service(dir.path(), pool);
  auto before = files_in(backups, "appdata_backup_");
  auto made = run(service.create_backup());
  ASSERT_FALSE(made.has_value());
  EXPECT_NE(made.error().message().find("Backup integrity check failed"), std::string::npos)
      << made.error().display();
  // Equal lists show both that the failed copy is gone and that the two earlier backups remain.
  EXPECT_EQ(files_in(backups, "appdata_backup_"), before);
}

TEST_F(DamagedDatabase, CleanupNeverRemovesTheLastValidBackup) {
  auto pool = open_pool(db_file);
  fs::path oldest = backups / "appdata_backup_20241231_000000.db";
  fs::copy_file(good, oldest);
  // The ages are now 3 h (valid), 2 h (valid) and 1 h (damaged). With a limit of one, the 1 h file
  // stays by count, the 2 h file as the newest valid one, and only the 3 h file goes.
  set_age(oldest, 3h);
  BackupService service(dir.path(), pool, BackupConfig{1440, 1, true});
  ASSERT_TRUE(run(service.cleanup_old_backups()).has_value());
  // The newest (damaged) is kept by count, the newest valid one is kept as well.
  EXPECT_EQ(files_in(backups, "appdata_backup_"),
            (std::vector<std::string>{good.filename().string(), bad.filename().string()}));
}

TEST(Backup, TakenUnderAConcurrentWriterVerifies) {
  test_support::TempFolder dir;
  auto db = fresh_database(dir.path());
  exec(db.pool, "CREATE TABLE ticks (n INTEGER)");
  std::atomic<bool> stop = false;
  std::atomic<int> written = 0;
  std::thread writer([&] {
    // A connection outside the pool, so the writer and the backup meet only at SQLite's own locks.
    SQLite::Database w((dir.path() / "appdata.db").string(), SQLite::OPEN_READWRITE);
    w.exec("PRAGMA busy_timeout = 5000");
    while (!stop) {
      // Each transaction adds two rows, so a consistent snapshot holds an even number; an odd
      // count would mean that half a transaction was copied.
      w.exec("BEGIN IMMEDIATE; INSERT INTO ticks VALUES (1); INSERT INTO ticks VALUES (2); COMMIT");
      ++written;
    }
  });
  while (written < 50) std::this_thread::yield();
  // At least 50 transactions, or 100 rows, are committed by now, so no backup can rightly be
  // empty.
  BackupService service(dir.path(), db.pool);
  std::vector<fs::path> made;
  {
    vantrel::test_support::ScopedSystemNow clock(std::chrono::system_clock::now());
    for (int i = 0; i < 3; ++i) {
      // Moves the clock on by 0, 1 and 2 hours, so the three backups are taken at clearly
      // different times.
      clock.set(std::chrono::system_clock::now() + std::chrono::hours(i));
      auto backup = run(service.create_backup());
      ASSERT_TRUE(backup.has_value()) << backup.error().display();
      made.push_back(*backup);
    }
  }
  stop = true;
  writer.join();
  for (const auto& b : made) {
    EXPECT_TRUE(run(verify_database_file(b)).has_value()) << b;
    // One snapshot: whole transactions only.
    EXPECT_EQ(count_in_file(b, "SELECT count(*) % 2 FROM ticks"), 0);
    EXPECT_GT(count_in_file(b, "SELECT count(*) FROM ticks"), 0);
    // The backup must be complete in its one file, with no log beside it that could be left
    // behind.
    EXPECT_FALSE(fs::exists(b.string() + "-wal"));
  }
}

TEST(Backup, PreRestoreCopyHoldsRowsStillInTheWal) {
  test_support::TempFolder dir;
  auto db = fresh_database(dir.path());
  exec(db.pool, "CREATE TABLE notes (text TEXT)");
  BackupService service(dir.path(), db.pool);
  auto backup = run(service.create_backup());
  ASSERT_TRUE(backup.has_value());
  // Empties the log first, so the row inserted next is the only content that the main file lacks.
  exec(db.pool, "PRAGMA wal_checkpoint(TRUNCATE)");
  exec(db.pool, "INSERT INTO notes VALUES ('only in the wal')");

  // A plain copy of the main file would miss the row.
  fs::path plain = dir.path() / "plain.db";
  fs::copy_file(dir.path() / "appdata.db", plain);
  // Proves the premise: had the row already reached the main file, the check of the kept copy
  // below would show nothing.
  EXPECT_EQ(count_in_file(plain, "SELECT count(*) FROM notes"), 0);

  ASSERT_TRUE(run(service.restore_from_backup(*backup)).has_value());
  auto copies = files_in(dir.path() / "backups", "pre_restore_backup_");
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(count_in_file(dir.path() / "backups" / copies[0], "SELECT count(*) FROM notes WHERE text = 'only in the wal'"),
            1);
  EXPECT_EQ(query_int(db.pool, "SELECT count(*) FROM notes"), 0);  // the live database is the backup now
}

TEST(Backup, DelayedStartRegistersADisabledServiceWhateverIsStored) {
  test_support::TempFolder dir;
  auto db = fresh_database(dir.path());
  // The stored setting asks for an enabled service, so the disabled one found below cannot come
  // from it.
  ASSERT_TRUE(run(db.settings->set_value("backup_config", R"({"enabled":true})")).has_value());
  auto app = make_app();
  app.manage(db.pool);
  app.manage(db.settings);
  {
    // Runs waits a thousand times faster, and only within this scope.
    vantrel::test_support::ScopedTimeScale fast(0.001);
    run(services::start_backup_service_delayed(app, dir.path()));
  }
  auto service = app.try_state<BackupService>();
  ASSERT_TRUE(service);
  EXPECT_FALSE(service->config().enabled);
  // No folder means that the delayed start made no backup either.
  EXPECT_FALSE(fs::exists(dir.path() / "backups"));
}

TEST(Backup, ConfigJsonNeedsAllThreeKeysOnce) {
  // The extra key "x" shows that unknown fields are ignored.
  auto ok = services::parse_backup_config(R"({"backup_interval_minutes":60,"max_backup_count":3,"enabled":true,"x":1})");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->backup_interval_minutes, 60u);
  EXPECT_EQ(ok->max_backup_count, 3u);
  EXPECT_TRUE(ok->enabled);
  auto missing = services::parse_backup_config(R"({"backup_interval_minutes":60,"enabled":true})");
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().message().find("missing field `max_backup_count`"), std::string::npos);
  // A repeated key is refused; neither 1 nor 2 is silently chosen.
  auto twice = services::parse_backup_config(
      R"({"backup_interval_minutes":60,"max_backup_count":1,"max_backup_count":2,"enabled":true})");
  ASSERT_FALSE(twice.has_value());
  EXPECT_NE(twice.error().message().find("duplicate field `max_backup_count`"), std::string::npos);
}

}  // namespace
}  // namespace vantrel::db_utils::testing
