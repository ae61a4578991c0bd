#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include <sqlite3.h>

#include "db_test_support.hpp"
#include "headless/eventually.hpp"
#include "headless/process_guards.hpp"

namespace vantrel::db_utils::testing {
namespace {

using namespace std::chrono_literals;

using ScaledClock = vantrel::test_support::ScopedTimeScale;
using test_support::eventually;

class Pool : public ::testing::Test {
 protected:
  test_support::TempFolder dir;
  fs::path file = dir.path() / "pool.db";
};

TEST_F(Pool, EveryConnectionGetsItsSettings) {
  auto pool = open_pool(file);
  ASSERT_TRUE(pool);
  EXPECT_EQ(query_int(pool, "PRAGMA foreign_keys"), 1);
  EXPECT_EQ(query_text(pool, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(query_int(pool, "PRAGMA busy_timeout"), 5000);
  EXPECT_EQ(query_int(pool, "PRAGMA synchronous"), 1);  // NORMAL
}

TEST_F(Pool, OpeningAMissingFileFailsWithoutCreatingIt) {
  PoolOptions options;
  options.path = dir.path() / "absent.db";
  auto pool = run(DbPool::open(options));
  ASSERT_FALSE(pool.has_value());
  EXPECT_EQ(pool.error().kind(), ErrorKind::SqlError);
  EXPECT_FALSE(fs::exists(options.path));
}

TEST_F(Pool, NeverOpensMoreThanItsLimit) {
  PoolOptions options;
  options.max_connections = 3;
  auto pool = open_pool(file, options);
  std::vector<PooledConnection> held;
  for (int i = 0; i < 3; ++i) {
    auto c = run(pool->acquire());
    ASSERT_TRUE(c.has_value());
    held.push_back(std::move(*c));
  }
  EXPECT_EQ(pool->stats().open, 3u);

  std::atomic<bool> got{false};
  runtime::spawn([](DbPoolPtr p, std::atomic<bool>* flag) -> runtime::Task<void> {
    auto c = co_await p->acquire();
    if (c) flag->store(true);
  }(pool, &got));
  ASSERT_TRUE(eventually([&] { return pool->stats().waiting == 1; }));
  EXPECT_FALSE(got.load());
  EXPECT_EQ(pool->stats().open, 3u);

  held.pop_back();  // hands the connection straight to the waiter
  EXPECT_TRUE(eventually([&] { return got.load(); }));
  EXPECT_EQ(pool->stats().open, 3u);
}

TEST_F(Pool, WaitingAcquiresAreServedInArrivalOrder) {
  PoolOptions options;
  options.max_connections = 1;
  auto pool = open_pool(file, options);
  auto first = run(pool->acquire());
  ASSERT_TRUE(first.has_value());

  std::mutex mu;
  std::vector<int> order;
  std::atomic<int> done{0};
  for (int i = 0; i < 4; ++i) {
    runtime::spawn([](DbPoolPtr p, int id, std::mutex* m, std::vector<int>* out,
                      std::atomic<int>* finished) -> runtime::Task<void> {
      auto c = co_await p->acquire();
      if (c) {
        std::lock_guard lock(*m);
        out->push_back(id);
      }
      finished->fetch_add(1);
    }(pool, i, &mu, &order, &done));
    ASSERT_TRUE(eventually([&] { return pool->stats().waiting == static_cast<std::size_t>(i + 1); }));
  }
  first = fail(AppError::InternalError("released"));  // drops the held connection
  ASSERT_TRUE(eventually([&] { return done.load() == 4; }));
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
}

TEST_F(Pool, AcquireTimesOutAfterThirtySecondsOnTheScaledClock) {
  PoolOptions options;
  options.max_connections = 1;
  auto pool = open_pool(file, options);
  auto held = run(pool->acquire());
  ASSERT_TRUE(held.has_value());

  ScaledClock clock(0.001);  // 30 s pass in 30 ms
  auto started = runtime::now();
  auto second = run(pool->acquire());
  auto waited = runtime::now() - started;
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().kind(), ErrorKind::SqlError);
  EXPECT_EQ(second.error().message(), kPoolTimedOut);
  EXPECT_GE(waited, 29s);
  EXPECT_EQ(pool->stats().waiting, 0u);
}

// The connection is handed back the instant the waiter shows in the queue, on another thread than
// the waiter's, round after round. A hand-over lost between queueing and the start of the wait
// leaves the waiter asleep until its time-out, so every round must end long before it.
TEST_F(Pool, AHandOverAtTheMomentAWaiterIsQueuedIsNeverLost) {
  PoolOptions options;
  options.max_connections = 1;
  options.acquire_timeout = 10s;  // never reached by a wake that arrives
  auto pool = open_pool(file, options);
  ASSERT_TRUE(pool);

  constexpr int kRounds = 2000;
  int reached_time_out = 0;
  for (int round = 0; round < kRounds && reached_time_out == 0; ++round) {
    auto held = run(pool->acquire());
    ASSERT_TRUE(held.has_value()) << "round " << round;
    std::atomic<int> outcome{0};  // 0 waiting, 1 got a connection, 2 failed
    const auto asked = runtime::now();
    runtime::spawn([](DbPoolPtr p, std::atomic<int>* out) -> runtime::Task<void> {
      auto c = co_await p->acquire();
      out->store(c ? 1 : 2);
    }(pool, &outcome));
    while (pool->stats().waiting == 0 && outcome.load() == 0) std::this_thread::yield();
    held = fail(AppError::InternalError("handed over"));  // the release, right as the waiter queues
    while (outcome.load() == 0) std::this_thread::sleep_for(1ms);  // ends by itself at the time-out
    // A lost wake shows as a wait of the whole time-out (ended with the connection or without).
    if (outcome.load() == 2 || runtime::now() - asked >= options.acquire_timeout) ++reached_time_out;
  }
  EXPECT_EQ(reached_time_out, 0);
  EXPECT_EQ(pool->stats().waiting, 0u);
}

TEST_F(Pool, ConnectionReturnedInsideATransactionIsRolledBack) {
  PoolOptions options;
  options.max_connections = 1;
  auto pool = open_pool(file, options);
  exec(pool, "CREATE TABLE t (x INTEGER)");
  {
    auto c = run(pool->acquire());
    ASSERT_TRUE(c.has_value());
    SQLite::Database* db = &c->db();
    run(runtime::blocking([db] {
      db->exec("BEGIN IMMEDIATE");
      db->exec("INSERT INTO t VALUES (1)");
    }));
  }  // handed back with the transaction open
  EXPECT_EQ(query_int(pool, "SELECT count(*) FROM t"), 0);
  auto c = run(pool->acquire());
  ASSERT_TRUE(c.has_value());
  SQLite::Database* db = &c->db();
  EXPECT_TRUE(run(runtime::blocking([db] { return db->getHandle() != nullptr && sqlite3_get_autocommit(db->getHandle()) != 0; })));
}

TEST_F(Pool, IdleConnectionsAreClosedAfterTheIdleTimeout) {
  ScaledClock clock(0.001);
  PoolOptions options;
  options.max_connections = 2;
  auto pool = open_pool(file, options);
  EXPECT_EQ(pool->stats().open, 1u);
  EXPECT_TRUE(eventually([&] { return pool->stats().open == 0; }));  // 600 s idle = 0.6 s
  EXPECT_EQ(query_int(pool, "SELECT 7"), 7);                        // a new one opens on demand
}

TEST_F(Pool, WriteTransactionsTakeTheWriteLockUpFront) {
  // Two read-then-write transactions at once: with a deferred BEGIN the second writer fails at
  // once with "database is locked"; BEGIN IMMEDIATE makes it wait its turn.
  auto pool = open_pool(file);
  exec(pool, "CREATE TABLE counter (n INTEGER)");
  exec(pool, "INSERT INTO counter VALUES (0)");
  auto bump = [](DbPoolPtr p) -> runtime::Task<Status> {
    co_return co_await p->write_transaction([](SQLite::Database& db) -> Status {
      SQLite::Statement read(db, "SELECT n FROM counter");
      read.executeStep();
      int n = read.getColumn(0).getInt();
      read.reset();
      std::this_thread::sleep_for(50ms);
      SQLite::Statement write(db, "UPDATE counter SET n = ?");
      write.bind(1, n + 1);
      write.exec();
      return {};
    });
  };
  std::atomic<int> ok{0}, finished{0};
  for (int i = 0; i < 2; ++i)
    runtime::spawn([](DbPoolPtr p, decltype(bump) f, std::atomic<int>* good, std::atomic<int>* end) -> runtime::Task<void> {
      auto r = co_await f(p);
      if (r) good->fetch_add(1);
      end->fetch_add(1);
    }(pool, bump, &ok, &finished));
  ASSERT_TRUE(eventually([&] { return finished.load() == 2; }));
  EXPECT_EQ(ok.load(), 2);
  EXPECT_EQ(query_int(pool, "SELECT n FROM counter"), 2);
}

TEST_F(Pool, WriteTransactionRollsBackOnError) {
  auto pool = open_pool(file);
  exec(pool, "CREATE TABLE t (x INTEGER)");
  auto r = run(pool->write_transaction([](SQLite::Database& db) -> Status {
    db.exec("INSERT INTO t VALUES (1)");
    return fail(AppError::ValidationError("stop"));
  }));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "stop");
  auto thrown = run(pool->write_transaction([](SQLite::Database& db) -> Status {
    db.exec("INSERT INTO t VALUES (2)");
    db.exec("INSERT INTO nowhere VALUES (1)");
    return {};
  }));
  ASSERT_FALSE(thrown.has_value());
  EXPECT_EQ(thrown.error().kind(), ErrorKind::SqlError);
  EXPECT_EQ(query_int(pool, "SELECT count(*) FROM t"), 0);
}

}  // namespace
}  // namespace vantrel::db_utils::testing
