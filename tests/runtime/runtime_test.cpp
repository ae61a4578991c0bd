#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <thread>

#include "runtime/runtime.hpp"
#include "test_util.hpp"

namespace vantrel::runtime {
namespace {

using namespace std::chrono_literals;
using testing::real_now;
using testing::ScaledClock;

TEST(Runtime, BlockingWorkRunsOffTheRuntimeAndReturnsItsValue) {
  auto result = block_on([]() -> Task<std::pair<int, bool>> {
    bool caller_on_runtime = on_runtime_thread();
    int value = co_await blocking([] { return on_runtime_thread() ? -1 : 42; });
    co_return std::pair{value, caller_on_runtime};
  }());
  EXPECT_EQ(result.first, 42);
  EXPECT_TRUE(result.second);
}

TEST(Runtime, BlockingAcceptsMoveOnlyWork) {
  auto value = block_on([]() -> Task<int> {
    auto owned = std::make_unique<int>(5);
    auto work = [owned = std::move(owned)] { return *owned + 1; };
    co_return co_await blocking(std::move(work));
  }());
  EXPECT_EQ(value, 6);
}

TEST(Runtime, BlockOnPropagatesExceptions) {
  EXPECT_THROW(block_on([]() -> Task<void> {
                 co_await blocking([] { throw std::runtime_error("boom"); });
               }()),
               std::runtime_error);
}

TEST(Runtime, BlockOnFromARuntimeThreadIsRefusedInsteadOfDeadlocking) {
  bool refused = block_on([]() -> Task<bool> {
    try {
      block_on([]() -> Task<void> { co_return; }());
    } catch (const std::logic_error&) {
      co_return true;
    }
    co_return false;
  }());
  EXPECT_TRUE(refused);
}

TEST(Clock, ScaledTimersRunFastAndNowFollowsTheScale) {
  ScaledClock clock(0.001);
  auto scaled_start = now();
  auto real_start = real_now();
  block_on(sleep_for(2s));  // 2 ms of real time
  EXPECT_GE(now() - scaled_start, 2s);
  EXPECT_LT(real_now() - real_start, 1s);
  EXPECT_EQ(scaled(2s), 2ms);
}

TEST(Clock, NowNeverGoesBackWhenTheScaleChanges) {
  set_time_scale(0.001);
  std::this_thread::sleep_for(5ms);  // 5 s of scaled time
  auto fast = now();
  set_time_scale(1.0);
  auto after = now();
  EXPECT_GE(after, fast);
  set_time_scale(-3);  // not a valid factor: back to 1
  EXPECT_EQ(time_scale(), 1.0);
  EXPECT_GE(now(), after);
}

TEST(Clock, SystemNowCanBeFixedForTests) {
  auto fixed = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
  set_system_now_override(fixed);
  EXPECT_EQ(system_now(), fixed);
  set_system_now_override(std::nullopt);
  auto real = std::chrono::system_clock::now();
  EXPECT_LT(std::chrono::abs(system_now() - real), 5s);
}

}  // namespace
}  // namespace vantrel::runtime
