#pragma once
// Helpers shared by the runtime tests.

#include <chrono>
#include <functional>
#include <thread>

#include "runtime/runtime.hpp"
#include "headless/hang_guard.hpp"
#include "headless/process_guards.hpp"

// ASSERT_TRUE for coroutine bodies (gtest's ASSERT_* use `return`, not allowed there).
#define CO_ASSERT_TRUE(cond)                       \
  if (!static_cast<bool>(cond)) {                  \
    ADD_FAILURE() << "Expected true: " << #cond;   \
    co_return;                                     \
  }

namespace vantrel::runtime::testing {

// Runs the runtime's timers `factor` times their nominal length for the scope's life.
using ScaledClock = vantrel::test_support::ScopedTimeScale;

// Real (unscaled) time, for bounds that must hold whatever the clock scale.
inline std::chrono::steady_clock::time_point real_now() { return std::chrono::steady_clock::now(); }

// Polls `cond` from a task about every real millisecond; false when `limit` (real time) passed first.
inline Task<bool> eventually(std::function<bool()> cond, std::chrono::milliseconds limit = test_support::kHangGuard) {
  auto end = real_now() + limit;
  while (!cond()) {
    if (real_now() > end) co_return false;
    co_await sleep_for(std::chrono::duration_cast<Duration>(std::chrono::milliseconds(1) / time_scale()));
  }
  co_return true;
}

// The same from a plain thread.
inline bool eventually_blocking(const std::function<bool()>& cond,
                                std::chrono::milliseconds limit = test_support::kHangGuard) {
  auto end = real_now() + limit;
  while (!cond()) {
    if (real_now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace vantrel::runtime::testing
