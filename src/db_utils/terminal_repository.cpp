/*
 * Keeps terminal_sessions rows up to date and reads back those worth restoring. Each repository
 * method moves its arguments into a closure that runs one SQL statement, then awaits the pool's
 * with_connection with it. The status column ties the methods together: save_session_result writes
 * 'completed' or 'failed', get_restorable_sessions picks only 'running' and 'completed', and
 * mark_restored takes a row out of that choice. Output is bounded in two units, the running log in
 * characters by SQL and the final snapshot in bytes by utf8_tail.
 */
#include "db_utils/terminal_repository.hpp"

#include <SQLiteCpp/Statement.h>
#include <sqlite3.h>

namespace vantrel::db_utils {
namespace {

// With no value given, SQLiteCpp binds NULL, so an absent optional stays distinct from empty text.
// The COALESCE in save_session_result relies on this to tell "not supplied" from a supplied
// directory.
void bind_optional(SQLite::Statement& q, int index, const std::optional<std::string>& v) {
  if (v)
    q.bind(index, *v);
  else
    q.bind(index);
}

// NULL is a valid absent value here, while any other storage class than text is an error. SQLite
// would otherwise convert a number to text on reading and hide the mismatch.
Result<std::optional<std::string>> opt_text(SQLite::Statement& q, int i) {
  SQLite::Column c = q.getColumn(i);
  if (c.isNull()) return std::optional<std::string>();
  if (c.getType() != SQLITE_TEXT)
    return fail(AppError::SqlError(std::string("mismatched types for column \"") + c.getName() + "\""));
  return std::optional<std::string>(c.getString());
}

// Same contract as opt_text for integers: NULL gives an empty optional, and text or a real number
// is refused instead of being converted, which could turn unreadable text into 0.
Result<std::optional<std::int64_t>> opt_int(SQLite::Statement& q, int i) {
  SQLite::Column c = q.getColumn(i);
  if (c.isNull()) return std::optional<std::int64_t>();
  if (c.getType() != SQLITE_INTEGER)
    return fail(AppError::SqlError(std::string("mismatched types for column \"") + c.getName() + "\""));
  return std::optional<std::int64_t>(c.getInt64());
}

}  // namespace

// The cut moves forward, never back, so the result can be shorter than max_bytes but not longer.
// For the three bytes 61 C3 A9 ("aé"), a limit of 2 starts at C3 and keeps "é"; a limit of 1 lands
// on A9, a continuation byte, skips it and returns an empty string.
std::string utf8_tail(std::string text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  std::size_t start = text.size() - max_bytes;
  while (start < text.size() && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) ++start;
  return text.substr(start);
}

runtime::Task<Status> TerminalRepository::append_output(std::string session_id, std::string chunk,
                                                        std::int64_t now) const {
  // The CASE measures in characters, since LENGTH and substr count those for text. With a cap of
  // 8388608, a log of 8388604 and a chunk of 8, the sum is 4 over, so the last 8388600 characters
  // of the log stay and the chunk fills the rest. The first branch must use >=: a chunk exactly at
  // the cap would otherwise ask substr for offset 0, which does not mean "nothing".
  auto work = [id = std::move(session_id), chunk = std::move(chunk), now](SQLite::Database& db) -> Status {
    // A chunk as long as the cap or longer replaces the log with its own last cap characters;
    // otherwise the oldest characters of the log make room for it.
    SQLite::Statement q(db,
                        "UPDATE terminal_sessions\n"
                        "SET\n"
                        "  output_log = CASE\n"
                        "    WHEN LENGTH(?1) >= ?2 THEN substr(?1, -(?2))\n"
                        "    WHEN LENGTH(output_log) + LENGTH(?1) > ?2\n"
                        "      THEN substr(output_log, -((?2) - LENGTH(?1))) || ?1\n"
                        "    ELSE output_log || ?1\n"
                        "  END,\n"
                        "  last_output_at = ?3,\n"
                        "  updated_at = ?3\n"
                        "WHERE session_id = ?4");
    q.bind(1, chunk);
    q.bind(2, static_cast<std::int64_t>(kTerminalOutputCapChars));
    q.bind(3, static_cast<std::int64_t>(now));
    q.bind(4, id);
    q.exec();
    return {};
  };
  co_return co_await pool_->with_connection(std::move(work));
}

runtime::Task<Status> TerminalRepository::save_session_result(std::string session_id, std::int64_t ended_at,
                                                              std::optional<std::int64_t> exit_code,
                                                              std::optional<std::string> output_snapshot,
                                                              std::optional<std::string> working_directory) const {
  // Cut before the closure is built, so the work given to the pool carries only the bytes to be
  // stored.
  if (output_snapshot) output_snapshot = utf8_tail(std::move(*output_snapshot), kTerminalSnapshotCapBytes);
  // A missing exit code counts as "failed" too, although the column itself then gets NULL. Only
  // "completed" rows of the two are offered for restoring.
  const std::string status = exit_code && *exit_code == 0 ? "completed" : "failed";
  auto work = [id = std::move(session_id), ended_at, exit_code, snapshot = std::move(output_snapshot),
               dir = std::move(working_directory), status](SQLite::Database& db) -> Status {
    // An absent snapshot overwrites the stored one with NULL, unlike an absent directory, which
    // leaves the column alone. The end time also serves as updated_at.
    SQLite::Statement q(db,
                        "UPDATE terminal_sessions SET\n"
                        "  ended_at = ?2,\n"
                        "  exit_code = ?3,\n"
                        "  output_snapshot = ?4,\n"
                        "  working_directory = COALESCE(?5, working_directory),\n"
                        "  status = ?6,\n"
                        "  updated_at = ?2\n"
                        "WHERE session_id = ?1");
    q.bind(1, id);
    q.bind(2, static_cast<std::int64_t>(ended_at));
    if (exit_code)
      q.bind(3, static_cast<std::int64_t>(*exit_code));
    else
      q.bind(3);
    bind_optional(q, 4, snapshot);
    bind_optional(q, 5, dir);
    q.bind(6, status);
    q.exec();
    return {};
  };
  co_return co_await pool_->with_connection(std::move(work));
}

runtime::Task<Result<std::vector<RestorableSession>>> TerminalRepository::get_restorable_sessions(
    std::int64_t now) const {
  auto work = [now](SQLite::Database& db) -> Result<std::vector<RestorableSession>> {
    SQLite::Statement q(db,
                        "SELECT\n"
                        "  session_id,\n"
                        "  working_directory,\n"
                        "  output_log,\n"
                        "  exit_code,\n"
                        "  created_at,\n"
                        "  ended_at\n"
                        "FROM terminal_sessions\n"
                        "WHERE status IN ('running', 'completed')\n"
                        "  AND created_at > ?1\n"
                        "ORDER BY created_at DESC");
    // The bound is exclusive: with now at 1000000 it is 913600, so a row created at 913600 is left
    // out and one created at 913601 is returned.
    q.bind(1, static_cast<std::int64_t>(now - 86'400));
    std::vector<RestorableSession> out;
    while (q.executeStep()) {
      RestorableSession r;
      SQLite::Column id = q.getColumn(0);
      SQLite::Column created = q.getColumn(4);
      // These two fields have no absent form in RestorableSession, so NULL is refused here as
      // well. One bad row fails the whole call, and the rows gathered before it are not returned.
      if (id.getType() != SQLITE_TEXT || created.getType() != SQLITE_INTEGER)
        return fail(AppError::SqlError("mismatched types in a terminal_sessions row"));
      r.session_id = id.getString();
      r.created_at = created.getInt64();
      auto dir = opt_text(q, 1);
      auto log = opt_text(q, 2);
      auto code = opt_int(q, 3);
      auto ended = opt_int(q, 5);
      if (!dir) return fail(dir.error());
      if (!log) return fail(log.error());
      if (!code) return fail(code.error());
      if (!ended) return fail(ended.error());
      r.working_directory = std::move(*dir);
      r.output_log = std::move(*log);
      r.exit_code = *code;
      r.ended_at = *ended;
      out.push_back(std::move(r));
    }
    return out;
  };
  co_return co_await pool_->with_connection(std::move(work));
}

runtime::Task<Status> TerminalRepository::mark_restored(std::string session_id, std::int64_t now) const {
  auto work = [id = std::move(session_id), now](SQLite::Database& db) -> Status {
    SQLite::Statement q(db,
                        "UPDATE terminal_sessions\n"
                        "SET status = 'restored', updated_at = ?2\n"
                        "WHERE session_id = ?1");
    q.bind(1, id);
    q.bind(2, static_cast<std::int64_t>(now));
    // An unknown id matches no row, which SQLite does not treat as an error, so the method still
    // reports success.
    q.exec();
    return {};
  };
  co_return co_await pool_->with_connection(std::move(work));
}

}  // namespace vantrel::db_utils
