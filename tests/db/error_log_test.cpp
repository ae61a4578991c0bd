/*
 * Checks error-log rows on a real database file, written in two ways. The first tests call the
 * repository directly and read the table back with SQL. The later ones install a process-wide
 * writer, convert an AppError to a SerializableError, and look for the row this leaves behind.
 * That second path runs in background tasks, so a test waits for them before it counts rows.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "db_test_support.hpp"
#include "db_utils/error_log_repository.hpp"
#include "db_utils/settings_repository.hpp"
#include "error/serializable_error.hpp"
#include "runtime/json.hpp"

namespace vantrel::db_utils::testing {
namespace {

using namespace std::chrono_literals;

// Members are built top down and destroyed in reverse: the folder must exist before the database
// is created in it, and repo refers to an object held through db. TearDown clears the process-wide
// writer, which would otherwise carry this test's repository into the next test.
class ErrorLog : public ::testing::Test {
 protected:
  test_support::TempFolder dir;
  DatabaseServices db = fresh_database(dir.path());
  ErrorLogRepository& repo = *db.error_log;
  void TearDown() override { error::set_error_log_writer({}); }
};

TEST_F(ErrorLog, InsertStoresTheEightValuesAndDefaults) {
  ASSERT_TRUE(run(repo.insert_error("WARN", "NETWORK_ERROR", "offline", "Frontend", "at x", R"({"k":1})", "1.2.15",
                                    "linux"))
                  .has_value());
  ASSERT_TRUE(run(repo.insert_error("INFO", std::nullopt, "plain", std::nullopt, std::nullopt, std::nullopt,
                                    std::nullopt, std::nullopt))
                  .has_value());
  // In SQL, || gives NULL as soon as one operand is NULL, and query_text turns that into "". One
  // matching string therefore proves that none of the eight columns is NULL.
  EXPECT_EQ(query_text(db.pool, "SELECT level || '|' || error_type || '|' || message || '|' || context || '|' || stack "
                                "|| '|' || metadata || '|' || app_version || '|' || platform FROM error_logs WHERE id = 1"),
            R"(WARN|NETWORK_ERROR|offline|Frontend|at x|{"k":1}|1.2.15|linux)");
  // Omitted optionals must arrive as SQL NULL; empty strings would make this count 0.
  EXPECT_EQ(query_int(db.pool, "SELECT count(*) FROM error_logs WHERE id = 2 AND error_type IS NULL AND context IS NULL "
                               "AND metadata IS NULL AND platform IS NULL"),
            1);
  // Two seconds of slack cover the time between the insert and this read. A missing row gives -1
  // and fails too.
  EXPECT_LE(std::abs(query_int(db.pool, "SELECT timestamp FROM error_logs WHERE id = 2") - unix_seconds_now()), 2);
}

// The level check is case-sensitive: "WARN" is accepted above, "warn" breaks the table's CHECK
// constraint and comes back as a SqlError with SQLite's own text.
TEST_F(ErrorLog, LevelOutsideTheFourFails) {
  auto r = run(repo.insert_error("warn", std::nullopt, "m", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                 std::nullopt));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ErrorKind::SqlError);
  EXPECT_NE(r.error().message().find("CHECK constraint failed"), std::string::npos) << r.error().message();
}

// The cutoff is 30 * 86400 = 2592000 seconds ago. A row of exactly that age stays, and one a
// single second older goes.
TEST_F(ErrorLog, PruneKeepsRowsExactlyAtTheBoundary) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    exec(db.pool, "DELETE FROM error_logs");
    // Read before the insert and compared after the prune: if the second is unchanged, SQL and the
    // prune worked from the same time. Otherwise the boundary row may already be too old, and the
    // attempt is repeated on an emptied table.
    const auto before = unix_seconds_now();
    exec(db.pool,
         "INSERT INTO error_logs (timestamp, message) VALUES "
         "(strftime('%s','now') - 30 * 86400, 'boundary'), (strftime('%s','now') - 30 * 86400 - 1, 'older'), "
         "(strftime('%s','now'), 'new')");
    auto deleted = run(repo.prune_older_than_days(30));
    if (unix_seconds_now() != before) continue;  // the second turned over mid-test: try again
    ASSERT_TRUE(deleted.has_value());
    EXPECT_EQ(*deleted, 1);
    EXPECT_EQ(query_text(db.pool, "SELECT group_concat(message, ',') FROM (SELECT message FROM error_logs ORDER BY id)"),
              "boundary,new");
    return;
  }
  FAIL() << "clock kept turning over";
}

TEST_F(ErrorLog, OneRowPerSerializableError) {
  error::set_error_log_writer(make_error_log_writer(db.error_log));
  auto e = AppError::ConfigurationError("Missing model\nPlease configure one");
  auto wire = SerializableError::from(e);
  (void)SerializableError::from(e);
  // Rows are written by background tasks, so counting before they finish could miss one.
  // Converting the same error twice must give two rows, as equal errors are not merged.
  ASSERT_TRUE(error::testing::wait_for_error_log_tasks(5s));
  EXPECT_EQ(wire.code, "CONFIGURATION_ERROR");
  EXPECT_EQ(query_int(db.pool, "SELECT count(*) FROM error_logs"), 2);
  EXPECT_EQ(query_text(db.pool, "SELECT level || '|' || error_type || '|' || context || '|' || app_version FROM error_logs "
                                "WHERE id = 1"),
            "ERROR|CONFIGURATION_ERROR|Backend|" VANTREL_VERSION);
  EXPECT_EQ(query_text(db.pool, "SELECT message FROM error_logs WHERE id = 1"), e.display());
  EXPECT_EQ(query_int(db.pool, "SELECT count(*) FROM error_logs WHERE stack IS NULL"), 2);
  auto meta = runtime::json::parse_ordered_strict(query_text(db.pool, "SELECT metadata FROM error_logs WHERE id = 1"));
  ASSERT_TRUE(meta.has_value());
  std::vector<std::string> keys;
  for (auto it = meta->begin(); it != meta->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"source", "threadId", "timestamp"}));
  // The time is written with a numeric UTC offset, not with a trailing Z.
  EXPECT_TRUE((*meta)["timestamp"].get<std::string>().ends_with("+00:00"));
}

TEST_F(ErrorLog, NoRepositoryOrAFailingInsertLeavesNoRow) {
  // The lambda captures this null pointer by reference, so the tasks must finish and the writer
  // must be replaced before it goes out of scope.
  ErrorLogRepositoryPtr none;
  error::set_error_log_writer(make_error_log_writer([&] { return none; }));
  (void)SerializableError::from(AppError::NotFoundError("x"));
  ASSERT_TRUE(error::testing::wait_for_error_log_tasks(5s));
  EXPECT_EQ(query_int(db.pool, "SELECT count(*) FROM error_logs"), 0);

  error::set_error_log_writer(make_error_log_writer(db.error_log));
  // Without its table the insert fails. The conversion must still return, the task must still end,
  // and nothing may recreate the table.
  exec(db.pool, "DROP TABLE error_logs");
  (void)SerializableError::from(AppError::NotFoundError("y"));
  ASSERT_TRUE(error::testing::wait_for_error_log_tasks(5s));
  EXPECT_EQ(query_int(db.pool, "SELECT count(*) FROM sqlite_master WHERE name = 'error_logs'"), 0);
}

}  // namespace
}  // namespace vantrel::db_utils::testing
