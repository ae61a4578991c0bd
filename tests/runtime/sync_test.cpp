#include "runtime/sync.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <random>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "runtime/timeout.hpp"
#include "test_util.hpp"
#include "headless/hang_guard.hpp"

namespace vantrel::runtime {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::ScaledClock;

// Every timed wait gives up at its bound (not before), leaves no trace in the queue, and the
// primitive is fully usable afterwards.
TEST(Sync, TimedWaitsGiveUpAtTheirBound) {
  ScaledClock clock(0.02);  // 500 ms of runtime time pass in 10 ms
  block_on([]() -> Task<void> {
    const Duration bound = 500ms;

    AsyncMutex mutex;
    auto held = mutex.try_lock();
    CO_ASSERT_TRUE(held);
    auto start = now();
    auto mutex_attempt = co_await mutex.try_lock_for(bound);
    EXPECT_FALSE(mutex_attempt);
    EXPECT_GE(now() - start, bound);
    EXPECT_EQ(mutex.waiting(), 0u);
    held->release();
    EXPECT_TRUE(co_await mutex.try_lock_for(bound));

    AsyncRwLock rw;
    auto reader = rw.try_read();
    CO_ASSERT_TRUE(reader);
    start = now();
    EXPECT_FALSE(co_await rw.try_write_for(bound));
    EXPECT_GE(now() - start, bound);
    EXPECT_TRUE(co_await rw.try_read_for(bound));  // no writer left waiting in front
    auto writer = rw.try_write();
    EXPECT_FALSE(writer);
    reader->release();
    EXPECT_TRUE(rw.try_write());

    AsyncSemaphore sem(1);
    auto permit = sem.try_acquire();
    CO_ASSERT_TRUE(permit);
    start = now();
    EXPECT_FALSE(co_await sem.try_acquire_for(bound));
    EXPECT_GE(now() - start, bound);
    EXPECT_EQ(sem.waiting(), 0u);
    permit->release();
    EXPECT_EQ(sem.available(), 1u);

    // A zero bound is a plain try.
    auto again = mutex.try_lock();
    EXPECT_TRUE(again);
    EXPECT_FALSE(co_await mutex.try_lock_for(0ms));
  }());
}

// Waiters get the mutex in arrival order; one that times out in the middle of the queue leaves it
// without disturbing the others or losing the hand-over.
TEST(Sync, MutexServesWaitersInArrivalOrder) {
  block_on([]() -> Task<void> {
    AsyncMutex mutex;
    auto holder = co_await mutex.lock();
    std::mutex order_mutex;
    std::vector<int> order;
    std::atomic<int> finished{0};
    std::atomic<bool> timed_out{false};

    for (int id = 0; id < 6; ++id) {
      if (id == 3) {
        spawn([&]() -> Task<void> {
          auto g = co_await mutex.try_lock_for(20ms);
          timed_out = !g;
          ++finished;
        });
      } else {
        spawn([&, id]() -> Task<void> {
          auto g = co_await mutex.lock();
          {
            std::lock_guard lock(order_mutex);
            order.push_back(id);
          }
          co_await sleep_for(1ms);  // let the next waiter really wait for the hand-over
          ++finished;
        });
      }
      // The next waiter queues only after this one is in the queue.
      std::size_t expected = static_cast<std::size_t>(id) + 1;
      EXPECT_TRUE(co_await eventually([&] { return mutex.waiting() == expected; }));
    }
    // The timed waiter gives up while the mutex is still held.
    EXPECT_TRUE(co_await eventually([&] { return timed_out.load(); }));
    EXPECT_EQ(mutex.waiting(), 5u);

    holder.release();
    EXPECT_TRUE(co_await eventually([&] { return finished.load() == 6; }));
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 4, 5}));
    EXPECT_TRUE(mutex.try_lock());
  }());
}

// A waiter whose task is cancelled leaves the queue, and the waiters behind it move up: here a
// cancelled writer stops blocking the reader that queued after it.
TEST(Sync, CancelledWaiterLeavesTheQueue) {
  block_on([]() -> Task<void> {
    AsyncRwLock rw;
    auto first_reader = co_await rw.read();
    std::atomic<bool> second_reader_in{false};
    std::atomic<bool> writer_done{false};
    std::atomic<bool> writer_got_lock{false};

    spawn([&]() -> Task<void> {
      // with_timeout cancels the write wait when the bound passes.
      auto w = co_await with_timeout(30ms, rw.write());
      writer_got_lock = w.has_value();
      writer_done = true;
    });
    EXPECT_TRUE(co_await eventually([&] { return rw.waiting() == 1; }));
    spawn([&]() -> Task<void> {
      auto r = co_await rw.read();
      second_reader_in = true;
      co_await eventually([&] { return writer_done.load(); });
    });
    EXPECT_TRUE(co_await eventually([&] { return rw.waiting() == 2; }));
    EXPECT_FALSE(second_reader_in.load());  // queued behind the writer

    EXPECT_TRUE(co_await eventually([&] { return writer_done.load(); }));
    EXPECT_FALSE(writer_got_lock.load());
    EXPECT_TRUE(co_await eventually([&] { return second_reader_in.load(); }));
    EXPECT_EQ(rw.waiting(), 0u);

    first_reader.release();
    EXPECT_TRUE(co_await eventually([&] { return rw.try_write().has_value(); }));
  }());
}

TEST(Sync, ReadersShareWritersExcludeAndAreNotStarved) {
  block_on([]() -> Task<void> {
    AsyncRwLock rw;
    std::atomic<int> readers_inside{0};
    std::atomic<int> max_readers{0};
    std::atomic<bool> release_readers{false};
    std::atomic<int> readers_done{0};

    // Three readers hold the lock at the same time.
    for (int i = 0; i < 3; ++i) {
      spawn([&]() -> Task<void> {
        auto r = co_await rw.read();
        int now_inside = ++readers_inside;
        int prev = max_readers.load();
        while (prev < now_inside && !max_readers.compare_exchange_weak(prev, now_inside)) {
        }
        co_await eventually([&] { return release_readers.load(); });
        --readers_inside;
        ++readers_done;
      });
    }
    EXPECT_TRUE(co_await eventually([&] { return readers_inside.load() == 3; }));
    EXPECT_EQ(max_readers.load(), 3);

    // A writer waits while readers hold; a reader arriving after it queues behind it.
    EXPECT_FALSE(rw.try_write());
    std::atomic<bool> writer_inside{false};
    std::atomic<bool> overlap{false};
    std::atomic<bool> release_writer{false};
    spawn([&]() -> Task<void> {
      auto w = co_await rw.write();
      writer_inside = true;
      if (readers_inside.load() != 0) overlap = true;
      co_await eventually([&] { return release_writer.load(); });
      writer_inside = false;
    });
    EXPECT_TRUE(co_await eventually([&] { return rw.waiting() == 1; }));
    EXPECT_FALSE(rw.try_read());  // the waiting writer goes first
    std::atomic<bool> late_reader_in{false};
    spawn([&]() -> Task<void> {
      auto r = co_await rw.read();
      if (writer_inside.load()) overlap = true;
      late_reader_in = true;
    });
    EXPECT_TRUE(co_await eventually([&] { return rw.waiting() == 2; }));

    release_readers = true;
    EXPECT_TRUE(co_await eventually([&] { return writer_inside.load(); }));
    EXPECT_FALSE(late_reader_in.load());
    EXPECT_FALSE(rw.try_read());
    release_writer = true;
    EXPECT_TRUE(co_await eventually([&] { return late_reader_in.load(); }));
    EXPECT_FALSE(overlap.load());
  }());
}

TEST(Sync, SemaphorePermitsAreReturnedByTheirGuards) {
  block_on([]() -> Task<void> {
    AsyncSemaphore sem(2);
    auto a = co_await sem.acquire();
    auto b = co_await sem.acquire();
    EXPECT_EQ(sem.available(), 0u);
    EXPECT_FALSE(sem.try_acquire());

    // Moving a permit keeps exactly one permit taken.
    AsyncSemaphore::Permit moved = std::move(a);
    EXPECT_FALSE(a.owns());
    EXPECT_TRUE(moved.owns());
    EXPECT_EQ(sem.available(), 0u);

    // A waiting acquirer is served when a permit is dropped.
    std::atomic<bool> waiter_got{false};
    spawn([&]() -> Task<void> {
      auto p = co_await sem.acquire();
      waiter_got = true;
    });
    EXPECT_TRUE(co_await eventually([&] { return sem.waiting() == 1; }));
    { AsyncSemaphore::Permit dropped = std::move(moved); }
    EXPECT_TRUE(co_await eventually([&] { return waiter_got.load(); }));
    EXPECT_TRUE(co_await eventually([&] { return sem.available() == 1; }));

    b.release();
    b.release();  // a second release does nothing
    EXPECT_EQ(sem.available(), 2u);
  }());
}

// Many tasks on all runtime threads lock, time out and get cancelled at random: the mutex never
// has two owners, no wake-up is lost (the test would hang) and no ownership leaks.
TEST(Sync, ContendedMutexNeverLeaksOrDoubleGrants) {
  block_on([]() -> Task<void> {
    AsyncMutex mutex;
    std::atomic<int> inside{0};
    std::atomic<bool> double_grant{false};
    std::atomic<int> done{0};
    constexpr int kTasks = 64;
    constexpr int kRounds = 40;

    for (int t = 0; t < kTasks; ++t) {
      spawn([&, t]() -> Task<void> {
        std::minstd_rand rng(static_cast<unsigned>(t) + 1);
        for (int i = 0; i < kRounds; ++i) {
          std::optional<AsyncMutex::Guard> guard;
          switch (rng() % 3) {
            case 0: guard = co_await mutex.lock(); break;
            case 1: guard = co_await mutex.try_lock_for(std::chrono::microseconds(rng() % 200)); break;
            case 2: guard = co_await with_timeout(std::chrono::microseconds(rng() % 200), mutex.lock()); break;
          }
          if (guard) {
            if (++inside != 1) double_grant = true;
            if (rng() % 2) co_await sleep_for(std::chrono::microseconds(rng() % 50));
            --inside;
          }
        }
        ++done;
      });
    }
    EXPECT_TRUE(co_await eventually([&] { return done.load() == kTasks; }, test_support::kHangGuard));
    EXPECT_FALSE(double_grant.load());
    EXPECT_EQ(mutex.waiting(), 0u);
    EXPECT_TRUE(mutex.try_lock());
  }());
}

// Places are served in the order they were taken, not in the order their tasks come to wait; a
// place given up unused leaves the queue or hands the mutex on, and a cancelled wait leaves no trace.
TEST(Sync, MutexPlacesKeepTheOrderTheyWereTakenIn) {
  block_on([]() -> Task<void> {
    AsyncMutex mutex;
    auto holder = mutex.try_lock();
    CO_ASSERT_TRUE(holder);
    std::vector<AsyncMutex::Place> places;
    for (int i = 0; i < 3; ++i) places.push_back(mutex.reserve());
    auto behind = std::make_shared<std::atomic<bool>>(false);
    spawn([&mutex, behind]() -> Task<void> {  // a plain waiter after the places
      auto g = co_await mutex.lock();
      *behind = true;
    });
    std::mutex order_mutex;
    std::vector<int> order;
    std::atomic<int> finished{0};
    for (int id = 2; id >= 0; --id) {  // the last place's task waits first
      auto place = std::make_shared<AsyncMutex::Place>(std::move(places[static_cast<std::size_t>(id)]));
      spawn([&, id, place]() -> Task<void> {
        auto g = co_await std::move(*place).lock();
        {
          std::lock_guard lock(order_mutex);
          order.push_back(id);
        }
        co_await sleep_for(1ms);
        ++finished;
      });
    }
    holder->release();
    EXPECT_TRUE(co_await eventually([&] { return finished.load() == 3 && behind->load(); }));
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));

    // A place whose turn has come holds the mutex until it is used or given up.
    {
      auto place = mutex.reserve();
      EXPECT_FALSE(mutex.try_lock());
    }
    EXPECT_TRUE(mutex.try_lock());

    // A place given up before its turn leaves the queue: the one behind it is next.
    auto held = mutex.try_lock();
    CO_ASSERT_TRUE(held);
    auto first = mutex.reserve();
    auto second = mutex.reserve();
    EXPECT_EQ(mutex.waiting(), 2u);
    first = AsyncMutex::Place();
    EXPECT_EQ(mutex.waiting(), 1u);
    held->release();
    auto second_guard = co_await std::move(second).lock();
    EXPECT_TRUE(second_guard.owns());
    EXPECT_FALSE(second);

    // A wait on a place that is cancelled takes the place out of the queue.
    auto late = mutex.reserve();
    auto attempt = co_await with_timeout(20ms, std::move(late).lock());
    EXPECT_FALSE(attempt);
    EXPECT_EQ(mutex.waiting(), 0u);
    second_guard.release();
    EXPECT_TRUE(mutex.try_lock());
    EXPECT_THROW((void)AsyncMutex::Place().lock(), std::logic_error);
  }());
}

TEST(Sync, DestroyingALockEndsItsWaitsAsCancelled) {
  block_on([]() -> Task<void> {
    auto mutex = std::make_unique<AsyncMutex>();
    auto held = mutex->try_lock();
    std::atomic<bool> cancelled{false};
    spawn([&]() -> Task<void> {
      try {
        auto g = co_await mutex->lock();
      } catch (const boost::system::system_error& e) {
        cancelled = e.code() == boost::asio::error::operation_aborted;
      }
    });
    EXPECT_TRUE(co_await eventually([&] { return mutex->waiting() == 1; }));
    auto* raw = mutex.release();
    delete raw;
    EXPECT_TRUE(co_await eventually([&] { return cancelled.load(); }));
    held.reset();  // releasing after the lock is gone is harmless
  }());
}

}  // namespace
}  // namespace vantrel::runtime
