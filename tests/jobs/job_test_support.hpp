/*
 * Lets ordinary test bodies seed job rows, run coroutine code to its end and read back what was
 * stored and announced. SetUp() has to come first, because it fills db, whose path every helper
 * connection opens; fixtures built on this one call it before their own set-up. The SQL helpers
 * each open a connection of their own and bypass the repository, so they see what is in the
 * database file. Events take the other path, through the application's backend.
 */
#pragma once
// A real database with the schema in a temporary folder, a headless application that records
// the events, and a repository over both.

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "db_utils/database_startup.hpp"
#include "headless/headless_app.hpp"
#include "jobs/background_job_repository.hpp"
#include "runtime/runtime.hpp"
#include "headless/temp_dir.hpp"

namespace vantrel::jobs::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;


// Blocks the calling thread until the task ends and returns its value; the task is consumed.
template <typename T>
T run(runtime::Task<T> task) {
  return runtime::block_on(std::move(task));
}

class JobDatabase : public ::testing::Test {
 protected:
  void SetUp() override {
    db_utils::DatabaseStartOptions options;
    options.data_dir = dir.path();
    auto services = run(db_utils::initialize_database_light(options));
    ASSERT_TRUE(services.has_value()) << services.error().display();
    db = std::move(*services);
    // insert_job() puts every row into session 's1', so this session has to exist before the first
    // job.
    sql("INSERT INTO sessions (id, name, project_directory, project_hash, created_at, updated_at) "
        "VALUES ('s1', 'Session', '/p', 'h', 0, 0)");
    repo = std::make_unique<BackgroundJobRepository>(app.handle(), db.pool);
  }

  // A connection of the test's own, waiting on locks like the pool's connections do.
  SQLite::Database connect(int flags = SQLite::OPEN_READWRITE) {
    SQLite::Database conn(db.db_path.string(), flags);
    conn.setBusyTimeout(5000);
    return conn;
  }

  void sql(const std::string& text) {
    SQLite::Database conn = connect();
    conn.exec(text);
  }

  // Passing nullopt as metadata stores NULL. Rows share one created_at by default, so a test that
  // depends on their order must pass its own times.
  void insert_job(const std::string& id, const std::string& status, std::optional<std::string> metadata,
                  std::int64_t created_at = 1'700'000'000'000) {
    SQLite::Database conn = connect();
    SQLite::Statement q(conn,
                        "INSERT INTO background_jobs (id, session_id, task_type, status, prompt, metadata, created_at) "
                        "VALUES (?, 's1', 'text_improvement', ?, 'prompt', ?, ?)");
    q.bind(1, id);
    q.bind(2, status);
    if (metadata)
      q.bind(3, *metadata);
    else
      q.bind(3);
    q.bind(4, static_cast<std::int64_t>(created_at));
    q.exec();
  }

  // One column of one job row as text ("NULL" for NULL).
  std::string column(const std::string& id, const std::string& name) {
    SQLite::Database conn = connect(SQLite::OPEN_READONLY);
    // A column name cannot be a bound parameter, so it is joined into the text. This also lets a
    // test pass an expression such as json_extract(metadata, '$.requestId').
    SQLite::Statement q(conn, "SELECT " + name + " FROM background_jobs WHERE id = ?");
    q.bind(1, id);
    // A missing row gives a text of its own, distinct from "NULL", so a polling test can simply
    // compare and try again.
    if (!q.executeStep()) return "<no row>";
    if (q.getColumn(0).isNull()) return "NULL";
    return q.getColumn(0).getString();
  }

  // Every event the main window has received so far, as "name payload".
  std::vector<std::string> events() {
    app.backend().drain(5s);
    std::vector<std::string> out;
    for (const auto& e : app.backend().events_for("main")) out.push_back(e.name + " " + e.payload);
    return out;
  }
  // Returns what was added since the last call: with 3 events seen and 5 in the list, the last
  // two. Calling events() does not move the mark.
  std::vector<std::string> new_events() {
    auto all = events();
    std::vector<std::string> out(all.begin() + static_cast<std::ptrdiff_t>(seen_), all.end());
    seen_ = all.size();
    return out;
  }

  // Members are destroyed in reverse order, so the folder outlives the database services, the
  // application and the repository that use it.
  test_support::TempFolder dir;
  db_utils::DatabaseServices db;
  test_support::HeadlessApp app{framework::Builder()};
  std::unique_ptr<BackgroundJobRepository> repo;

 private:
  std::size_t seen_ = 0;
};

// Thirteen digits fit a present-day time in milliseconds; one in seconds has ten and is rejected,
// as is "NULL".
inline bool is_millis(const std::string& text) { return text.size() == 13 && std::strtoll(text.c_str(), nullptr, 10) > 0; }

}  // namespace vantrel::jobs::testing
