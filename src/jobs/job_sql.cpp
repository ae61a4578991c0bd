/*
 * Binds numbered parameters, runs row-changing statements and repeats a write attempt while its
 * error names a locked or busy database.
 */
#include "jobs/job_sql.hpp"

#include <chrono>

#include "runtime/runtime.hpp"

namespace vantrel::jobs::detail {

void bind_params(SQLite::Statement& stmt, const SqlParams& params) {
  for (std::size_t i = 0; i < params.size(); ++i) {
    const std::string name = "$" + std::to_string(i + 1);
    std::visit(
        [&](const auto& v) {
          using V = std::decay_t<decltype(v)>;
          // An empty optional arrives here as monostate, and bind with only a name sets SQL NULL.
          if constexpr (std::is_same_v<V, std::monostate>)
            stmt.bind(name);
          else if constexpr (std::is_same_v<V, std::string>)
            stmt.bind(name, v);
          else if constexpr (std::is_same_v<V, std::int64_t>)
            stmt.bind(name, static_cast<std::int64_t>(v));
          else
            stmt.bind(name, v);
        },
        params[i]);
  }
}

int execute(SQLite::Database& db, const std::string& sql, const SqlParams& params) {
  SQLite::Statement stmt(db, sql);
  bind_params(stmt, params);
  // exec() throws when the statement yields a row, so queries that return rows cannot go through
  // here.
  return stmt.exec();
}

std::int64_t now_millis() {
  auto since = runtime::system_now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

bool is_busy_error(const AppError& error) {
  const std::string text = error.display();
  // SQLite words SQLITE_BUSY as "database is locked"; the search is case-sensitive.
  return text.find("database is locked") != std::string::npos || text.find("busy") != std::string::npos;
}

runtime::Task<Status> retry_when_busy(std::function<runtime::Task<AttemptResult>()> attempt) {
  std::optional<AppError> last;
  for (int a = 0; a < kBusyAttempts; ++a) {
    auto r = co_await attempt();
    if (r) co_return Status{};
    // Both tests must pass to go on: a busy error the attempt marked as not retryable still ends
    // the loop.
    if (!r.error().retryable || !is_busy_error(r.error().error)) co_return fail(std::move(r.error().error));
    last = std::move(r.error().error);
    // The shift doubles the pause each round, so five busy attempts sleep 775 ms in total.
    co_await runtime::sleep_for(std::chrono::milliseconds(25 << a));
  }
  // Each round that did not return has set last, so it holds a value while kBusyAttempts is at
  // least 1.
  co_return fail(std::move(*last));
}

}  // namespace vantrel::jobs::detail
