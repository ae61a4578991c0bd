#include "db_utils/migration_utils.hpp"

#include <cstdint>

#include <sqlite3.h>

namespace vantrel::db_utils {
namespace {

// Decodes one UTF-8 scalar at s[i]; returns its length (1 for an invalid byte).
std::size_t utf8_next(std::string_view s, std::size_t i, char32_t& cp) {
  auto b = static_cast<unsigned char>(s[i]);
  std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
  if (i + len > s.size()) len = 1;
  if (len == 1) {
    cp = b;
    return 1;
  }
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

// Letters, digits and "_" make words; outside ASCII everything but white space and punctuation
// and symbol blocks counts as a letter, which is all the keyword scan needs.
bool is_word_char(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  if (is_unicode_space(c)) return false;
  if (c >= 0xA1 && c <= 0xBF) return c == 0xAA || c == 0xB2 || c == 0xB3 || c == 0xB5 || c == 0xB9 || c == 0xBA ||
                                      (c >= 0xBC && c <= 0xBE);
  if (c == 0xD7 || c == 0xF7) return false;
  if (c >= 0x2010 && c <= 0x2BFF) return false;   // punctuation, symbols, arrows, shapes
  if (c >= 0x3001 && c <= 0x3003) return false;
  if (c >= 0xFE30 && c <= 0xFE4F) return false;
  return true;
}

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

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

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
    if (ran) {
      sqlite3_finalize(stmt);
      return fail(AppError::SqlError("the statement text holds more than one statement; unexecuted tail: " +
                                     utf8_preview(std::string_view(cursor, static_cast<std::size_t>(end - cursor)),
                                                  80)));
    }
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

std::string utf8_preview(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  std::size_t cut = max_bytes;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut)) + "...";
}

std::vector<std::string> split_sqlite_script(std::string_view script) {
  std::vector<std::string> statements;
  std::string current;
  std::string word;
  bool in_single = false, in_double = false, in_line = false, in_block = false, in_trigger = false;
  std::int32_t depth = 0;

  auto end_statement = [&] {
    std::string trimmed = trim_unicode(current);
    if (!trimmed.empty()) statements.push_back(std::move(trimmed));
    current.clear();
    word.clear();
    in_single = in_double = in_line = in_block = false;
  };
  auto close_word = [&] {
    if (word.empty()) return;
    std::string upper = ascii_upper(word);
    if (upper == "TRIGGER") {
      if (ascii_upper(current).find("CREATE") != std::string::npos) {
        in_trigger = true;
        depth = 0;
      }
    } else if (in_trigger) {
      if (upper == "BEGIN") {
        ++depth;
      } else if (upper == "END") {
        if (depth == 1) in_trigger = false;
        --depth;
      }
    }
    word.clear();
  };

  std::size_t i = 0;
  while (i < script.size()) {
    char32_t c;
    std::size_t n = utf8_next(script, i, c);
    std::string_view ch = script.substr(i, n);
    char next = i + n < script.size() ? script[i + n] : '\0';
    bool has_next = i + n < script.size();

    if (in_single || in_double) {
      if (c == '\\') {
        current += ch;
        i += n;
        if (i < script.size()) {
          char32_t d;
          std::size_t m = utf8_next(script, i, d);
          current += script.substr(i, m);
          i += m;
        }
        continue;
      }
      if (c == '"' && in_double) in_double = false;
      else if (c == '\'' && in_single) in_single = false;
      current += ch;
      i += n;
      continue;
    }
    if (!in_line && !in_block) {
      if (c == '"') {
        in_double = true;
        current += ch;
        i += n;
        continue;
      }
      if (c == '\'') {
        in_single = true;
        current += ch;
        i += n;
        continue;
      }
    }
    if (!in_block && !in_line && c == '-' && has_next && next == '-') {
      in_line = true;
      current += "--";
      i += 2;
      continue;
    }
    if (in_line) {
      current += ch;
      if (c == '\n') in_line = false;
      i += n;
      continue;
    }
    if (!in_block && c == '/' && has_next && next == '*') {
      in_block = true;
      current += "/*";
      i += 2;
      continue;
    }
    if (in_block) {
      if (c == '*' && has_next && next == '/') {
        current += "*/";
        in_block = false;
        i += 2;
        continue;
      }
      current += ch;
      i += n;
      continue;
    }
    if (is_word_char(c)) {
      word += ch;
      current += ch;
      i += n;
      continue;
    }
    close_word();
    current += ch;
    i += n;
    if (c == ';' && !in_trigger) end_statement();
  }
  end_statement();
  return statements;
}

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
  if (auto committed = detail::exec_plain(db, "COMMIT"); !committed) {
    (void)detail::exec_plain(db, "ROLLBACK");
    return fail(AppError::DatabaseError("Failed to commit transaction: " + committed.error().message()));
  }
  return {};
}

runtime::Task<Status> execute_script_in_transaction(DbPoolPtr pool, std::string script) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return fail(AppError::DatabaseError("Failed to acquire database connection: " + conn.error().message()));
  auto work0 = [c = std::move(*conn), script = std::move(script)]() mutable -> Status {
    SQLite::Database& db = c.db();
    try {
      return execute_script_on(db, script);
    } catch (const std::exception& e) {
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
