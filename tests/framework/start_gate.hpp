#pragma once
// The framework tests' gate.

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace vantrel::framework {

// A gate the test opens; the start task says when it has reached it.
struct StartGate {
  std::mutex mutex;
  std::condition_variable changed;
  bool open = false, reached = false;
  void pass() {
    std::unique_lock lock(mutex);
    reached = true;
    changed.notify_all();
    changed.wait(lock, [&] { return open; });
  }
  void release() {
    std::lock_guard lock(mutex);
    open = true;
    changed.notify_all();
  }
  bool wait_reached() {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(10), [&] { return reached; });
  }
};

}  // namespace vantrel::framework
