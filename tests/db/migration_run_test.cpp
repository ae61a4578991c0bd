/*
 * Runs whole migrations against real database files and checks what they leave behind. A test
 * first fills pool with an old or a current schema, often sets the stored app_version back, and
 * then calls migrate. The results are read from key_value_store, which holds the version, the lock
 * row and one marker per applied rule, and from the migrations table and sqlite_master. On success
 * and on failure alike, a run that took the lock must have removed it by the time it returns.
 */
#include <gtest/gtest.h>

#include "db_test_support.hpp"
#include "db_utils/migration_system.hpp"
#include "db_utils/migration_utils.hpp"
#include "db_utils/settings_repository.hpp"

namespace vantrel::db_utils::testing {
namespace {

// A database as an early 1.0 release left it: no error log, sessions without the history
// columns, no migration markers.
constexpr const char* kOldSchema = R"sql(
CREATE TABLE migrations (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL,
  applied_at INTEGER NOT NULL DEFAULT (strftime('%s', 'now')));
CREATE TABLE sessions (
  id TEXT PRIMARY KEY, name TEXT NOT NULL, project_directory TEXT NOT NULL, project_hash TEXT NOT NULL,
  task_description TEXT DEFAULT NULL, search_term TEXT DEFAULT NULL, created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL, model_used TEXT DEFAULT NULL,
  search_selected_files_only INTEGER DEFAULT 0 CHECK (search_selected_files_only IN (0, 1)),
  included_files TEXT, force_excluded_files TEXT, video_analysis_prompt TEXT DEFAULT NULL,
  merge_instructions TEXT DEFAULT NULL);
CREATE TABLE key_value_store (key TEXT PRIMARY KEY, value TEXT, updated_at INTEGER NOT NULL);
CREATE TABLE background_jobs (
  id TEXT PRIMARY KEY, session_id TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
  task_type TEXT DEFAULT 'unknown' NOT NULL, status TEXT DEFAULT 'created' NOT NULL, prompt TEXT NOT NULL,
  response TEXT, error_message TEXT, tokens_sent INTEGER DEFAULT 0, tokens_received INTEGER DEFAULT 0,
  cache_write_tokens INTEGER DEFAULT 0, cache_read_tokens INTEGER DEFAULT 0, model_used TEXT, actual_cost REAL,
  metadata TEXT, system_prompt_template TEXT, created_at INTEGER DEFAULT (strftime('%s', 'now')) NOT NULL,
  updated_at INTEGER DEFAULT (strftime('%s', 'now')), start_time INTEGER, end_time INTEGER,
  is_finalized INTEGER DEFAULT 0, server_request_id TEXT DEFAULT NULL);
CREATE TABLE project_system_prompts (project_hash TEXT NOT NULL, task_type TEXT NOT NULL, system_prompt TEXT NOT NULL,
  is_custom INTEGER DEFAULT 1, created_at INTEGER NOT NULL DEFAULT (strftime('%s', 'now')),
  updated_at INTEGER NOT NULL DEFAULT (strftime('%s', 'now')), PRIMARY KEY (project_hash, task_type));
INSERT INTO sessions (id, name, project_directory, project_hash, created_at, updated_at)
  VALUES ('s1', 'Old session', '/p', 'h', 1, 2);
INSERT INTO key_value_store VALUES ('app_version', '1.0.5', 1);
)sql";

// dir comes before file because file is built from its path. pool stays null until old_database or
// current_database is called, so a test starts with one of them.
class MigrationRun : public ::testing::Test {
 protected:
  test_support::TempFolder dir, resources;
  fs::path file = dir.path() / "appdata.db";
  DbPoolPtr pool;

  void old_database() {
    pool = open_pool(file);
    ASSERT_TRUE(run(execute_script_in_transaction(pool, kOldSchema)).has_value());
  }
  // Keeps the pool and lets the other start-up services go.
  void current_database() { pool = fresh_database(dir.path()).pool; }

  Status migrate(ResourceLocator loc, std::string current = "1.2.15") {
    return run(MigrationSystem::run_migrations(pool, std::move(loc), std::move(current)));
  }
  // Writes to the same path on each call, so a later set of rules replaces the earlier one. Script
  // paths in the rules are relative to this same folder, where the tests put their .sql files.
  ResourceLocator own_rules(std::string rules_json) {
    write_file(resources.path() / "migrations" / "migration_rules.json", rules_json);
    ResourceLocator loc;
    loc.resource_dir = resources.path();
    return loc;
  }
  // Gives "" for a missing key as well as for a NULL or empty value; use has_key where that
  // difference matters.
  std::string kv(const std::string& key) {
    return query_text(pool, "SELECT value FROM key_value_store WHERE key = '" + key + "'");
  }
  // Counts rows and ignores the value, so a key stored with NULL still counts as present.
  long long has_key(const std::string& key) {
    return query_int(pool, "SELECT count(*) FROM key_value_store WHERE key = '" + key + "'");
  }
  // updated_at is set to 0 on purpose-neutral ground: the lock's age is judged by its value, and a
  // refused case shows that this old timestamp plays no part.
  void set_lock(const std::string& value) {
    exec(pool, "INSERT OR REPLACE INTO key_value_store VALUES ('migrations_in_progress', '" + value + "', 0)");
  }
};

// The old schema stores version 1.0.5 and lacks the history columns, so here the two
// column-conditioned rules really run instead of just being marked.
TEST_F(MigrationRun, UpgradesAnOldSchemaWithTheShippedScripts) {
  old_database();
  auto r = migrate(source_resources());
  ASSERT_TRUE(r.has_value()) << r.error().display();

  EXPECT_EQ(kv("app_version"), "1.2.15");
  EXPECT_EQ(has_key("migrations_in_progress"), 0);
  for (const char* id : {"add_error_logs", "history_state_v1", "add_history_versions", "performance_indexes"})
    EXPECT_EQ(kv(applied_marker_key(id)), "true") << id;
  // The upgrade to 1.2.15 is outside the range of billing_v2, so it leaves no marker, and the
  // migrations table gets four rows for five rules.
  EXPECT_EQ(has_key(applied_marker_key("billing_v2")), 0);
  EXPECT_EQ(query_int(pool, "SELECT count(*) FROM migrations"), 4);
  // The added columns carry the schema's defaults on existing rows.
  EXPECT_EQ(query_int(pool, "SELECT task_history_version FROM sessions WHERE id = 's1'"), 1);
  EXPECT_EQ(query_int(pool, "SELECT file_history_version FROM sessions WHERE id = 's1'"), 1);
  EXPECT_EQ(query_int(pool, "SELECT task_history_current_index FROM sessions WHERE id = 's1'"), 0);
  EXPECT_EQ(query_int(pool, "SELECT file_history_current_index FROM sessions WHERE id = 's1'"), 0);
  EXPECT_EQ(query_int(pool, "SELECT count(*) FROM sqlite_master WHERE name IN ('error_logs', 'idx_sessions_name', "
                            "'idx_background_jobs_composite')"),
            3);

  // The next start finds nothing to do.
  ASSERT_TRUE(migrate(source_resources()).has_value());
  // The stored version is now current and the markers are set, so a second run adds no rows.
  EXPECT_EQ(query_int(pool, "SELECT count(*) FROM migrations"), 4);
}

TEST_F(MigrationRun, FreshDatabaseIsUnchangedAndLeavesNoLock) {
  current_database();
  ASSERT_TRUE(migrate(source_resources()).has_value());
  // Holds only while the build's version equals the 1.2.15 that migrate passes by default, so the
  // two have to be raised together.
  EXPECT_EQ(kv("app_version"), VANTREL_VERSION);
  EXPECT_EQ(has_key("migrations_in_progress"), 0);
  EXPECT_EQ(query_int(pool, "SELECT count(*) FROM migrations"), 0);
}

// 1.3.0 is newer than 1.2.15, so the run stops with an error and keeps the stored version.
TEST_F(MigrationRun, DowngradeIsRefusedAndChangesNothing) {
  current_database();
  exec(pool, "UPDATE key_value_store SET value = '1.3.0' WHERE key = 'app_version'");
  auto r = migrate(source_resources());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ErrorKind::DatabaseError);
  EXPECT_EQ(r.error().message(),
            "Database downgrade detected: database version 1.3.0 is newer than app version 1.2.15. Please upgrade the "
            "app or reset the database.");
  EXPECT_EQ(kv("app_version"), "1.3.0");
  EXPECT_EQ(has_key("migrations_in_progress"), 0);  // released before the error came back
}

// The lock value is the Unix time at which a run began. At an age of 119 seconds it still blocks,
// at 120 it is stale and taken over. A time in the future blocks as well, and a leading plus sign
// is still read as a number. Text that is no number, or empty, does not block.
TEST_F(MigrationRun, LockRowRefusesRecentRunsAndIsTakenOverWhenStale) {
  current_database();
  struct LockCase {
    std::string value;
    bool refused;
  };
  const auto now = unix_seconds_now();
  const std::vector<LockCase> cases = {
      {std::to_string(now - 119), true}, {std::to_string(now + 3600), true}, {"+" + std::to_string(now - 5), true},
      {std::to_string(now - 120), false}, {"not a number", false},           {"", false},
  };
  for (const auto& c : cases) {
    set_lock(c.value);
    auto r = migrate(source_resources());
    if (c.refused) {
      ASSERT_FALSE(r.has_value()) << c.value;
      EXPECT_EQ(r.error().message(), "Migrations already in progress");
      // Compares the exact text, so even rewriting "+N" as "N" would fail.
      EXPECT_EQ(kv("migrations_in_progress"), c.value) << "the refused run leaves the row alone";
    } else {
      EXPECT_TRUE(r.has_value()) << c.value;
      // A run that takes over a stale lock also removes it at the end.
      EXPECT_EQ(has_key("migrations_in_progress"), 0) << c.value;
    }
  }
}

TEST_F(MigrationRun, MissingOrUnreadableStoredVersionIsReplacedWithoutRunningRules) {
  current_database();
  auto loc = own_rules(R"({"migrations": [{"id": "any", "migration_file": "migrations/any.sql"}]})");
  write_file(resources.path() / "migrations" / "any.sql", "CREATE TABLE ran (x);");
  // "" stands for a deleted row. "1.2" has too few parts for a version and "banana" is none at
  // all. In these cases there is no known starting point, so the current version is stored and the
  // rule is not run.
  for (const char* stored : {"", "1.2", "banana"}) {
    if (*stored)
      exec(pool, std::string("UPDATE key_value_store SET value = '") + stored + "' WHERE key = 'app_version'");
    else
      exec(pool, "DELETE FROM key_value_store WHERE key = 'app_version'");
    ASSERT_TRUE(migrate(loc).has_value()) << stored;
    EXPECT_EQ(kv("app_version"), "1.2.15") << stored;
  }
  EXPECT_EQ(query_int(pool, "SELECT count(*) FROM sqlite_master WHERE name = 'ran'"), 0);
  // An unreadable current version is only a warning.
  exec(pool, "UPDATE key_value_store SET value = '1.0.0' WHERE key = 'app_version'");
  EXPECT_TRUE(migrate(loc, "not.a.version").has_value());
  // The unreadable text must not replace the stored version, or the next start would lose its
  // starting point.
  EXPECT_EQ(kv("app_version"), "1.0.0");
}

// The priorities put good before bad, so the failure comes after one script has already been
// committed.
TEST_F(MigrationRun, FailedRequiredScriptLogsItAndReleasesTheLock) {
  current_database();
  exec(pool, "UPDATE key_value_store SET value = '1.0.0' WHERE key = 'app_version'");
  auto loc = own_rules(R"({"migrations": [
    {"id": "good", "migration_file": "migrations/good.sql", "priority": 1},
    {"id": "bad", "migration_file": "migrations/bad.sql", "required": true, "priority": 2}]})");
  write_file(resources.path() / "migrations" / "good.sql", "CREATE TABLE good (x);");
  // Longer than 200 bytes with a two-byte character across the 200-byte mark.
  std::string bad = "-- " + std::string(196, 'c') + "\xC3\xA9\nCREATE TABLE half (x);\nINSERT INTO nowhere VALUES (1);";
  write_file(resources.path() / "migrations" / "bad.sql", bad);

  auto r = migrate(loc);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ErrorKind::DatabaseError);
  // The leading comment is not counted as a statement: CREATE TABLE half is the first and the
  // INSERT into a missing table the second.
  EXPECT_TRUE(r.error().message().starts_with("Migration 'bad' failed: Database error: Failed to execute statement 2 of 2"))
      << r.error().message();
  EXPECT_EQ(has_key("migrations_in_progress"), 0);
  // The version stays at 1.0.0, so the next start tries this upgrade again.
  EXPECT_EQ(kv("app_version"), "1.0.0");
  EXPECT_EQ(kv("migration_good_applied"), "true");
  EXPECT_EQ(has_key("migration_bad_applied"), 0);
  // Each script has its own transaction: the failure undoes the table half, but good keeps its
  // marker.
  EXPECT_EQ(query_int(pool, "SELECT count(*) FROM sqlite_master WHERE name = 'half'"), 0);
  // The log row outlives the rollback of the script it reports.
  EXPECT_EQ(query_text(pool, "SELECT context FROM error_logs WHERE error_type = 'migration_error'"), "migration_id: bad");
  // "-- " and 196 letters make 199 bytes, so the two-byte character fills bytes 200 and 201.
  // Cutting at 200 would split it, so the excerpt ends at 199, followed by "...".
  EXPECT_EQ(query_text(pool, "SELECT stack FROM error_logs WHERE error_type = 'migration_error'"),
            bad.substr(0, 199) + "...");

  // Fixed script: the next run applies only what is missing and stores the version.
  write_file(resources.path() / "migrations" / "bad.sql", "CREATE TABLE fixed (x);");
  // good still has its marker from the first run and is passed over, so just the repaired script
  // is left to run.
  ASSERT_TRUE(migrate(loc).has_value());
  EXPECT_EQ(kv("app_version"), "1.2.15");
  EXPECT_EQ(query_int(pool, "SELECT count(*) FROM migrations WHERE name = 'good'"), 1);
}

TEST_F(MigrationRun, MissingScriptFailsOnlyWhenRequired) {
  current_database();
  exec(pool, "UPDATE key_value_store SET value = '1.0.0' WHERE key = 'app_version'");
  auto optional = own_rules(R"({"migrations": [{"id": "gone", "migration_file": "migrations/gone.sql"}]})");
  ASSERT_TRUE(migrate(optional).has_value());
  // A missing optional script does not hold the version back.
  EXPECT_EQ(kv("app_version"), "1.2.15");

  // The first call raised the version to 1.2.15; setting it back makes the second call an upgrade
  // again.
  exec(pool, "UPDATE key_value_store SET value = '1.0.0' WHERE key = 'app_version'");
  auto required =
      own_rules(R"({"migrations": [{"id": "gone", "migration_file": "migrations/gone.sql", "required": true}]})");
  auto r = migrate(required);
  ASSERT_FALSE(r.has_value());
  // A missing file keeps its own error kind and the path as the rule gives it, without the
  // "Migration ... failed" prefix of a script that breaks while running.
  EXPECT_EQ(r.error().kind(), ErrorKind::FileSystemError);
  EXPECT_EQ(r.error().message(), "Migration file not found: migrations/gone.sql");
  EXPECT_EQ(has_key("migrations_in_progress"), 0);
}

TEST_F(MigrationRun, MarkedRuleIsSkippedAndARepeatedRunKeepsOneMigrationsRow) {
  current_database();
  auto loc = own_rules(R"({"migrations": [{"id": "again", "migration_file": "migrations/again.sql"}]})");
  write_file(resources.path() / "migrations" / "again.sql", "CREATE TABLE IF NOT EXISTS again (x);");
  // The marker counts by being there: even with a NULL value it makes the run skip the script, so
  // the table is not created.
  exec(pool, "INSERT INTO key_value_store VALUES ('migration_again_applied', NULL, 0)");
  exec(pool, "UPDATE key_value_store SET value = '1.0.0' WHERE key = 'app_version'");
  ASSERT_TRUE(migrate(loc).has_value());
  EXPECT_EQ(query_int(pool, "SELECT count(*) FROM sqlite_master WHERE name = 'again'"), 0);

  // Removing the marker and lowering the version makes the script run in both rounds. It can be
  // repeated because of IF NOT EXISTS, and the migrations table must still end up with one row for
  // it.
  for (int i = 0; i < 2; ++i) {
    exec(pool, "DELETE FROM key_value_store WHERE key = 'migration_again_applied'");
    exec(pool, "UPDATE key_value_store SET value = '1.0.0' WHERE key = 'app_version'");
    ASSERT_TRUE(migrate(loc).has_value());
  }
  EXPECT_EQ(query_int(pool, "SELECT count(*) FROM migrations WHERE name = 'again'"), 1);
}

}  // namespace
}  // namespace vantrel::db_utils::testing
