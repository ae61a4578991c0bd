#pragma once
// Statement helpers of the job repository: positional parameters ($1, $2, ...) bound by name,
// the current time in Unix milliseconds, one-connection transactions, and the retry on a locked
// or busy database used by the streaming writes. Internal to the repository.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "db_utils/pool.hpp"
#include "error/app_error.hpp"
#include "runtime/task.hpp"

namespace vantrel::jobs::detail {

using SqlParam = std::variant<std::monostate, std::string, std::int64_t, double>;
using SqlParams = std::vector<SqlParam>;

template <typename T>
SqlParam opt_param(const std::optional<T>& v) {
  if (!v) return std::monostate{};
  if constexpr (std::is_integral_v<T>)
    return static_cast<std::int64_t>(*v);
  else
    return *v;
}

// Builds a parameter list without a braced initialiser list (whose backing array g++ 12 destroys
// twice inside coroutines).
template <typename... A>
SqlParams params_of(A&&... values) {
  SqlParams out;
  out.reserve(sizeof...(A));
  (out.emplace_back(SqlParam(std::forward<A>(values))), ...);
  return out;
}

// Binds params[i] to "$<i+1>".
void bind_params(SQLite::Statement& stmt, const SqlParams& params);
// Runs an UPDATE and returns the number of changed rows. Throws the driver's exception.
int execute(SQLite::Database& db, const std::string& sql, const SqlParams& params);

// Unix milliseconds of the wall clock (seconds × 1000 + nanoseconds ÷ 10^6, truncated); 0 before
// the epoch.
std::int64_t now_millis();

// True when the display text of the error names a locked or busy database.
bool is_busy_error(const AppError& error);

// One attempt of a streaming write: a failure says whether the retry rule may try again.
struct AttemptFailure {
  AppError error;
  bool retryable = true;
};
using AttemptResult = std::expected<void, AttemptFailure>;

// Up to five attempts; after a retryable failure that names a locked or busy database, sleeps
// 25 × 2^a ms (25, 50, 100, 200, 400 on the runtime clock), also after the fifth, then returns
// the last error. Any other failure is returned at once.
inline constexpr int kBusyAttempts = 5;
runtime::Task<Status> retry_when_busy(std::function<runtime::Task<AttemptResult>()> attempt);

// Runs fn(db) -> Result<T> on a pooled connection. A driver exception escaping fn and a failure
// to get a connection become DatabaseError "<prefix><driver's message>".
template <typename T, typename F>
runtime::Task<Result<T>> run_db(db_utils::DbPool& pool, std::string prefix, F fn) {
  // (Bound to a variable before the co_await: g++ 12 destroys such temporaries twice.)
  auto guarded = [fn = std::move(fn), prefix](SQLite::Database& db) mutable -> Result<Result<T>> {
    try {
      return Result<T>(fn(db));
    } catch (const std::exception& e) {
      return Result<T>(std::unexpect, AppError::DatabaseError(prefix + e.what()));
    }
  };
  auto r = co_await pool.with_connection(std::move(guarded));
  if (!r) co_return fail(AppError::DatabaseError(prefix + r.error().message()));
  co_return std::move(*r);
}

// Texts of the errors of a transaction's own statements.
struct TransactionTexts {
  std::string begin;   // "Failed to begin transaction: "
  std::string commit;  // "Failed to commit transaction: "
};

// BEGIN IMMEDIATE, body(db) -> Result<T>, COMMIT on one connection; an error or exception of the
// body rolls back (the exception is rethrown after the rollback).
template <typename T, typename F>
Result<T> in_transaction(SQLite::Database& db, const TransactionTexts& texts, F&& body) {
  try {
    db.exec("BEGIN IMMEDIATE");
  } catch (const std::exception& e) {
    return fail(AppError::DatabaseError(texts.begin + e.what()));
  }
  auto rollback = [&db]() noexcept {
    try {
      db.exec("ROLLBACK");
    } catch (...) {
      // The pool rolls back (or closes) a connection handed back inside a transaction.
    }
  };
  Result<T> result = [&]() -> Result<T> {
    try {
      return body(db);
    } catch (...) {
      rollback();
      throw;
    }
  }();
  if (!result) {
    rollback();
    return result;
  }
  try {
    db.exec("COMMIT");
  } catch (const std::exception& e) {
    rollback();
    return fail(AppError::DatabaseError(texts.commit + e.what()));
  }
  return result;
}

}  // namespace vantrel::jobs::detail
