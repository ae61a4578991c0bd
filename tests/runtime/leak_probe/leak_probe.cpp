// The test program whose outcome leak_check_test.cpp judges: tests that leave the process's
// shared state changed (or not), run under the test programs' own main and its check.

#include <gtest/gtest.h>

#include <chrono>

#include "headless/process_guards.hpp"
#include "runtime/interval.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"

namespace vantrel::runtime {
namespace {

using namespace std::chrono_literals;

IntervalHandle start_ticker() {
  return spawn_interval("probe-ticker", Duration::zero(), 10ms, []() -> Task<void> { co_return; });
}

TEST(Leaks, TimeScale) { set_time_scale(4.0); }

TEST(Leaks, WallClock) { set_system_now_override(std::chrono::system_clock::now() - 48h); }

TEST(Leaks, PeriodicTask) { start_ticker(); }

TEST(Clean, StoppedPeriodicTask) { ::vantrel::test_support::StartedLoop loop(start_ticker()); }

TEST(Clean, CancelledPeriodicTask) { start_ticker().cancel(); }

TEST(Clean, RestoredTimeScale) { ::vantrel::test_support::ScopedTimeScale scale(4.0); }

// Run after a leaking test: what it left was undone before this one began.
TEST(Later, FindsNothingLeft) {
  EXPECT_EQ(time_scale(), 1.0);
  const auto off = system_now() - std::chrono::system_clock::now();
  EXPECT_LT(off, 1s);
  EXPECT_GT(off, -1s);
  for (const auto& on : scheduled_intervals()) EXPECT_NE(on.name, "probe-ticker");
}

}  // namespace
}  // namespace vantrel::runtime
