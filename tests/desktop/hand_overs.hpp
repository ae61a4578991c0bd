#pragma once
// What the tries of later starts to hand over came to, while it lives; a test waits on them.

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <vector>

#include "headless/hang_guard.hpp"
#include "plugins/single_instance.hpp"

namespace vantrel::plugins {

class HandOvers {
 public:
  using HandOver = SingleInstance::HandOver;
  HandOvers() {
    SingleInstance::set_hand_over_hook([this](HandOver outcome) {
      std::lock_guard lock(m_);
      seen_.push_back(outcome);
      changed_.notify_all();
    });
  }
  HandOvers(const HandOvers&) = delete;
  HandOvers& operator=(const HandOvers&) = delete;
  ~HandOvers() { SingleInstance::set_hand_over_hook({}); }
  // Waits until `outcome` has come `times` times (false only after a hang).
  bool wait_for(HandOver outcome, int times) {
    std::unique_lock lock(m_);
    return changed_.wait_for(lock, test_support::kHangGuard,
                             [&] { return std::count(seen_.begin(), seen_.end(), outcome) >= times; });
  }
  // The first try's outcome, once there is one.
  std::optional<HandOver> first() {
    std::unique_lock lock(m_);
    if (!changed_.wait_for(lock, test_support::kHangGuard, [&] { return !seen_.empty(); })) return std::nullopt;
    return seen_.front();
  }

 private:
  std::mutex m_;
  std::condition_variable changed_;
  std::vector<HandOver> seen_;
};

}  // namespace vantrel::plugins
