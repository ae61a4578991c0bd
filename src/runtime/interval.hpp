#pragma once
// Periodic work on the runtime's scaled clock.
//
// spawn_interval runs tick() first after first_delay, then every period. Ticks never overlap: the
// next one starts only after the previous one has ended. A tick that overruns its period delays
// the next one; ticks missed meanwhile are skipped, not made up in a burst, and the schedule stays
// on its original grid (first_delay + k * period). An exception escaping a tick is logged under
// the interval's name and the schedule goes on.
//
// The handle is a shared reference to the schedule: dropping it leaves the schedule running;
// cancel() stops it (a tick in progress is cancelled at its next suspension point). A default
// constructed handle refers to nothing.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "runtime/runtime.hpp"
#include "runtime/task.hpp"

namespace vantrel::runtime {

namespace detail {
struct IntervalState;
}

class IntervalHandle {
 public:
  IntervalHandle() = default;
  explicit IntervalHandle(std::shared_ptr<detail::IntervalState> state) : state_(std::move(state)) {}

  // Stops the schedule; thread-safe and idempotent.
  void cancel() const;
  // True once cancel() was called (on any copy of the handle).
  bool cancelled() const;
  // True once the schedule's task has ended (after cancel(), or at runtime shutdown).
  bool finished() const;

 private:
  std::shared_ptr<detail::IntervalState> state_;
};

// A period below one millisecond is taken as one millisecond.
IntervalHandle spawn_interval(std::string name, Duration first_delay, Duration period,
                              std::function<Task<void>()> tick);

// A schedule still on: spawned, not cancelled, not ended. `serial` counts the spawns of the
// process from 1, so a caller that noted the last serial can tell the schedules started since.
struct ScheduledInterval {
  std::uint64_t serial = 0;
  std::string name;
  IntervalHandle handle;
};
// The schedules still on, oldest first (the test programs' check that a test stopped what it started).
std::vector<ScheduledInterval> scheduled_intervals();
// The serial of the latest spawn (0 before the first).
std::uint64_t last_interval_serial();

}  // namespace vantrel::runtime
