#pragma once
// A gate a test opens: whoever waits at it says so first, so the test knows the moment it holds.
// Opened at the latest when the gate goes, so a failed check never leaves a thread waiting.

#include <condition_variable>
#include <mutex>

#include "hang_guard.hpp"

namespace vantrel::test_support {

class Gate {
 public:
  Gate() = default;
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;
  ~Gate() { open(); }
  // Says it has been reached, then waits until the gate is open.
  void pass() {
    std::unique_lock lock(m_);
    reached_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
  }
  void open() {
    std::lock_guard lock(m_);
    open_ = true;
    changed_.notify_all();
  }
  // True once someone waits at the gate (false only after a hang).
  bool wait_reached() {
    std::unique_lock lock(m_);
    return changed_.wait_for(lock, kHangGuard, [&] { return reached_; });
  }

 private:
  std::mutex m_;
  std::condition_variable changed_;
  bool open_ = false, reached_ = false;
};

}  // namespace vantrel::test_support
