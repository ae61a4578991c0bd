/*
 * Runs a multi-statement SQLite script as one transaction and looks up whether a table has a
 * column. A script's connection is acquired first and moved into blocking work, which opens the
 * transaction, cuts the text into statements and steps them in order, then commits. A failing
 * statement rolls back the earlier ones and is reported with its position and a shortened text.
 * The text helpers serve the splitting, the messages and the column name comparison.
 */
#include "db_utils/migration_utils.hpp"

#include <cstdint>

#include <sqlite3.h>

namespace vantrel::db_utils {
namespace {

// Decodes one UTF-8 scalar at s[i]; returns its length (1 for an invalid byte).
std::size_t utf8_next(std::string_view s, std::size_t i, char32_t& cp) {
  auto b = static_cast<unsigned char>(s[i]);
  // The lead byte's high bits give the length: 0xC3 >> 5 is 6, so two bytes. A sequence cut off by
  // the end of the text falls back to length 1, which keeps the reads below in bounds.
  std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
  if (i + len > s.size()) len = 1;
  if (len == 1) {
    cp = b;
    return 1;
  }
  // The mask drops the length bits, leaving 0x1F, 0x0F or 0x07 for lengths 2, 3 and 4. Bytes E2 80
  // 83 give 0x02, then 0x80, then 0x2003, which counts as a space.
  cp = b & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) {
      cp = b;
      return 1;
    }
    cp = (cp << 6) | (c & 0x3F);
  }
  return len;
}

bool is_unicode_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Strips white space from both ends by whole scalars. Text that is all white space is used up by
// the first loop, so the second does not run and the result is empty.
std::string trim_unicode(std::string_view s) {
  std::size_t begin = 0, end = s.size();
  while (begin < end) {
    char32_t cp;
    std::size_t n = utf8_next(s, begin, cp);
    if (!is_unicode_space(cp)) break;
    begin += n;
  }
  while (end > begin) {
    // step back to the start of the last scalar
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    char32_t cp;
    utf8_next(s, start, cp);
    if (!is_unicode_space(cp)) break;
    end = start;
  }
  return std::string(s.substr(begin, end - begin));
}

// Folds only A-Z, as SQLite does for column names, so "ID" equals "id" while bytes outside ASCII
// must match exactly.
bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Copies the message, because SQLite may overwrite its buffer on the next call on this connection.
// Callers take it before finalizing the statement.
std::string db_message(sqlite3* db) { return sqlite3_errmsg(db); }

// Runs one statement text; fails when the text holds a further statement after the first.
Status run_statement(sqlite3* db, std::string_view text) {
  const char* cursor = text.data();
  const char* end = text.data() + text.size();
  bool ran = false;
  while (cursor < end) {
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v2(db, cursor, static_cast<int>(end - cursor), &stmt, &tail);
    if (rc != SQLITE_OK) return fail(AppError::SqlError(db_message(db)));
    if (!stmt) break;  // only white space, comments or ";" remain
    // By now the first statement has already taken effect, so undoing it depends on the caller's
    // rollback.
    if (ran) {
      sqlite3_finalize(stmt);
      return fail(AppError::SqlError("the statement text holds more than one statement; unexecuted tail: " +
                                     utf8_preview(std::string_view(cursor, static_cast<std::size_t>(end - cursor)),
                                                  80)));
    }
    // Result rows are discarded, but stepping must go on until the statement is done for its work
    // to finish.
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    }
    std::string error = rc == SQLITE_DONE ? std::string() : db_message(db);
    sqlite3_finalize(stmt);
    if (rc != SQLITE_DONE) return fail(AppError::SqlError(std::move(error)));
    ran = true;
    cursor = tail ? tail : end;
  }
  return {};
}

}  // namespace

// Backs up over continuation bytes so that no character is cut in half: with a limit of 3, bytes
// 61 62 C3 A9 become "ab...". The dots come on top of max_bytes.
std::string utf8_preview(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  std::size_t cut = max_bytes;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut)) + "...";
}

std::vector<std::string> split_sqlite_script(std::string_view script) {
  // SQLite itself tells where a statement ends: at a ";" after which sqlite3_complete finds the
  // text complete (not inside a literal, an identifier, a comment or a trigger body).
  std::vector<std::string> statements;
  auto keep = [&](std::string_view text) {
    std::string trimmed = trim_unicode(text);
    if (!trimmed.empty()) statements.push_back(std::move(trimmed));
  };
  std::string current;
  std::size_t from = 0;
  for (std::size_t i = 0; i < script.size(); ++i) {
    if (script[i] != ';') continue;
    current.assign(script.substr(from, i + 1 - from));
    // An incomplete piece leaves `from` in place, so the next ";" tests the longer text. In
    // "INSERT INTO t VALUES('a;b'); SELECT 1" the first ";" is skipped, the second ends the
    // INSERT, and the rest is kept after the loop.
    if (sqlite3_complete(current.c_str()) == 0) continue;
    keep(current);
    from = i + 1;
  }
  keep(script.substr(from));
  return statements;
}

// The connection must not be in a transaction already, and the script must not manage its own: a
// nested BEGIN fails, and a COMMIT would put earlier statements beyond the rollback. IMMEDIATE
// takes the write lock at the start, so a competing writer shows up before any statement has run.
Status execute_script_on(SQLite::Database& db, std::string_view script) {
  sqlite3* h = db.getHandle();
  if (auto begun = detail::exec_plain(db, "BEGIN IMMEDIATE"); !begun)
    return fail(AppError::DatabaseError("Failed to begin transaction: " + begun.error().message()));
  auto statements = split_sqlite_script(script);
  for (std::size_t k = 0; k < statements.size(); ++k) {
    if (auto r = run_statement(h, statements[k]); !r) {
      (void)detail::exec_plain(db, "ROLLBACK");
      return fail(AppError::DatabaseError("Failed to execute statement " + std::to_string(k + 1) + " of " +
                                          std::to_string(statements.size()) + ": " + r.error().message() +
                                          "\nStatement: " + utf8_preview(statements[k])));
    }
  }
  // A failed COMMIT can leave the transaction open, hence the rollback before the connection is
  // given up.
  if (auto committed = detail::exec_plain(db, "COMMIT"); !committed) {
    (void)detail::exec_plain(db, "ROLLBACK");
    return fail(AppError::DatabaseError("Failed to commit transaction: " + committed.error().message()));
  }
  return {};
}

runtime::Task<Status> execute_script_in_transaction(DbPoolPtr pool, std::string script) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return fail(AppError::DatabaseError("Failed to acquire database connection: " + conn.error().message()));
  // The closure owns the connection and the script, so both last until the blocking work ends.
  auto work0 = [c = std::move(*conn), script = std::move(script)]() mutable -> Status {
    SQLite::Database& db = c.db();
    try {
      return execute_script_on(db, script);
    } catch (const std::exception& e) {
      // Autocommit is off only while a transaction is open, so ROLLBACK is skipped when the
      // exception came outside one.
      if (!sqlite3_get_autocommit(db.getHandle())) (void)detail::exec_plain(db, "ROLLBACK");
      return fail(AppError::DatabaseError(std::string("Failed to execute script: ") + e.what()));
    }
  };
  co_return co_await detail::run_blocking(std::move(work0));
}

runtime::Task<Result<bool>> has_column(DbPoolPtr pool, std::string table, std::string column) {
  auto work1 = [=](SQLite::Database& db) -> Result<bool> {
    sqlite3* h = db.getHandle();
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(h, "SELECT name FROM pragma_table_info(?)", -1, &stmt, nullptr) != SQLITE_OK)
      return fail(AppError::DatabaseError("Failed to query table info for '" + table + "': " + db_message(h)));
    sqlite3_bind_text(stmt, 1, table.data(), static_cast<int>(table.size()), SQLITE_TRANSIENT);
    bool found = false;
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
      const unsigned char* name = sqlite3_column_text(stmt, 0);
      if (!name) {
        sqlite3_finalize(stmt);
        return fail(AppError::DatabaseError("Failed to read column name: unexpected null"));
      }
      // There is no early exit on a match: the check after the loop takes any code but SQLITE_DONE
      // as a failure.
      if (iequals_ascii(reinterpret_cast<const char*>(name), column)) found = true;
    }
    std::string error = rc == SQLITE_DONE ? std::string() : db_message(h);
    sqlite3_finalize(stmt);
    if (rc != SQLITE_DONE)
      return fail(AppError::DatabaseError("Failed to query table info for '" + table + "': " + error));
    return found;
  };
  auto r = co_await pool->with_connection(std::move(work1));
  if (!r && r.error().kind() == ErrorKind::SqlError)  // the acquire failed
    co_return fail(AppError::DatabaseError("Failed to query table info for '" + table + "': " + r.error().message()));
  co_return r;
}

}  // namespace vantrel::db_utils
