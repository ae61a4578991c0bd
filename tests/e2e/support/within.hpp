#pragma once
// The one bounded wait of the end-to-end support: runs `probe` every `period` until it returns
// true (true) or the time is up (false).

#include <chrono>
#include <thread>

namespace vantrel::e2e {

template <class Probe>
bool within(std::chrono::milliseconds timeout, Probe probe,
            std::chrono::milliseconds period = std::chrono::milliseconds(100)) {
  auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (probe()) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(period);
  }
}

}  // namespace vantrel::e2e
