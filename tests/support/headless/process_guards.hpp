#pragma once
// Guards for what a test changes for the whole process: the runtime's time scale, its fixed wall
// clock, a periodic task it started, a hook it registered. Each restores in its destructor, so the
// change ends with the scope however the test ends (a failed ASSERT, a throw, a normal return) and
// never reaches the tests after it. Environment variables: ScopedEnv (scoped_env.hpp).

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <thread>
#include <utility>

#include "runtime/interval.hpp"
#include "runtime/runtime.hpp"

namespace vantrel::test_support {

// The runtime's timers run `factor` times as long for the scope; the factor in force before comes
// back afterwards. set() changes it within the scope (still restored at the end).
class ScopedTimeScale {
 public:
  explicit ScopedTimeScale(double factor) : before_(runtime::time_scale()) { runtime::set_time_scale(factor); }
  ~ScopedTimeScale() { runtime::set_time_scale(before_); }
  void set(double factor) const { runtime::set_time_scale(factor); }
  ScopedTimeScale(const ScopedTimeScale&) = delete;
  ScopedTimeScale& operator=(const ScopedTimeScale&) = delete;

 private:
  double before_;
};

// runtime::system_now() fixed for the scope (moved with set()); the real clock afterwards.
class ScopedSystemNow {
 public:
  explicit ScopedSystemNow(std::chrono::system_clock::time_point at) { set(at); }
  ~ScopedSystemNow() { runtime::set_system_now_override(std::nullopt); }
  void set(std::chrono::system_clock::time_point at) const { runtime::set_system_now_override(at); }
  ScopedSystemNow(const ScopedSystemNow&) = delete;
  ScopedSystemNow& operator=(const ScopedSystemNow&) = delete;
};

// A started periodic task, cancelled at the end of the scope and waited for until its schedule
// has ended, so no tick of it runs on into a later test (a later time scale, a removed folder).
// The wait is a deadline against a hang only. Declare it after what the ticks use (the host, the
// fake server): it is then stopped before they go.
class StartedLoop {
 public:
  explicit StartedLoop(runtime::IntervalHandle handle) : handle_(std::move(handle)) {}
  ~StartedLoop() { stop(); }
  StartedLoop(const StartedLoop&) = delete;
  StartedLoop& operator=(const StartedLoop&) = delete;

  // Cancels and waits; idempotent. True once the schedule has ended (or there is none).
  bool stop(std::chrono::seconds hang_guard = std::chrono::seconds(120)) const {
    handle_.cancel();
    if (!handle_.cancelled()) return true;  // an empty handle: nothing was started
    const auto deadline = std::chrono::steady_clock::now() + hang_guard;
    while (!handle_.finished() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return handle_.finished();
  }
  const runtime::IntervalHandle& handle() const { return handle_; }

 private:
  runtime::IntervalHandle handle_;
};

// Every periodic task started from construction on, stopped (cancelled and waited for) by stop()
// or at the end of the scope: for a test that runs the whole program in process, whose schedules
// (the session cache's flush, the configuration's sync) are meant to last as long as its process.
class SchedulesStartedHere {
 public:
  SchedulesStartedHere() : after_(runtime::last_interval_serial()) {}
  ~SchedulesStartedHere() { stop(); }
  SchedulesStartedHere(const SchedulesStartedHere&) = delete;
  SchedulesStartedHere& operator=(const SchedulesStartedHere&) = delete;

  // Idempotent; true once each of them has ended.
  bool stop(std::chrono::seconds hang_guard = std::chrono::seconds(120)) const {
    bool ended = true;
    for (auto& on : runtime::scheduled_intervals())
      if (on.serial > after_) ended = StartedLoop(std::move(on.handle)).stop(hang_guard) && ended;
    return ended;
  }

 private:
  std::uint64_t after_;
};

// Runs `undo` at the end of the scope: for a registered hook, `OnScopeExit reset([] { set_hook({}); })`.
class OnScopeExit {
 public:
  explicit OnScopeExit(std::function<void()> undo) : undo_(std::move(undo)) {}
  ~OnScopeExit() {
    if (undo_) undo_();
  }
  OnScopeExit(const OnScopeExit&) = delete;
  OnScopeExit& operator=(const OnScopeExit&) = delete;

 private:
  std::function<void()> undo_;
};

}  // namespace vantrel::test_support
