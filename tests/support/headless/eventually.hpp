#pragma once
// Polls a condition until it holds; the wait is a guard against a hang, never the expected time.

#include <chrono>
#include <functional>
#include <thread>

#include "hang_guard.hpp"

namespace vantrel::test_support {

inline bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout = kHangGuard) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return condition();
}

}  // namespace vantrel::test_support
