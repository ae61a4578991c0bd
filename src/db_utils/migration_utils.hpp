#pragma once
// The SQL script runner (split a multi-statement script, run it in one immediate transaction)
// and the column test used by the migration rules.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "db_utils/pool.hpp"
#include "error/app_error.hpp"
#include "runtime/task.hpp"

namespace vantrel::db_utils {

// Cuts a script into statements where SQLite ends them: at a ";" that completes a statement
// (sqlite3_complete), so never inside a literal, a quoted identifier, a comment or a trigger
// body. Each statement keeps the comments before it and its own ";", trimmed of surrounding
// white space; text after the last ";" is a statement of its own. Never fails.
std::vector<std::string> split_sqlite_script(std::string_view script);

// Runs every statement of the script on one pooled connection between "BEGIN IMMEDIATE" and
// "COMMIT"; on any failure nothing of the script stays applied. A statement text that holds more
// than one SQL statement fails instead of having its tail ignored. Errors are DatabaseError:
// "Failed to acquire database connection: {}", "Failed to begin transaction: {}",
// "Failed to execute statement {} of {}: {}\nStatement: {}", "Failed to commit transaction: {}".
runtime::Task<Status> execute_script_in_transaction(DbPoolPtr pool, std::string script);

// Same, on a connection the caller holds (blocking; call from blocking work).
Status execute_script_on(SQLite::Database& db, std::string_view script);

// Whether `table` has `column` (ASCII letters compared without case). The table name is bound,
// never put into the SQL text. A missing table has no columns.
runtime::Task<Result<bool>> has_column(DbPoolPtr pool, std::string table, std::string column);

// The longest prefix of at most max_bytes that ends on a UTF-8 character boundary, followed by
// "..." when the text was longer.
std::string utf8_preview(std::string_view text, std::size_t max_bytes = 200);

}  // namespace vantrel::db_utils
