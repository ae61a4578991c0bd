/*
 * Turns rows of the sessions table into models::Session values and writes a session back, over
 * connections from the pool. Both reads hand the pool a closure that steps a query and decodes
 * through row_to_session, whose column helpers check SQLite's storage class before taking a value.
 * The write holds one connection for a whole transaction: update_session begins, commits or rolls
 * back, and write_session in between reads the stored row, merges the file lists and updates.
 * Nothing is remembered between calls, so the caller carries updated_at from one write to the
 * next.
 */
#include "db_utils/session_repository.hpp"

#include <algorithm>
#include <chrono>
#include <set>

#include <SQLiteCpp/Statement.h>
#include <sqlite3.h>

#include "runtime/log.hpp"
#include "runtime/runtime.hpp"
#include "utils/file_list.hpp"

namespace vantrel::db_utils {
namespace {

const log::Logger* logger() { return log::get("app::db_utils::session_repository"); }

const char* type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "INTEGER";
    case SQLITE_FLOAT: return "REAL";
    case SQLITE_TEXT: return "TEXT";
    case SQLITE_BLOB: return "BLOB";
    default: return "NULL";
  }
}

// Names the column, the wanted type and the type found: text in created_at gives `error occurred
// while decoding column "created_at": mismatched types; INTEGER is not compatible with SQL type
// TEXT`.
AppError column_error(const SQLite::Column& c, const char* wanted) {
  return AppError::SqlError(std::string("error occurred while decoding column \"") + c.getName() + "\": mismatched types; " +
                            wanted + " is not compatible with SQL type " + type_name(c.getType()));
}

// The type is tested first because SQLite converts on access: without the test an integer 7 would
// come back as "7" and NULL as an empty string.
Result<std::string> required_text(SQLite::Statement& row, const char* name) {
  SQLite::Column c = row.getColumn(name);
  if (c.getType() != SQLITE_TEXT) return fail(column_error(c, "TEXT"));
  return c.getString();
}

// Two layers: the Result fails on a wrong type, while the optional inside is empty for NULL.
// Callers must test both.
Result<std::optional<std::string>> optional_text(SQLite::Statement& row, const char* name) {
  SQLite::Column c = row.getColumn(name);
  if (c.isNull()) return std::optional<std::string>();
  if (c.getType() != SQLITE_TEXT) return fail(column_error(c, "TEXT"));
  return std::optional<std::string>(c.getString());
}

// Strict for the same reason as required_text: SQLite would read the text "abc" as 0. A REAL fails
// too, even a whole one.
Result<std::int64_t> required_int(SQLite::Statement& row, const char* name) {
  SQLite::Column c = row.getColumn(name);
  if (c.getType() != SQLITE_INTEGER) return fail(column_error(c, "INTEGER"));
  return static_cast<std::int64_t>(c.getInt64());
}

// NULL gives an empty list, so callers cannot tell a list that was never stored from one without
// files.
Result<std::vector<std::string>> file_list(SQLite::Statement& row, const char* name) {
  auto text = optional_text(row, name);
  if (!text) return fail(text.error());
  if (!*text) return std::vector<std::string>();
  return utils::parse_file_list(**text);
}

// Whole milliseconds, the fraction cut off (1.9 ms gives 1); a clock set before the epoch gives 0,
// never a negative stamp.
std::int64_t now_millis() {
  auto since = runtime::system_now().time_since_epoch();
  if (since.count() < 0) return 0;
  return std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
}

// The bind without a value stores NULL, which optional_text reads back as an empty optional.
void bind_optional(SQLite::Statement& q, int index, const std::optional<std::string>& v) {
  if (v)
    q.bind(index, *v);
  else
    q.bind(index);
}

Status exec_or(SQLite::Database& db, const char* sql, const char* what) {
  auto r = detail::exec_plain(db, sql);
  if (!r) return fail(AppError::DatabaseError(std::string(what) + r.error().message()));
  return {};
}

// The transaction body after BEGIN IMMEDIATE; an error leaves the rollback to the caller.
Result<SessionWriteResult> write_session(SQLite::Database& db, const models::Session& s) {
  // Set only when the stored row is the newer one; its presence, not its content, is what switches
  // the merge on below.
  std::optional<std::string> stored_included;
  std::int64_t stored_updated_at = 0;
  try {
    SQLite::Statement q(db,
                        "SELECT included_files, force_excluded_files, updated_at\n"
                        "FROM sessions\n"
                        "WHERE id = $1");
    q.bind(1, s.id);
    // An UPDATE that matches no row succeeds in SQLite, so a missing session has to be caught
    // here.
    if (!q.executeStep()) return fail(AppError::DatabaseError("Session not found for update: " + s.id));
    auto updated = required_int(q, "updated_at");
    if (!updated) return fail(updated.error());
    stored_updated_at = *updated;
    // Strictly newer: with equal stamps the session's own list replaces the stored one, which is
    // how a file the user removed leaves the row.
    if (models::session_time_millis(stored_updated_at) > models::session_time_millis(s.updated_at)) {
      auto inc = optional_text(q, "included_files");
      if (!inc) return fail(inc.error());
      auto exc = optional_text(q, "force_excluded_files");  // must read, though it takes no part
      if (!exc) return fail(exc.error());
      stored_included = inc->value_or(std::string());
    }
  } catch (const std::exception& e) {
    return fail(AppError::DatabaseError(std::string("Failed to fetch session for update: ") + e.what()));
  }

  // Sets drop duplicates and give a fixed order, so the same files serialize the same way whatever
  // order they came in.
  std::set<std::string> excluded(s.force_excluded_files.begin(), s.force_excluded_files.end());
  std::set<std::string> included(s.included_files.begin(), s.included_files.end());
  if (stored_included) {
    for (auto& path : utils::parse_file_list(*stored_included)) included.insert(std::move(path));
  }
  // Exclusions go last so that they win over both sources. Stored {a, b}, session {b, c} and
  // excluded {c} join to {a, b, c} and end as {a, b}.
  for (const auto& path : excluded) included.erase(path);
  const std::string included_json = utils::serialize_file_list(included);
  const std::string excluded_json = utils::serialize_file_list(excluded);
  const std::int64_t written_at = now_millis();

  try {
    SQLite::Statement u(db,
                        "UPDATE sessions SET\n"
                        "  name = $1,\n"
                        "  project_directory = $2,\n"
                        "  project_hash = $3,\n"
                        "  task_description = $4,\n"
                        "  search_term = $5,\n"
                        "  search_selected_files_only = $6,\n"
                        "  model_used = $7,\n"
                        "  included_files = $8,\n"
                        "  force_excluded_files = $9,\n"
                        "  updated_at = $10,\n"
                        "  video_analysis_prompt = $11,\n"
                        "  merge_instructions = $12\n"
                        "WHERE id = $13");
    // SQLite treats $1 as a name and numbers parameters by first appearance, so these indexes
    // match only while the statement names them in this order. created_at is not among the columns
    // set and keeps its stored value.
    u.bind(1, s.name);
    u.bind(2, s.project_directory);
    u.bind(3, s.project_hash);
    bind_optional(u, 4, s.task_description);
    bind_optional(u, 5, s.search_term);
    u.bind(6, s.search_selected_files_only ? 1 : 0);
    bind_optional(u, 7, s.model_used);
    u.bind(8, included_json);
    u.bind(9, excluded_json);
    u.bind(10, static_cast<std::int64_t>(written_at));
    bind_optional(u, 11, s.video_analysis_prompt);
    bind_optional(u, 12, s.merge_instructions);
    u.bind(13, s.id);
    u.exec();
  } catch (const std::exception& e) {
    return fail(AppError::DatabaseError(std::string("Failed to update session: ") + e.what()));
  }
  SessionWriteResult out;
  // Parsed back from the very text that was stored, so the caller holds the lists a later read
  // would give.
  out.included_files = utils::parse_file_list(included_json);
  out.force_excluded_files = utils::parse_file_list(excluded_json);
  // The caller needs this stamp for its next write: with the older one the row would look newer,
  // and a file removed since would be merged back in.
  out.updated_at = written_at;
  return out;
}

}  // namespace

// The statement must stand on a row, after a step that returned one; the row is read, not
// advanced.
Result<models::Session> SessionRepository::row_to_session(SQLite::Statement& row) {
  try {
    models::Session s;
// A macro because its return must leave row_to_session itself: the first column that fails ends
// the decoding with that column's error.
#define VANTREL_TAKE(field, expr)        \
  {                                      \
    auto v = expr;                       \
    if (!v) return fail(v.error());      \
    s.field = std::move(*v);             \
  }
    VANTREL_TAKE(id, required_text(row, "id"))
    VANTREL_TAKE(name, required_text(row, "name"))
    VANTREL_TAKE(project_directory, required_text(row, "project_directory"))
    VANTREL_TAKE(project_hash, required_text(row, "project_hash"))
    VANTREL_TAKE(task_description, optional_text(row, "task_description"))
    VANTREL_TAKE(search_term, optional_text(row, "search_term"))
    {
      SQLite::Column c = row.getColumn("search_selected_files_only");
      // Lenient: NULL, another type or a number other than 1 reads as false and does not fail the
      // row.
      s.search_selected_files_only = c.getType() == SQLITE_INTEGER && c.getInt64() == 1;
    }
    VANTREL_TAKE(model_used, optional_text(row, "model_used"))
    VANTREL_TAKE(created_at, required_int(row, "created_at"))
    VANTREL_TAKE(updated_at, required_int(row, "updated_at"))
    VANTREL_TAKE(included_files, file_list(row, "included_files"))
    VANTREL_TAKE(force_excluded_files, file_list(row, "force_excluded_files"))
#undef VANTREL_TAKE
    if (auto v = optional_text(row, "video_analysis_prompt")) s.video_analysis_prompt = std::move(*v);
    // As with the prompt before it, a value of the wrong type leaves the field unset instead of
    // losing the whole session.
    if (auto v = optional_text(row, "merge_instructions")) s.merge_instructions = std::move(*v);
    return s;
  } catch (const std::exception& e) {
    // Looking up a column name the result lacks throws, and is turned into an error value here.
    return fail(AppError::from_sql(e));
  }
}

runtime::Task<Result<std::optional<models::Session>>> SessionRepository::get_session_by_id(std::string id) const {
  auto work = [id](SQLite::Database& db) -> Result<std::optional<models::Session>> {
    // Held in an optional so that it outlives the try block: row_to_session still reads the
    // current row through it. Query failures get the fetch message, decoding errors pass on as
    // they are.
    std::optional<SQLite::Statement> q;
    bool has_row = false;
    try {
      q.emplace(db, "SELECT * FROM sessions WHERE id = $1");
      q->bind(1, id);
      has_row = q->executeStep();
    } catch (const std::exception& e) {
      return fail(AppError::DatabaseError(std::string("Failed to fetch session: ") + e.what()));
    }
    if (!has_row) return std::optional<models::Session>();
    auto s = row_to_session(*q);
    if (!s) return fail(s.error());
    return std::optional<models::Session>(std::move(*s));
  };
  co_return co_await pool_->with_connection(std::move(work));
}

runtime::Task<Result<std::vector<models::Session>>> SessionRepository::get_all_sessions() const {
  auto work = [](SQLite::Database& db) -> Result<std::vector<models::Session>> {
    std::vector<models::Session> out;
    try {
      SQLite::Statement q(db, "SELECT * FROM sessions ORDER BY updated_at DESC");
      while (q.executeStep()) {
        auto s = row_to_session(q);
        if (s) {
          out.push_back(std::move(*s));
          continue;
        }
        // The id may be the very column that failed, so its type is tested before it goes into the
        // log line.
        std::string id = "unknown_id";
        SQLite::Column c = q.getColumn("id");
        if (c.getType() == SQLITE_TEXT) id = c.getString();
        logger()->error("Failed to process session with id '{}': {}", id, s.error().display());
      }
    } catch (const std::exception& e) {
      return fail(AppError::DatabaseError(std::string("Failed to fetch sessions: ") + e.what()));
    }
    return out;
  };
  co_return co_await pool_->with_connection(std::move(work));
}

runtime::Task<Result<SessionWriteResult>> SessionRepository::update_session(models::Session session) const {
  auto conn = co_await pool_->acquire();
  if (!conn) co_return fail(AppError::DatabaseError("Failed to acquire connection: " + conn.error().message()));
  // The job owns the connection and the session, so BEGIN, the write and COMMIT all run on the
  // same connection.
  auto job = [c = std::move(*conn), s = std::move(session)]() mutable -> Result<SessionWriteResult> {
    SQLite::Database& db = c.db();
    // IMMEDIATE takes the write lock before the row is read, so no other connection can change it
    // between the read and the update. If this fails no transaction is open and nothing needs a
    // rollback.
    if (auto begun = exec_or(db, "BEGIN IMMEDIATE", "Failed to begin immediate transaction: "); !begun)
      return fail(begun.error());
    // write_session catches what its statements throw; this catches the rest, such as a failure
    // while the lists are merged, so that the rollback below still runs.
    Result<SessionWriteResult> written = [&]() -> Result<SessionWriteResult> {
      try {
        return write_session(db, s);
      } catch (const std::exception& e) {
        return fail(AppError::from_sql(e));
      }
    }();
    if (!written) {
      (void)detail::exec_plain(db, "ROLLBACK");
      // The write's error is the one reported; the rollback's own result is dropped.
      return written;
    }
    // A COMMIT refused as busy leaves the transaction open, hence the rollback: the connection
    // must not carry it into its next use.
    if (auto committed = exec_or(db, "COMMIT", "Failed to commit update transaction: "); !committed) {
      (void)detail::exec_plain(db, "ROLLBACK");
      return fail(committed.error());
    }
    return written;
  };
  co_return co_await detail::run_blocking(std::move(job));
}

}  // namespace vantrel::db_utils
