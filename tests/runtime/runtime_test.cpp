#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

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

// The process's threads of a name (from /proc/self/task/*/comm).
int threads_named(const std::string& name) {
  int count = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == name) ++count;
  }
  return count;
}

// The pool for blocking work starts a thread for each job that finds none idle (so jobs that wait
// for each other all run), and its idle threads end until one is left.
TEST(Runtime, TheBlockingPoolGrowsWithItsWorkAndShrinksWhenIdle) {
  constexpr int kJobs = 4;
  struct Meeting {
    std::mutex mutex;
    std::condition_variable cv;
    int arrived = 0;
    int threads_when_met = 0;
  };
  ScaledClock fast(0.001);  // 10 s of idle time last 10 ms
  auto meeting = std::make_shared<Meeting>();
  // Each job waits until all of them run at once (a generous deadline only guards against a hang).
  auto all_met = block_on([meeting]() -> Task<int> {
    std::vector<std::shared_ptr<std::promise<bool>>> done;
    for (int i = 0; i < kJobs; ++i) {
      auto promise = std::make_shared<std::promise<bool>>();
      done.push_back(promise);
      detail::post_blocking([meeting, promise] {
        std::unique_lock lock(meeting->mutex);
        if (++meeting->arrived == kJobs) meeting->threads_when_met = threads_named("vantrel-block");
        meeting->cv.notify_all();
        promise->set_value(meeting->cv.wait_for(lock, 60s, [&] { return meeting->arrived == kJobs; }));
      });
    }
    int met = 0;
    for (auto& promise : done) {
      auto work = [promise] { return promise->get_future().get(); };
      met += co_await blocking(std::move(work)) ? 1 : 0;
    }
    co_return met;
  }());
  EXPECT_EQ(all_met, kJobs);
  EXPECT_GE(meeting->threads_when_met, kJobs);

  // Idle threads end; one stays.
  const auto deadline = real_now() + 60s;
  while (threads_named("vantrel-block") > 1 && real_now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(threads_named("vantrel-block"), 1);
  // The one left still serves.
  EXPECT_EQ(block_on([]() -> Task<int> { co_return co_await blocking([] { return 7; }); }()), 7);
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
