/*
 * Runs a callback repeatedly as a coroutine and lets other threads stop or list such schedules.
 * spawn_interval creates the shared state, records it in a process-wide registry and starts
 * run_schedule on a strand. Cancelling sets an atomic flag, which the loop checks, and emits a
 * signal on the strand, which interrupts a wait. The registry holds weak references, so it does
 * not keep a schedule's state alive.
 */
#include "runtime/interval.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>

#include "runtime/log.hpp"

namespace asio = boost::asio;

namespace vantrel::runtime {
namespace detail {

struct IntervalState {
  explicit IntervalState(asio::any_io_executor ex) : strand(asio::make_strand(std::move(ex))) {}

  asio::strand<asio::any_io_executor> strand;
  // Touched only on the strand.
  asio::cancellation_signal signal;
  // A plain bool is enough for strand code; finished carries the same fact to other threads.
  bool done = false;

  std::atomic<bool> cancel_requested{false};
  std::atomic<bool> finished{false};
};

}  // namespace detail

namespace {

const log::Logger* logger() { return log::get("app::runtime::interval"); }

// Every spawned schedule, by serial, for scheduled_intervals(): ended or dropped ones are pruned
// at the next spawn or query, so the list stays as long as the schedules that are on.
struct Registered {
  std::uint64_t serial;
  std::string name;
  std::weak_ptr<detail::IntervalState> state;
};
struct Registry {
  std::mutex mutex;
  std::uint64_t last_serial = 0;
  std::vector<Registered> entries;

  // The caller must hold the mutex.
  void prune_locked() {
    std::erase_if(entries, [](const Registered& r) {
      auto s = r.state.lock();
      return !s || s->finished.load() || s->cancel_requested.load();
    });
  }
};
Registry& registry() {
  static Registry* r = new Registry;  // outlives the statics whose schedules end at exit
  return *r;
}

// The pointer must not be null, since rethrowing a null exception_ptr is undefined; the caller
// tests it first.
bool is_cancellation(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& ex) {
    return ex.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

Task<void> run_schedule(std::shared_ptr<detail::IntervalState> state, std::string name, Duration first_delay,
                        Duration period, std::function<Task<void>()> tick) {
  auto deadline = now() + first_delay;
  for (;;) {
    auto wait = deadline - now();
    if (wait > Duration::zero()) co_await sleep_for(wait);
    // A signal acts on a suspended operation, so the flag is tested too: a cancel that arrives at
    // another moment still prevents the next tick.
    if (state->cancel_requested.load()) co_return;
    std::exception_ptr failure;
    try {
      co_await tick();
    } catch (...) {
      failure = std::current_exception();
    }
    // Checked before the failure is logged, so a tick that was interrupted by cancel() is not
    // reported as an error.
    if (state->cancel_requested.load()) co_return;
    if (failure) {
      try {
        std::rethrow_exception(failure);
      } catch (const std::exception& e) {
        logger()->error("Interval {} tick failed: {}", name, e.what());
      } catch (...) {
        logger()->error("Interval {} tick failed with an unknown exception", name);
      }
    }
    // Next point of the grid that lies ahead; points passed during a long tick are skipped.
    auto current = now();
    deadline += period;
    // With a period of 100, a deadline of 100 and the time at 250, (250 - 100) / 100 + 1 = 2
    // periods are added, giving 300. A deadline equal to the current time also moves on by one
    // period.
    if (deadline <= current) deadline += period * ((current - deadline) / period + 1);
  }
}

}  // namespace

IntervalHandle spawn_interval(std::string name, Duration first_delay, Duration period,
                              std::function<Task<void>()> tick) {
  // The minimum also keeps the division in run_schedule from dividing by zero.
  period = std::max<Duration>(period, std::chrono::milliseconds(1));
  auto state = std::make_shared<detail::IntervalState>(executor());
  {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.prune_locked();
    // Registering before the start makes the schedule visible to scheduled_intervals() as soon as
    // this function returns. The serial is raised under the mutex, so entries stay in ascending
    // order.
    r.entries.push_back({++r.last_serial, name, state});
  }
  asio::dispatch(state->strand, [state, name = std::move(name), first_delay, period, tick = std::move(tick)]() mutable {
    asio::co_spawn(state->strand, run_schedule(state, name, first_delay, period, std::move(tick)),
                   asio::bind_cancellation_slot(state->signal.slot(), [state, name](std::exception_ptr e) {
                     // Runs when the coroutine has ended, for whatever reason. An aborted wait is
                     // the normal result of a cancel and is not logged.
                     state->done = true;
                     state->finished.store(true);
                     if (e && !is_cancellation(e)) {
                       try {
                         std::rethrow_exception(e);
                       } catch (const std::exception& ex) {
                         logger()->error("Interval {} ended with an exception: {}", name, ex.what());
                       } catch (...) {
                         logger()->error("Interval {} ended with an unknown exception", name);
                       }
                     }
                   }));
  });
  return IntervalHandle(std::move(state));
}

void IntervalHandle::cancel() const {
  // The exchange lets only the first call through, so the signal is emitted at most once per
  // schedule, whichever copy of the handle is used.
  if (!state_ || state_->cancel_requested.exchange(true)) return;
  asio::dispatch(state_->strand, [state = state_] {
    if (!state->done) state->signal.emit(asio::cancellation_type::terminal);
  });
}

std::vector<ScheduledInterval> scheduled_intervals() {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.prune_locked();
  std::vector<ScheduledInterval> on;
  on.reserve(r.entries.size());
  for (const auto& e : r.entries)
    if (auto s = e.state.lock()) on.push_back({e.serial, e.name, IntervalHandle(std::move(s))});
  // The handles returned hold strong references, so they stay usable after the registry drops its
  // entries.
  return on;
}

std::uint64_t last_interval_serial() {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  return r.last_serial;
}

bool IntervalHandle::cancelled() const { return state_ && state_->cancel_requested.load(); }
bool IntervalHandle::finished() const { return state_ && state_->finished.load(); }

}  // namespace vantrel::runtime
