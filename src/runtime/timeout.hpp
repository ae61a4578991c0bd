#pragma once
// Bounded waits: run an operation against a timer on the runtime's scaled clock and cancel the
// loser.
//
// When the timer wins, the operation is cancelled (Asio per-operation cancellation, as
// sleep_for, the locks, runtime::blocking, child-process waits and the HTTP clients honour it)
// and with_timeout returns only after it has ended, so a time-out really frees what the operation
// held. An operation that ignores cancellation delays the return until it ends by itself.
//
// - An exception of the operation (before the bound) propagates to the caller; so does the
//   cancellation of the awaiting task itself (operation_aborted).
// - If the operation completed after all while being cancelled, its result is returned rather than
//   dropped.

#include <optional>
#include <type_traits>
#include <utility>

#include "runtime/runtime.hpp"
#include "runtime/task.hpp"

namespace vantrel::runtime {

namespace detail {
// Races op against a timer of d; true when op ended first. Rethrows op's exception when op ended
// first with one, and the cancellation of the awaiting task.
Task<bool> race_timeout(Duration d, Task<void> op);

template <typename T>
Task<void> store_result(Task<T> op, std::optional<T>& out) {
  out.emplace(co_await std::move(op));
}
inline Task<void> mark_done(Task<void> op, bool& done) {
  co_await std::move(op);
  done = true;
}
}  // namespace detail

// The operation's value, or std::nullopt when d passed first.
template <typename T>
  requires(!std::is_void_v<T>)
Task<std::optional<T>> with_timeout(Duration d, Task<T> op) {
  std::optional<T> out;
  auto guarded = detail::store_result(std::move(op), out);
  co_await detail::race_timeout(d, std::move(guarded));
  co_return out;
}

// True when the operation finished within d.
inline Task<bool> with_timeout(Duration d, Task<void> op) {
  bool done = false;
  auto guarded = detail::mark_done(std::move(op), done);
  co_await detail::race_timeout(d, std::move(guarded));
  co_return done;
}

}  // namespace vantrel::runtime
