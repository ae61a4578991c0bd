// The schema of a database the start-up creates, read back from SQLite itself (sqlite_master and
// the index, foreign-key and trigger pragmas) and compared with the schema the program documents:
// its 41 indexes with their keys and conditions (and the one of the settings' updated_at that every
// start makes), the cascading foreign keys and the trigger, and
// what they do to rows. Both sources of the script are checked: the built-in text and the
// shipped migrations/consolidated_schema.sql.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "db_test_support.hpp"

namespace vantrel::db_utils::testing {
namespace {

// One expected index. The order of the keys matters, since they are compared as a list with what
// SQLite reports; the condition is compared without regard to case or white space.
struct IndexRow {
  const char* name;
  const char* table;
  std::vector<std::string> keys;  // column names, "name DESC", or "<expr>" for an expression
  const char* condition;          // the WHERE clause, nullptr for a full index
};

// Built on the first call and shared by reference afterwards, so the table exists once for both
// schema sources. An index added to or removed from the script needs the same change here and in
// the two size checks of the index test.
const std::vector<IndexRow>& expected_indexes() {
  static const std::vector<IndexRow> rows = {
      {"idx_sessions_project_hash", "sessions", {"project_hash"}, nullptr},
      {"idx_sessions_project_directory", "sessions", {"project_directory"}, nullptr},
      {"idx_sessions_updated_at", "sessions", {"updated_at"}, nullptr},
      {"idx_sessions_model_used", "sessions", {"model_used"}, nullptr},
      {"idx_task_description_history_session_id_created_at", "task_description_history",
       {"session_id", "created_at DESC"}, nullptr},
      {"idx_file_selection_history_session_id_created_at", "file_selection_history",
       {"session_id", "created_at DESC"}, nullptr},
      {"idx_tdh_session_created_at", "task_description_history", {"session_id", "created_at"}, nullptr},
      {"idx_tdh_session_seq", "task_description_history", {"session_id", "sequence_number"}, nullptr},
      {"idx_fsh_session_created_at", "file_selection_history", {"session_id", "created_at"}, nullptr},
      {"idx_fsh_session_seq", "file_selection_history", {"session_id", "sequence_number"}, nullptr},
      {"idx_key_value_store_key", "key_value_store", {"key"}, nullptr},
      {"idx_app_settings_key", "app_settings", {"key"}, nullptr},
      {"idx_background_jobs_session_id", "background_jobs", {"session_id"}, nullptr},
      {"idx_background_jobs_status", "background_jobs", {"status"}, nullptr},
      {"idx_background_jobs_task_type", "background_jobs", {"task_type"}, nullptr},
      {"idx_background_jobs_request_id", "background_jobs", {"server_request_id"}, "server_request_id IS NOT NULL"},
      {"idx_background_jobs_finalized", "background_jobs", {"is_finalized"}, "is_finalized = 0"},
      {"idx_project_system_prompts_project_hash", "project_system_prompts", {"project_hash"}, nullptr},
      {"idx_project_system_prompts_task_type", "project_system_prompts", {"task_type"}, nullptr},
      {"idx_project_system_prompts_is_custom", "project_system_prompts", {"is_custom"}, nullptr},
      {"idx_error_logs_timestamp", "error_logs", {"timestamp"}, nullptr},
      {"idx_error_logs_type", "error_logs", {"error_type"}, "error_type IS NOT NULL"},
      {"idx_error_logs_version_level", "error_logs", {"app_version", "level"}, "app_version IS NOT NULL"},
      {"idx_error_logs_platform", "error_logs", {"platform", "error_type"}, "platform IS NOT NULL"},
      {"idx_sessions_created_at", "sessions", {"created_at"}, nullptr},
      {"idx_sessions_name", "sessions", {"name"}, nullptr},
      {"idx_background_jobs_created_at", "background_jobs", {"created_at"}, nullptr},
      {"idx_background_jobs_updated_at", "background_jobs", {"updated_at"}, nullptr},
      {"idx_background_jobs_composite", "background_jobs", {"session_id", "status", "task_type"}, "is_finalized = 0"},
      {"idx_key_value_store_updated_at", "key_value_store", {"updated_at"}, nullptr},
      {"idx_key_value_store_key_updated_at", "key_value_store", {"key", "updated_at"}, nullptr},
      {"idx_project_system_prompts_composite", "project_system_prompts", {"project_hash", "task_type", "updated_at"},
       nullptr},
      {"idx_background_jobs_workflow_id", "background_jobs", {"metadata"},
       "json_extract(metadata, '$.workflowId') IS NOT NULL"},
      {"idx_background_jobs_stage_name", "background_jobs", {"metadata"},
       "json_extract(metadata, '$.stageName') IS NOT NULL"},
      {"idx_background_jobs_workflow_stage", "background_jobs", {"task_type", "status", "<expr>"},
       "task_type IN ('file_finder_workflow', 'web_search_workflow', 'video_analysis')"},
      {"idx_background_jobs_server_request", "background_jobs", {"server_request_id", "status"},
       "server_request_id IS NOT NULL"},
      {"idx_terminal_sessions_job_id", "terminal_sessions", {"job_id"}, nullptr},
      {"idx_terminal_sessions_status", "terminal_sessions", {"status"}, nullptr},
      {"idx_terminal_sessions_updated_at", "terminal_sessions", {"updated_at"}, nullptr},
      {"idx_terminal_sessions_last_output_at", "terminal_sessions", {"last_output_at"}, nullptr},
      {"idx_terminal_sessions_output_log_length", "terminal_sessions", {"<expr>"}, nullptr},
      {"idx_terminal_sessions_session_id", "terminal_sessions", {"session_id"}, nullptr},
  };
  return rows;
}

// Lower case without white space, so that a condition compares whatever the script's layout.
std::string squeezed(std::string text) {
  // "is_finalized = 0" becomes "is_finalized=0". Text inside quotes is changed too, so
  // '$.workflowId' turns into '$.workflowid' and both sides of a comparison must be in this form.
  // The loop takes unsigned char because isspace and tolower are undefined for negative values.
  std::string out;
  for (unsigned char c : text)
    if (!std::isspace(c)) out += static_cast<char>(std::tolower(c));
  return out;
}

// Rows of a query as texts (NULL as "<null>").
std::vector<std::vector<std::string>> rows_of(const DbPoolPtr& pool, std::string sql) {
  // The statement lives and ends inside the callback, on the borrowed connection. What leaves it
  // are rows of owned strings, which stay valid after the connection is returned.
  auto r = run(pool->with_connection([sql](SQLite::Database& db) -> Result<std::vector<std::vector<std::string>>> {
    std::vector<std::vector<std::string>> out;
    SQLite::Statement q(db, sql);
    while (q.executeStep()) {
      std::vector<std::string> row;
      for (int i = 0; i < q.getColumnCount(); ++i)
        row.push_back(q.getColumn(i).isNull() ? std::string("<null>") : q.getColumn(i).getString());
      out.push_back(std::move(row));
    }
    return out;
  }));
  // A fatal assertion cannot be used in a function that returns a value. A failed query is
  // therefore recorded with its SQL and yields no rows, and callers that index into the result
  // must check its size first.
  EXPECT_TRUE(r.has_value()) << sql << ": " << (r ? "" : r.error().display());
  return r ? *r : std::vector<std::vector<std::string>>{};
}

// One way of supplying the script. The name becomes the suffix of the test name, and the flag
// decides whether a resource folder is passed to the start-up.
struct Source {
  const char* name;
  bool shipped_file;
};

// Creates a fresh database for each test through the real start-up, once per source, so every
// expectation below holds for the built-in text and for the shipped file alike.
class Schema : public ::testing::TestWithParam<Source> {
 protected:
  void SetUp() override {
    DatabaseStartOptions options;
    // A subfolder that the test does not create itself, so the start-up begins without any
    // database.
    options.data_dir = dir.path() / "data";
    // Left unset for the built-in case, so the start-up has no folder to take a script from.
    if (GetParam().shipped_file) options.resources = source_resources();
    auto started = run(initialize_database_light(std::move(options)));
    ASSERT_TRUE(started.has_value()) << started.error().display();
    // Makes sure that the script ran in this start-up, as the tests are about what it creates.
    ASSERT_TRUE(started->schema_applied);
    db = std::move(*started);
  }

  // Declared before the services, so it is destroyed after them and the database is released
  // before its folder goes.
  test_support::TempFolder dir;
  DatabaseServices db;
};

// Compares both ways: each index found must be listed, and each one listed must be found with the
// same table, keys and condition.
TEST_P(Schema, HasItsIndexesWithTheirKeysAndConditions) {
  std::map<std::string, std::pair<std::string, std::string>> found;  // name -> table, sql
  // Indexes that SQLite makes itself for PRIMARY KEY and UNIQUE constraints have no SQL text, so
  // the NULL test leaves them out.
  for (auto& row : rows_of(db.pool, "SELECT name, tbl_name, sql FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL"))
    found[row[0]] = {row[1], row[2]};
  std::set<std::string> wanted;
  for (const auto& index : expected_indexes()) wanted.insert(index.name);
  // The list size notices a dropped or added entry, the set size a name entered twice. The 42 are
  // the 41 documented indexes and the one on the settings' updated_at.
  ASSERT_EQ(expected_indexes().size(), 42u);
  ASSERT_EQ(wanted.size(), 42u);
  for (const auto& [name, where] : found) EXPECT_TRUE(wanted.contains(name)) << "an index the schema does not list: " << name;

  for (const auto& index : expected_indexes()) {
    SCOPED_TRACE(index.name);
    auto it = found.find(index.name);
    // Fatal, because the lines below read through the iterator.
    ASSERT_NE(it, found.end()) << "missing";
    EXPECT_EQ(it->second.first, index.table);
    std::vector<std::string> keys;
    // index_xinfo, unlike index_info, reports the sort direction. It also lists columns that are
    // stored but are not keys, such as the rowid, and the check of the last field skips those.
    for (auto& col : rows_of(db.pool, std::string("PRAGMA index_xinfo('") + index.name + "')")) {
      // seqno, cid, name, desc, coll, key
      if (col[5] != "1") continue;
      // SQLite gives cid -2 and no name for an expression, so a placeholder stands in. A
      // descending key gets a suffix: session_id with desc 0 and created_at with desc 1 give
      // {"session_id", "created_at DESC"}.
      std::string key = col[1] == "-2" ? std::string("<expr>") : col[2];
      if (col[3] == "1") key += " DESC";
      keys.push_back(key);
    }
    EXPECT_EQ(keys, index.keys);
    const std::string sql = squeezed(it->second.second);
    // With the white space gone, the bracket that closes the key list stands directly before the
    // WHERE of a partial index. Looking for both together avoids a match on "where" elsewhere in
    // the text.
    const auto where = sql.find(")where");
    if (index.condition) {
      ASSERT_NE(where, std::string::npos) << "not a partial index: " << it->second.second;
      // Skips the six characters of ")where", so "...(is_finalized)whereis_finalized=0" leaves
      // "is_finalized=0" to compare.
      EXPECT_EQ(sql.substr(where + 6), squeezed(index.condition)) << it->second.second;
    } else {
      // An unexpected condition matters as much as a missing one: a partial index cannot serve
      // queries for the rows it leaves out.
      EXPECT_EQ(where, std::string::npos) << "a partial index: " << it->second.second;
    }
  }
  EXPECT_NE(squeezed(found["idx_terminal_sessions_output_log_length"].second).find("(length(output_log))"),
            std::string::npos);
  EXPECT_NE(squeezed(found["idx_background_jobs_workflow_stage"].second)
                .find("(task_type,status,json_extract(metadata,'$.workflowid'))"),
            std::string::npos);
  // The index the deferred tasks add later is not part of a fresh database.
  EXPECT_FALSE(found.contains("idx_background_jobs_status_created_at"));
}

// Checks the declared keys first and then their effect on rows, since SQLite enforces foreign keys
// only on connections that have the setting on.
TEST_P(Schema, ForeignKeysCascadeFromSessionsAndJobs) {
  struct Key {
    const char* table;
    const char* from;
    const char* parent;
    const char* to;
  };
  const Key keys[] = {
      {"task_description_history", "session_id", "sessions", "id"},
      {"file_selection_history", "session_id", "sessions", "id"},
      {"background_jobs", "session_id", "sessions", "id"},
      {"terminal_sessions", "job_id", "background_jobs", "id"},
  };
  // Adds up the keys of all tables, so a fifth one on a table not listed here would be noticed
  // too.
  std::size_t total = 0;
  for (auto& row : rows_of(db.pool, "SELECT name FROM sqlite_master WHERE type = 'table'"))
    total += rows_of(db.pool, "PRAGMA foreign_key_list('" + row[0] + "')").size();
  EXPECT_EQ(total, std::size(keys));
  for (const auto& k : keys) {
    SCOPED_TRACE(k.table);
    auto fks = rows_of(db.pool, std::string("PRAGMA foreign_key_list('") + k.table + "')");
    ASSERT_EQ(fks.size(), 1u);
    // id, seq, table, from, to, on_update, on_delete, match
    EXPECT_EQ(fks[0][2], k.parent);
    EXPECT_EQ(fks[0][3], k.from);
    EXPECT_EQ(fks[0][4], k.to);
    EXPECT_EQ(fks[0][6], "CASCADE");
  }

  // What the cascades do: a session's history and jobs go with it, a job's terminal with the job.
  exec(db.pool,
       "INSERT INTO sessions (id, name, project_directory, project_hash, created_at, updated_at) VALUES "
       "('s1', 'one', '/p', 'h', 1, 1), ('s2', 'two', '/q', 'h2', 1, 1)");
  // Both sessions get the same set of rows; s1 is then deleted and s2 shows that nothing else was
  // touched.
  for (const char* session : {"s1", "s2"}) {
    const std::string s = session;
    exec(db.pool, "INSERT INTO task_description_history (session_id, description, created_at) VALUES ('" + s + "', 'd', 1)");
    exec(db.pool, "INSERT INTO file_selection_history (session_id, included_files, force_excluded_files, created_at) "
                  "VALUES ('" + s + "', '[]', '[]', 1)");
    exec(db.pool, "INSERT INTO background_jobs (id, session_id, prompt) VALUES ('job-" + s + "', '" + s + "', 'p')");
    // The terminal hangs on its job only. Its own session_id, 'term-s1' for example, names no row
    // in sessions, which is allowed because that column has no foreign key.
    exec(db.pool, "INSERT INTO terminal_sessions (id, job_id, session_id) VALUES ('t-" + s + "', 'job-" + s +
                      "', 'term-" + s + "')");
  }
  exec(db.pool, "DELETE FROM sessions WHERE id = 's1'");
  for (const char* table : {"task_description_history", "file_selection_history", "background_jobs"})
    EXPECT_EQ(query_int(db.pool, std::string("SELECT count(*) FROM ") + table + " WHERE session_id = 's1'"), 0) << table;
  // Reached in two steps: deleting the session deletes job-s1, and deleting that job deletes its
  // terminal.
  EXPECT_EQ(query_int(db.pool, "SELECT count(*) FROM terminal_sessions WHERE id = 't-s1'"), 0);
  // The other session keeps everything.
  for (const char* table : {"task_description_history", "file_selection_history", "background_jobs"})
    EXPECT_EQ(query_int(db.pool, std::string("SELECT count(*) FROM ") + table + " WHERE session_id = 's2'"), 1) << table;
  // Starts the second cascade by itself. It runs downwards only, so the job's terminal goes while
  // session s2 stays, the one row counted below.
  exec(db.pool, "DELETE FROM background_jobs WHERE id = 'job-s2'");
  EXPECT_EQ(query_int(db.pool, "SELECT count(*) FROM terminal_sessions"), 0);
  EXPECT_EQ(query_int(db.pool, "SELECT count(*) FROM sessions"), 1);
  // A row pointing at no session is refused.
  auto refused = run(db.pool->with_connection([](SQLite::Database& d) -> Status {
    // SQLite rejects the insert, the exception leaves the callback, and the pool hands it back as
    // an error result.
    d.exec("INSERT INTO background_jobs (id, session_id, prompt) VALUES ('orphan', 'nobody', 'p')");
    return {};
  }));
  EXPECT_FALSE(refused.has_value());
}

// Looks at the text of the only trigger first, then at its effect on an updated row and on one
// left alone.
TEST_P(Schema, TheTriggerStampsEveryUpdateOfATerminalSession) {
  auto triggers = rows_of(db.pool, "SELECT name, tbl_name, sql FROM sqlite_master WHERE type = 'trigger'");
  ASSERT_EQ(triggers.size(), 1u);
  EXPECT_EQ(triggers[0][0], "trg_terminal_sessions_updated_at");
  EXPECT_EQ(triggers[0][1], "terminal_sessions");
  const std::string sql = squeezed(triggers[0][2]);
  EXPECT_NE(sql.find("afterupdateonterminal_sessions"), std::string::npos) << triggers[0][2];
  // The condition on new.id keeps the stamp to the row that was updated.
  EXPECT_NE(sql.find("setupdated_at=strftime('%s','now')whereid=new.id"), std::string::npos) << triggers[0][2];

  // The old time 5 cannot be confused with a current one. No job_id is given, and a NULL there
  // satisfies the foreign key.
  exec(db.pool, "INSERT INTO terminal_sessions (id, session_id, created_at, updated_at) VALUES "
                "('a', 'term-a', 5, 5), ('b', 'term-b', 5, 5)");
  // Taken from SQLite's own clock, the one the trigger uses. It counts whole seconds, so the stamp
  // may equal this value and the test asks for "not earlier" rather than "later".
  const long long before = query_int(db.pool, "SELECT CAST(strftime('%s','now') AS INTEGER)");
  exec(db.pool, "UPDATE terminal_sessions SET status = 'running' WHERE id = 'a'");
  const long long stamped = query_int(db.pool, "SELECT updated_at FROM terminal_sessions WHERE id = 'a'");
  EXPECT_GE(stamped, before);
  // Together with the check above this brackets the stamp between two readings of the same clock.
  EXPECT_LE(stamped, query_int(db.pool, "SELECT CAST(strftime('%s','now') AS INTEGER)"));
  // Only the updated row; an update that sets updated_at itself is overwritten as well.
  EXPECT_EQ(query_int(db.pool, "SELECT updated_at FROM terminal_sessions WHERE id = 'b'"), 5);
  // The trigger runs after the update, so its value replaces the 7, which would fail the
  // comparison below.
  exec(db.pool, "UPDATE terminal_sessions SET updated_at = 7 WHERE id = 'b'");
  EXPECT_GE(query_int(db.pool, "SELECT updated_at FROM terminal_sessions WHERE id = 'b'"), before);
}

// Runs each schema test once per source, with the name in the test's title, so a failure tells
// which script is at fault.
INSTANTIATE_TEST_SUITE_P(Sources, Schema,
                         ::testing::Values(Source{"BuiltIn", false}, Source{"ShippedFile", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vantrel::db_utils::testing
