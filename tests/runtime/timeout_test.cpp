#include "runtime/timeout.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>

#include <thread>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "runtime/interval.hpp"
#include "test_util.hpp"

namespace vantrel::runtime {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::eventually_blocking;
using testing::real_now;
using testing::ScaledClock;

// Sets a flag when the coroutine frame that holds it goes away.
struct EndMarker {
  std::atomic<bool>* ended;
  ~EndMarker() { ended->store(true); }
};

TEST(WithTimeout, CancelsTheOperationWhenTheBoundPasses) {
  ScaledClock clock(0.01);
  block_on([]() -> Task<void> {
    std::atomic<bool> ended{false};
    std::atomic<bool> saw_cancel{false};
    auto sleeper = [&]() -> Task<int> {
      EndMarker marker{&ended};
      try {
        co_await sleep_for(1h);
      } catch (const boost::system::system_error& e) {
        saw_cancel = e.code() == boost::asio::error::operation_aborted;
        throw;
      }
      co_return 1;
    };
    auto real_start = real_now();
    auto result = co_await with_timeout(2s, sleeper());
    EXPECT_FALSE(result);
    // The operation was cancelled and had ended before with_timeout returned.
    EXPECT_TRUE(saw_cancel.load());
    EXPECT_TRUE(ended.load());
    EXPECT_LT(real_now() - real_start, 5s);  // an hour of runtime time is 36 s real at this scale

    // The void form reports whether the operation finished in time.
    EXPECT_FALSE(co_await with_timeout(1s, sleep_for(1h)));
    EXPECT_TRUE(co_await with_timeout(1h, sleep_for(1ms)));
  }());
}

TEST(WithTimeout, ReturnsTheValueOfAnOperationThatFinishesInTime) {
  block_on([]() -> Task<void> {
    auto quick = []() -> Task<std::string> {
      co_await sleep_for(1ms);
      co_return "done";
    };
    auto result = co_await with_timeout(10s, quick());
    EXPECT_EQ(result, std::optional<std::string>("done"));
  }());
}

// An operation that fails early fails with_timeout at once, not after the bound.
TEST(WithTimeout, PropagatesAnEarlyFailureWithoutWaitingForTheBound) {
  block_on([]() -> Task<void> {
    auto failing = []() -> Task<int> {
      co_await sleep_for(1ms);
      throw std::runtime_error("broken");
    };
    auto start = real_now();
    bool thrown = false;
    try {
      co_await with_timeout(1h, failing());
    } catch (const std::runtime_error& e) {
      thrown = std::string(e.what()) == "broken";
    }
    EXPECT_TRUE(thrown);
    EXPECT_LT(real_now() - start, 5s);
  }());
}

// Cancelling the task that awaits with_timeout cancels the operation inside too.
TEST(WithTimeout, NestedBoundsCancelInward) {
  block_on([]() -> Task<void> {
    std::atomic<bool> inner_ended{false};
    auto inner = [&]() -> Task<void> {
      EndMarker marker{&inner_ended};
      co_await with_timeout(1h, sleep_for(1h));
    };
    auto start = real_now();
    EXPECT_FALSE(co_await with_timeout(20ms, inner()));
    EXPECT_TRUE(inner_ended.load());
    EXPECT_LT(real_now() - start, 5s);
  }());
}

// The blocking function keeps running on the blocking pool, but the task that awaited it with a
// bound goes on at the bound; the function's result is dropped safely when it ends.
TEST(WithTimeout, BlockingCallThatTimesOutDoesNotBlockItsCaller) {
  auto gate = std::make_shared<std::promise<void>>();
  auto opened = gate->get_future().share();
  auto finished = std::make_shared<std::atomic<bool>>(false);

  auto start = real_now();
  auto result = block_on([opened, finished]() -> Task<std::optional<std::string>> {
    auto stuck = [opened, finished] {
      opened.wait();  // a stuck file system, say
      finished->store(true);
      return std::string(1 << 20, 'x');
    };
    co_return co_await with_timeout(50ms, blocking(std::move(stuck)));
  }());
  EXPECT_FALSE(result);
  EXPECT_LT(real_now() - start, 5s);
  EXPECT_FALSE(finished->load());

  gate->set_value();
  EXPECT_TRUE(eventually_blocking([&] { return finished->load(); }));

  // A blocking call that ends in time still gives its value.
  auto value = block_on([]() -> Task<std::optional<int>> { co_return co_await with_timeout(10s, blocking([] { return 7; })); }());
  EXPECT_EQ(value, std::optional<int>(7));
}

TEST(Interval, TicksOnTheScaledClockWithoutOverlapAndStopsWhenCancelled) {
  ScaledClock clock(0.001);  // a 100 ms period passes in 0.1 ms
  std::atomic<int> ticks{0};
  std::atomic<int> running{0};
  std::atomic<bool> overlap{false};

  auto handle = spawn_interval("test interval", 50ms, 100ms, [&]() -> Task<void> {
    if (++running != 1) overlap = true;
    int n = ++ticks;
    co_await sleep_for(250ms);  // longer than the period
    --running;
    if (n == 2) throw std::runtime_error("one tick fails");  // the schedule goes on
  });
  EXPECT_TRUE(eventually_blocking([&] { return ticks.load() >= 5; }));
  EXPECT_FALSE(overlap.load());

  handle.cancel();
  EXPECT_TRUE(handle.cancelled());
  EXPECT_TRUE(eventually_blocking([&] { return handle.finished(); }));
  int after_cancel = ticks.load();
  std::this_thread::sleep_for(20ms);  // 20 s of runtime time
  EXPECT_EQ(ticks.load(), after_cancel);
}

TEST(Interval, FirstTickWaitsForTheFirstDelay) {
  ScaledClock clock(0.01);
  std::atomic<TimePoint::rep> first_tick{0};
  auto start = now();
  auto handle = spawn_interval("delayed", 1s, 1h, [&]() -> Task<void> {
    first_tick = now().time_since_epoch().count();
    co_return;
  });
  EXPECT_TRUE(eventually_blocking([&] { return first_tick.load() != 0; }));
  EXPECT_GE(TimePoint(Duration(first_tick.load())) - start, 1s);
  handle.cancel();
  EXPECT_TRUE(eventually_blocking([&] { return handle.finished(); }));
}

}  // namespace
}  // namespace vantrel::runtime
