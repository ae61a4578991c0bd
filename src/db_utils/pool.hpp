#pragma once
// The shared pool of SQLite connections over appdata.db.
//
// Every connection is opened read-write (never created: the file exists beforehand) and runs,
// right after it opens, "PRAGMA foreign_keys = ON" (a failure closes it and the open is retried
// after a growing pause until the acquire time-out), then journal_mode = WAL, busy_timeout = 5000
// synchronous = NORMAL and journal_size_limit = kWalSizeLimitBytes (failures ignored). Waiting acquires are served in arrival order; an
// idle connection is checked before it is handed out; idle and old connections are closed.
// All SQLite work runs on the runtime's blocking pool.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include <SQLiteCpp/Database.h>

#include "error/app_error.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"

namespace vantrel::db_utils {

struct PoolOptions {
  std::filesystem::path path;  // the database file; must exist
  std::size_t max_connections = 20;
  std::chrono::milliseconds acquire_timeout{30'000};
  std::chrono::milliseconds slow_acquire_threshold{2'000};
  std::chrono::milliseconds idle_timeout{600'000};
  std::chrono::milliseconds max_lifetime{1'800'000};
  std::chrono::milliseconds busy_timeout{5'000};  // "PRAGMA busy_timeout" of every connection
};

// What the write-ahead log is cut back to once a checkpoint has emptied it.
inline constexpr std::int64_t kWalSizeLimitBytes = 4 * 1024 * 1024;
// A write at least this large is followed by a checkpoint that empties the log, so that the log
// does not hold a second copy of a large value.
inline constexpr std::size_t kCheckpointAfterBytes = 1024 * 1024;

// The text of the pool's time-out error (kind SqlError).
inline constexpr std::string_view kPoolTimedOut = "pool timed out while waiting for an open connection";

class DbPool;
struct PoolConnection;  // one open SQLite connection with its bookkeeping

// While it lives, the pool holds no open connection and hands none out: acquires wait (within
// their own time-out). When it ends, the waiting acquires go on with freshly opened connections,
// so they see whatever file lies at the pool's path by then.
class PoolDrain {
 public:
  explicit PoolDrain(std::shared_ptr<DbPool> pool) noexcept : pool_(std::move(pool)) {}
  PoolDrain(PoolDrain&&) noexcept = default;
  PoolDrain& operator=(PoolDrain&&) = delete;
  PoolDrain(const PoolDrain&) = delete;
  PoolDrain& operator=(const PoolDrain&) = delete;
  ~PoolDrain();

 private:
  std::shared_ptr<DbPool> pool_;
};

// A connection borrowed from the pool; it goes back when this object is destroyed. A connection
// handed back inside an open transaction is rolled back first (and closed if that fails).
class PooledConnection {
 public:
  PooledConnection(std::shared_ptr<DbPool> pool, std::unique_ptr<PoolConnection> conn) noexcept;
  PooledConnection(PooledConnection&&) noexcept;
  PooledConnection& operator=(PooledConnection&&) noexcept;
  PooledConnection(const PooledConnection&) = delete;
  PooledConnection& operator=(const PooledConnection&) = delete;
  ~PooledConnection();

  // Use only from blocking work (runtime::blocking / DbPool::with_connection).
  SQLite::Database& db() const;
  SQLite::Database* operator->() const { return &db(); }
  // Closes the connection instead of returning it (it is in a state that must not be reused).
  void discard() noexcept;

 private:
  std::shared_ptr<DbPool> pool_;
  std::unique_ptr<PoolConnection> conn_;
};

struct PoolStats {
  std::size_t open = 0;     // open or being opened, borrowed ones included
  std::size_t idle = 0;
  std::size_t waiting = 0;  // acquires queued for a connection
};

class DbPool : public std::enable_shared_from_this<DbPool> {
 public:
  // Opens the pool and establishes its first connection before returning (within the acquire
  // time-out). Errors are SqlError with the driver's text or kPoolTimedOut.
  static runtime::Task<Result<std::shared_ptr<DbPool>>> open(PoolOptions options);

  ~DbPool();
  DbPool(const DbPool&) = delete;
  DbPool& operator=(const DbPool&) = delete;

  // Borrows a connection, waiting in arrival order behind earlier acquires, at most the acquire
  // time-out (scaled runtime clock). Fails with SqlError kPoolTimedOut or the open error.
  runtime::Task<Result<PooledConnection>> acquire();

  // Runs fn(SQLite::Database&) on a borrowed connection on the blocking pool. fn returns a
  // Result<T> (or Status); an exception escaping it becomes SqlError with its text. An acquire
  // failure is returned as it is. fn and the connection belong to the blocking job, so fn should
  // capture by value what it uses. With g++ 12 a closure that captures anything with a destructor
  // must be a named object, not a temporary inside the co_await expression (the compiler
  // destroys such temporaries twice):
  //   auto work = [key](SQLite::Database& db) -> Status { ... };
  //   auto r = co_await pool->with_connection(std::move(work));
  template <typename F>
  auto with_connection(F fn) -> runtime::Task<std::invoke_result_t<F&, SQLite::Database&>>;

  // Like with_connection inside "BEGIN IMMEDIATE" ... "COMMIT": the write lock is taken up front
  // (waiting up to the busy time-out), so a read-then-write inside fn cannot fail half-way with
  // SQLITE_BUSY. An error from fn, or an exception, rolls back.
  template <typename F>
  auto write_transaction(F fn) -> runtime::Task<std::invoke_result_t<F&, SQLite::Database&>>;

  // Stops handing out connections, waits until every borrowed connection has come back (at most
  // `limit`), and closes them all. SqlError when another drain is under way or the borrowed
  // connections did not come back in time (the pool then goes on as before).
  runtime::Task<Result<PoolDrain>> drain(std::chrono::milliseconds limit);

  PoolStats stats() const;
  const PoolOptions& options() const noexcept { return options_; }
  const std::filesystem::path& path() const noexcept { return options_.path; }

 private:
  struct State;
  explicit DbPool(PoolOptions options);
  friend class PooledConnection;
  friend class PoolDrain;
  void resume() noexcept;
  void release(std::unique_ptr<PoolConnection> conn, bool discard) noexcept;
  void start_reaper();

  PoolOptions options_;
  std::unique_ptr<State> state_;
};

using DbPoolPtr = std::shared_ptr<DbPool>;

namespace detail {
// Runs fn on the runtime's blocking pool and resumes with its result. The closure is built as a
// named object before the co_await: g++ 12 destroys a closure with non-trivial captures twice when
// it is a temporary inside the co_await expression (as in runtime::blocking's own wrapper).
template <typename F>
auto run_blocking(F fn) -> runtime::Task<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  if constexpr (std::is_void_v<R>) {
    std::move_only_function<void()> job = std::move(fn);
    co_await runtime::detail::blocking_erased(std::move(job));
  } else {
    auto out = std::make_shared<std::optional<R>>();
    std::move_only_function<void()> job = [fn = std::move(fn), out]() mutable { out->emplace(fn()); };
    co_await runtime::detail::blocking_erased(std::move(job));
    co_return std::move(**out);
  }
}

// Converts an exception escaping database work into the SqlError it carries.
AppError sql_error_from_current_exception();
// "BEGIN IMMEDIATE", "COMMIT", "ROLLBACK" on one connection; false (and the driver's text) when
// the statement fails.
Status exec_plain(SQLite::Database& db, const char* sql);
}  // namespace detail

// The borrowed connection and fn move into the blocking job, so a caller that stops waiting (a
// time-out) leaves both alive until fn has finished; fn must own what it touches (capture by
// value).
template <typename F>
auto DbPool::with_connection(F fn) -> runtime::Task<std::invoke_result_t<F&, SQLite::Database&>> {
  using R = std::invoke_result_t<F&, SQLite::Database&>;
  auto conn = co_await acquire();
  if (!conn) co_return R(std::unexpect, std::move(conn.error()));
  auto job = [fn = std::move(fn), c = std::move(*conn)]() mutable -> R {
    try {
      return fn(c.db());
    } catch (...) {
      return R(std::unexpect, detail::sql_error_from_current_exception());
    }
  };
  co_return co_await detail::run_blocking(std::move(job));
}

template <typename F>
auto DbPool::write_transaction(F fn) -> runtime::Task<std::invoke_result_t<F&, SQLite::Database&>> {
  using R = std::invoke_result_t<F&, SQLite::Database&>;
  auto conn = co_await acquire();
  if (!conn) co_return R(std::unexpect, std::move(conn.error()));
  auto job = [fn = std::move(fn), c = std::move(*conn)]() mutable -> R {
    SQLite::Database& db = c.db();
    if (auto begun = detail::exec_plain(db, "BEGIN IMMEDIATE"); !begun) return R(std::unexpect, begun.error());
    R result = [&]() -> R {
      try {
        return fn(db);
      } catch (...) {
        return R(std::unexpect, detail::sql_error_from_current_exception());
      }
    }();
    if (!result) {
      (void)detail::exec_plain(db, "ROLLBACK");
      return result;
    }
    if (auto committed = detail::exec_plain(db, "COMMIT"); !committed) {
      (void)detail::exec_plain(db, "ROLLBACK");
      return R(std::unexpect, committed.error());
    }
    return result;
  };
  co_return co_await detail::run_blocking(std::move(job));
}

}  // namespace vantrel::db_utils
