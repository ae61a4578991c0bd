#pragma once
// The moment the program's end begins: the close-time shutdown or the tray's Quit as their
// clean-up begins, else the framework at every end of the event loop (an exit or restart asked,
// the last window gone, a failed start, the loop's return; framework/builder.hpp), whichever comes
// first. What must stop at that moment (the single-instance listener, which then takes no further
// start's hand-over) registers an action; the first begin() runs the actions in order, on its
// caller's thread. Registered in the state store by the entry point; a program without it (a test
// host) has nothing to tell.

#include <functional>
#include <mutex>
#include <utility>
#include <vector>

namespace vantrel::app_state {

class ProgramEnding {
 public:
  // Runs `action` at the beginning of the end (at once when that has begun already).
  void on_begin(std::function<void()> action) {
    std::unique_lock guard(mutex_);
    if (!begun_) {
      actions_.push_back(std::move(action));
      return;
    }
    guard.unlock();
    action();
  }
  // The first call runs the actions and returns true; later ones do nothing.
  bool begin() {
    std::vector<std::function<void()>> actions;
    {
      std::lock_guard guard(mutex_);
      if (begun_) return false;
      begun_ = true;
      actions.swap(actions_);
    }
    for (auto& action : actions) action();
    return true;
  }

 private:
  std::mutex mutex_;
  bool begun_ = false;
  std::vector<std::function<void()>> actions_;
};

}  // namespace vantrel::app_state
