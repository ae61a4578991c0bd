#include "db_utils/pool.hpp"

#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>
#include <optional>

#include <functional>
#include <vector>

#include <sqlite3.h>

#include "runtime/log.hpp"
#include "runtime/wait_queue.hpp"

namespace vantrel::db_utils {

struct PoolConnection {
  std::unique_ptr<SQLite::Database> db;
  runtime::TimePoint created;
  runtime::TimePoint last_used;
};

namespace {

const log::Logger* logger() { return log::get("app::db_utils::pool"); }

// One acquire that waits in the queue. Whoever serves it fills `conn` or `permit` under the pool's
// lock, takes it out of the queue and then wakes `node`; the waiting task reads the fields after
// it resumes.
struct Waiter {
  runtime::detail::WaitNodePtr node;
  std::unique_ptr<PoolConnection> conn;  // handed over by a release
  bool permit = false;                   // or: allowed to open a new connection
};
using WaiterPtr = std::shared_ptr<Waiter>;
using WakeList = std::vector<runtime::detail::WaitNodePtr>;

// Wakes the served waiters; call after the pool's lock is released.
void wake_all(const WakeList& woken) {
  for (const auto& node : woken) runtime::detail::wake(node);
}

struct OpenOutcome {
  std::unique_ptr<PoolConnection> conn;
  std::optional<AppError> error;
  bool retry = false;  // the first after-connect statement failed: try again later
};

OpenOutcome open_connection(const std::filesystem::path& path, std::chrono::milliseconds busy_timeout) {
  OpenOutcome out;
  std::unique_ptr<SQLite::Database> db;
  try {
    db = std::make_unique<SQLite::Database>(path.string(), SQLite::OPEN_READWRITE);
  } catch (const std::exception& e) {
    out.error = AppError::SqlError(e.what());
    return out;
  }
  if (auto fk = detail::exec_plain(*db, "PRAGMA foreign_keys = ON"); !fk) {
    logger()->warn("Failed to prepare a new database connection: {}", fk.error().message());
    out.error = fk.error();
    out.retry = true;
    return out;  // closes the connection
  }
  const std::string busy = "PRAGMA busy_timeout = " + std::to_string(busy_timeout.count());
  // The write-ahead log is cut back to this size whenever a checkpoint has emptied it, so it never
  // keeps the size of the largest write it once held.
  const std::string wal_limit = "PRAGMA journal_size_limit = " + std::to_string(kWalSizeLimitBytes);
  for (const char* pragma :
       {"PRAGMA journal_mode = WAL", busy.c_str(), "PRAGMA synchronous = NORMAL", wal_limit.c_str()}) {
    if (auto r = detail::exec_plain(*db, pragma); !r)
      logger()->debug("Ignoring failed connection setting '{}': {}", pragma, r.error().message());
  }
  out.conn = std::make_unique<PoolConnection>();
  out.conn->db = std::move(db);
  out.conn->created = out.conn->last_used = runtime::now();
  return out;
}

// Opens a connection; when its first setting fails, tries again after a growing pause until the
// deadline, then fails with the pool's time-out.
runtime::Task<Result<std::unique_ptr<PoolConnection>>> open_with_retry(std::filesystem::path path,
                                                                        std::chrono::milliseconds busy_timeout,
                                                                        runtime::TimePoint deadline) {
  auto backoff = std::chrono::milliseconds(10);
  while (true) {
    auto work0 = [path, busy_timeout] { return open_connection(path, busy_timeout); };
    OpenOutcome outcome = co_await detail::run_blocking(std::move(work0));
    if (outcome.conn) co_return std::move(outcome.conn);
    if (!outcome.retry) co_return fail(std::move(*outcome.error));
    if (runtime::now() + backoff >= deadline) co_return fail(AppError::SqlError(std::string(kPoolTimedOut)));
    co_await runtime::sleep_for(backoff);
    backoff = std::min(backoff * 2, std::chrono::milliseconds(1000));
  }
}

bool ping(SQLite::Database& db) { return detail::exec_plain(db, "SELECT 1").has_value(); }

using ClosingCount = std::shared_ptr<std::atomic<std::size_t>>;

// Closes on the blocking pool; `closing` counts the closes not finished yet (a drain waits for
// them: a handle closed late would checkpoint into, and delete, the side files of a new file).
runtime::Task<void> close_later(std::shared_ptr<PoolConnection> conn, ClosingCount closing) {
  auto work1 = [conn, closing] {
    conn->db.reset();
    --*closing;
  };
  co_await detail::run_blocking(std::move(work1));
}

void close_async(std::unique_ptr<PoolConnection> conn, const ClosingCount& closing) {
  if (!conn) return;
  ++*closing;
  runtime::spawn(close_later(std::shared_ptr<PoolConnection>(std::move(conn)), closing), "db-close-connection");
}

}  // namespace

struct DbPool::State {
  mutable std::mutex mu;
  std::deque<std::unique_ptr<PoolConnection>> idle;  // most recently used at the back
  std::size_t open = 0;
  std::deque<WaiterPtr> waiters;
  bool paused = false;  // a drain is under way: nothing is handed out
  ClosingCount closing = std::make_shared<std::atomic<std::size_t>>(0);

  // A slot was given up (a connection closed or never opened): the first waiter may open one; its
  // node goes to `woken`. Call with mu held.
  void free_slot_locked(WakeList& woken) {
    if (!paused && !waiters.empty()) {
      auto w = std::move(waiters.front());
      waiters.pop_front();
      w->permit = true;
      woken.push_back(std::move(w->node));
      return;
    }
    if (open > 0) --open;
  }

  // An acquire that nobody waits before: an idle connection, or the right to open one. False when
  // it has to wait. Call with mu held.
  bool serve_at_once_locked(Waiter& w, std::size_t max_connections) {
    if (paused || !waiters.empty()) return false;
    if (!idle.empty()) {
      w.conn = std::move(idle.back());
      idle.pop_back();
      return true;
    }
    if (open < max_connections) {
      ++open;
      w.permit = true;
      return true;
    }
    return false;
  }
};

namespace detail {

AppError sql_error_from_current_exception() {
  try {
    throw;
  } catch (const std::exception& e) {
    return AppError::from_sql(e);
  } catch (...) {
    return AppError::SqlError("unknown database error");
  }
}

Status exec_plain(SQLite::Database& db, const char* sql) {
  char* message = nullptr;
  int rc = sqlite3_exec(db.getHandle(), sql, nullptr, nullptr, &message);
  if (rc == SQLITE_OK) return {};
  std::string text = message ? message : sqlite3_errstr(rc);
  sqlite3_free(message);
  return fail(AppError::SqlError(std::move(text)));
}

}  // namespace detail

// ---- PooledConnection ----

PooledConnection::PooledConnection(std::shared_ptr<DbPool> pool, std::unique_ptr<PoolConnection> conn) noexcept
    : pool_(std::move(pool)), conn_(std::move(conn)) {}

PooledConnection::PooledConnection(PooledConnection&& other) noexcept = default;

PooledConnection& PooledConnection::operator=(PooledConnection&& other) noexcept {
  if (this != &other) {
    if (pool_ && conn_) pool_->release(std::move(conn_), false);
    pool_ = std::move(other.pool_);
    conn_ = std::move(other.conn_);
  }
  return *this;
}

PooledConnection::~PooledConnection() {
  if (pool_ && conn_) pool_->release(std::move(conn_), false);
}

SQLite::Database& PooledConnection::db() const { return *conn_->db; }

void PooledConnection::discard() noexcept {
  if (pool_ && conn_) pool_->release(std::move(conn_), true);
  pool_.reset();
}

// ---- DbPool ----

DbPool::DbPool(PoolOptions options) : options_(std::move(options)), state_(std::make_unique<State>()) {}

DbPool::~DbPool() = default;

runtime::Task<Result<std::shared_ptr<DbPool>>> DbPool::open(PoolOptions options) {
  if (options.max_connections == 0) options.max_connections = 1;
  std::shared_ptr<DbPool> pool(new DbPool(std::move(options)));
  {
    auto first = co_await pool->acquire();  // eager: one connection before the pool is handed out
    if (!first) co_return fail(std::move(first.error()));
  }
  pool->start_reaper();
  co_return pool;
}

runtime::Task<Result<PooledConnection>> DbPool::acquire() {
  auto self = shared_from_this();
  const auto start = runtime::now();
  const auto deadline = start + std::chrono::duration_cast<runtime::Duration>(options_.acquire_timeout);
  auto timed_out = [] { return fail(AppError::SqlError(std::string(kPoolTimedOut))); };

  auto waiter = std::make_shared<Waiter>();
  bool served = false;
  {
    std::lock_guard lock(state_->mu);
    served = state_->serve_at_once_locked(*waiter, options_.max_connections);
  }
  if (!served) {
    // Queued and armed in one step under the pool's lock: a release that comes at any moment after
    // the waiter is in the queue finds its node and wakes it, and the time-out only withdraws a
    // waiter that is still queued.
    State* state = state_.get();
    const std::size_t max_connections = options_.max_connections;
    std::function<bool(const runtime::detail::WaitNodePtr&)> enqueue =
        [self, state, waiter, max_connections](const runtime::detail::WaitNodePtr& node) {
          std::lock_guard lock(state->mu);
          if (state->serve_at_once_locked(*waiter, max_connections)) return false;
          waiter->node = node;
          state->waiters.push_back(waiter);
          return true;
        };
    std::function<bool(const runtime::detail::WaitNodePtr&)> withdraw =
        [self, state, waiter](const runtime::detail::WaitNodePtr&) {
          std::lock_guard lock(state->mu);
          auto& q = state->waiters;
          auto it = std::find(q.begin(), q.end(), waiter);
          if (it == q.end()) return false;  // served meanwhile: the wait ends with the hand-over
          q.erase(it);
          return true;
        };
    const auto left = std::max(deadline - runtime::now(), runtime::Duration::zero());
    const auto result = co_await runtime::detail::suspend(left, std::move(enqueue), std::move(withdraw));
    if (result == runtime::detail::WaitResult::cancelled)
      co_return fail(AppError::SqlError("connection acquire was cancelled"));
    if (result == runtime::detail::WaitResult::timed_out) co_return timed_out();
  }
  std::unique_ptr<PoolConnection> conn;
  bool permit = false;
  {
    std::lock_guard lock(state_->mu);
    conn = std::move(waiter->conn);
    permit = waiter->permit;
  }

  // Holding a slot now: an idle connection to check, or the right to open one.
  if (conn) {
    const auto now = runtime::now();
    bool expired = now - conn->created >= options_.max_lifetime || now - conn->last_used >= options_.idle_timeout;
    bool alive = false;
    if (!expired) {
      SQLite::Database* db = conn->db.get();
      auto work2 = [db] { return ping(*db); };
      alive = co_await detail::run_blocking(std::move(work2));
    }
    if (!alive) {
      close_async(std::move(conn), state_->closing);
      permit = true;  // keep the slot and open a fresh connection in its place
    }
  }
  if (permit) {
    auto opened = co_await open_with_retry(options_.path, options_.busy_timeout, deadline);
    if (!opened) {
      WakeList woken;
      {
        std::lock_guard lock(state_->mu);
        state_->free_slot_locked(woken);
      }
      wake_all(woken);
      co_return fail(std::move(opened.error()));
    }
    conn = std::move(*opened);
  }

  auto waited = runtime::now() - start;
  if (waited > options_.slow_acquire_threshold)
    logger()->warn("Acquiring a database connection took {} ms",
                   std::chrono::duration_cast<std::chrono::milliseconds>(waited).count());
  co_return PooledConnection(std::move(self), std::move(conn));
}

namespace {
runtime::Task<void> rollback_then_release(std::shared_ptr<DbPool> pool, std::shared_ptr<PoolConnection> conn,
                                          void (*release)(DbPool&, std::unique_ptr<PoolConnection>, bool)) {
  auto work3 = [conn] { return detail::exec_plain(*conn->db, "ROLLBACK").has_value(); };
  bool ok = co_await detail::run_blocking(std::move(work3));
  if (!ok) logger()->warn("Closing a database connection whose open transaction could not be rolled back");
  auto owned = std::make_unique<PoolConnection>(std::move(*conn));
  release(*pool, std::move(owned), !ok);
}
}  // namespace

void DbPool::release(std::unique_ptr<PoolConnection> conn, bool discard) noexcept {
  if (!conn) return;
  try {
    if (!discard && conn->db && !sqlite3_get_autocommit(conn->db->getHandle())) {
      // Handed back inside a transaction: roll it back on the blocking pool before reuse.
      runtime::spawn(rollback_then_release(shared_from_this(), std::shared_ptr<PoolConnection>(std::move(conn)),
                                           [](DbPool& p, std::unique_ptr<PoolConnection> c, bool d) {
                                             p.release(std::move(c), d);
                                           }),
                     "db-rollback-returned-connection");
      return;
    }
    const auto now = runtime::now();
    if (!discard && now - conn->created >= options_.max_lifetime) discard = true;
    std::unique_ptr<PoolConnection> to_close;
    WakeList woken;
    {
      std::lock_guard lock(state_->mu);
      if (discard || !conn->db) {
        to_close = std::move(conn);
        state_->free_slot_locked(woken);
      } else if (state_->paused) {
        state_->idle.push_back(std::move(conn));  // the drain closes it
      } else if (!state_->waiters.empty()) {
        auto w = std::move(state_->waiters.front());
        state_->waiters.pop_front();
        w->conn = std::move(conn);
        woken.push_back(std::move(w->node));
      } else {
        conn->last_used = now;
        state_->idle.push_back(std::move(conn));
      }
    }
    wake_all(woken);
    close_async(std::move(to_close), state_->closing);
  } catch (const std::exception& e) {
    logger()->error("Failed to return a database connection to the pool: {}", e.what());
  }
}

namespace {
runtime::Task<void> reap_loop(std::weak_ptr<DbPool> weak, runtime::Duration interval,
                              void (*reap)(DbPool&)) {
  while (true) {
    co_await runtime::sleep_for(interval);
    auto pool = weak.lock();
    if (!pool) co_return;
    reap(*pool);
  }
}
}  // namespace

void DbPool::start_reaper() {
  auto shortest = std::min(options_.idle_timeout, options_.max_lifetime);
  auto interval = std::max<runtime::Duration>(std::chrono::duration_cast<runtime::Duration>(shortest / 4),
                                              std::chrono::milliseconds(10));
  runtime::spawn(reap_loop(weak_from_this(), interval,
                           [](DbPool& pool) {
                             const auto now = runtime::now();
                             std::vector<std::unique_ptr<PoolConnection>> expired;
                             WakeList woken;
                             {
                               std::lock_guard lock(pool.state_->mu);
                               if (pool.state_->paused) return;  // the drain closes them
                               auto& idle = pool.state_->idle;
                               for (auto it = idle.begin(); it != idle.end();) {
                                 if (now - (*it)->last_used >= pool.options_.idle_timeout ||
                                     now - (*it)->created >= pool.options_.max_lifetime) {
                                   expired.push_back(std::move(*it));
                                   it = idle.erase(it);
                                   pool.state_->free_slot_locked(woken);
                                 } else {
                                   ++it;
                                 }
                               }
                             }
                             wake_all(woken);
                             for (auto& c : expired) close_async(std::move(c), pool.state_->closing);
                           }),
                 "db-pool-reaper");
}

PoolDrain::~PoolDrain() {
  if (pool_) pool_->resume();
}

runtime::Task<Result<PoolDrain>> DbPool::drain(std::chrono::milliseconds limit) {
  {
    std::lock_guard lock(state_->mu);
    if (state_->paused) co_return fail(AppError::SqlError("the database pool is already being drained"));
    state_->paused = true;
  }
  PoolDrain hold(shared_from_this());  // resumes the pool on every way out
  const auto deadline = runtime::now() + std::chrono::duration_cast<runtime::Duration>(limit);
  while (true) {
    std::vector<std::unique_ptr<PoolConnection>> idle;
    std::size_t still_open = 0;
    {
      std::lock_guard lock(state_->mu);
      while (!state_->idle.empty()) {
        idle.push_back(std::move(state_->idle.front()));
        state_->idle.pop_front();
      }
      state_->open -= idle.size();
      still_open = state_->open;
    }
    if (!idle.empty()) {
      auto shared = std::make_shared<std::vector<std::unique_ptr<PoolConnection>>>(std::move(idle));
      auto work4 = [shared] { shared->clear(); };
      co_await detail::run_blocking(std::move(work4));
    }
    if (still_open == 0 && *state_->closing == 0) break;
    if (runtime::now() >= deadline)
      co_return fail(AppError::SqlError("timed out waiting for borrowed database connections to be returned"));
    co_await runtime::sleep_for(std::chrono::milliseconds(5));
  }
  logger()->info("Database pool drained: every connection is closed");
  co_return std::move(hold);
}

void DbPool::resume() noexcept {
  WakeList woken;
  {
    std::lock_guard lock(state_->mu);
    state_->paused = false;
    while (!state_->waiters.empty() && state_->open < options_.max_connections) {
      auto w = std::move(state_->waiters.front());
      state_->waiters.pop_front();
      ++state_->open;
      w->permit = true;
      woken.push_back(std::move(w->node));
    }
  }
  wake_all(woken);
}

PoolStats DbPool::stats() const {
  std::lock_guard lock(state_->mu);
  return PoolStats{state_->open, state_->idle.size(), state_->waiters.size()};
}

}  // namespace vantrel::db_utils
