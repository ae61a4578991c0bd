#pragma once
// One answer handed from work on another thread to a caller that waits for it at most a bound.
//
// The caller makes a Rendezvous, hands a copy to the thread that does the work and waits: a
// thread blocks in `wait_until`/`wait_for`, a task suspends in `wait_within` (the runtime's scaled
// clock). The work's side calls `run` (or `answer` with a value it has). Whichever of the two
// comes first under the rendezvous's lock decides, so the answer is never lost and never given
// twice:
//
// - The work answers before the caller gives up: the wait returns the value. Also when the
//   caller's bound passes while the answer is being handed over (the wait then takes it).
// - The caller gives up first (its bound passed, or its task was cancelled): the wait returns
//   std::nullopt, `on_give_up` runs at that moment (the caller's thread, under the lock: short,
//   never waiting), and the value the work ends with goes to `late` on the work's thread (an
//   undo, a late announcement, a close of what nobody took), or is dropped when there is none.
//   Work that is not worth starting for a caller who has gone checks `abandoned()` first.
//
// What the work and `late` hold goes before the caller hears the answer, so nothing of theirs
// (an application, say) ends on the caller's side or outlives the call on the work's thread.
// `run` turns an exception of the work into the answer `on_exception(what)`.
//
// One caller waits once. A rendezvous whose work never answers ends its wait at the bound. The
// rendezvous logs nothing and touches no static: a worker left behind at its bound may end while
// the program's statics are destroyed.

#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "runtime/wait_queue.hpp"

namespace vantrel::runtime {

template <typename T>
class Rendezvous {
 public:
  // `late` hears what work whose caller has gone ends with; `on_give_up` runs when the caller
  // gives up, before `late` can run.
  explicit Rendezvous(std::function<void(T)> late = {}, std::function<void()> on_give_up = {})
      : state_(std::make_shared<State>()) {
    state_->late = std::move(late);
    state_->on_give_up = std::move(on_give_up);
  }

  // ---- the work's side (any thread) ----

  // True once the caller has given up without the answer.
  bool abandoned() const {
    std::lock_guard lock(state_->mutex);
    return state_->gave_up;
  }

  // Runs the work and answers with its value, or with on_exception(what) when it throws. The work
  // is destroyed before the answer is given.
  template <typename F, typename E>
  void run(F work, E on_exception) {
    std::optional<T> value;
    try {
      F owned = std::move(work);
      value.emplace(owned());
    } catch (const std::exception& e) {
      value.emplace(on_exception(std::string_view(e.what())));
    } catch (...) {
      value.emplace(on_exception(std::string_view("unknown exception")));
    }
    answer(std::move(*value));
  }

  // To the caller while it waits, else to `late`. The first answer counts; later ones are dropped.
  void answer(T value) {
    std::function<void(T)> late;
    bool gave_up = false;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->claimed) return;
      state_->claimed = true;  // from here the caller can no longer give up: the value is its
      gave_up = state_->gave_up;
      late = std::move(state_->late);
      state_->late = nullptr;
      state_->on_give_up = nullptr;
    }
    if (gave_up) {
      if (late) late(std::move(value));
      return;
    }
    late = nullptr;  // what it holds goes before the caller hears
    detail::WaitNodePtr waiter;
    {
      std::lock_guard lock(state_->mutex);
      state_->value.emplace(std::move(value));
      waiter = std::move(state_->waiter);
    }
    state_->arrived.notify_all();
    if (waiter) detail::wake(waiter);
  }

  // ---- the caller's side ----

  // Waits on this thread until `deadline` (the steady clock); the value, or std::nullopt once
  // given up.
  std::optional<T> wait_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(state_->mutex);
    if (!state_->arrived.wait_until(lock, deadline, [&] { return state_->value.has_value(); })) {
      if (!state_->claimed) {
        give_up_locked(*state_);
        return std::nullopt;
      }
      state_->waits_for_hand_over = true;
      state_->arrived.wait(lock, [&] { return state_->value.has_value(); });
    }
    return take_locked(*state_);
  }
  std::optional<T> wait_for(Duration bound) { return wait_until(std::chrono::steady_clock::now() + bound); }

  // Suspends the task at most `bound` (the runtime's scaled clock). The cancellation of the task
  // gives up too, and is rethrown.
  Task<std::optional<T>> wait_within(Duration bound) const { return wait_task(state_, bound); }

  // True once the caller's bound passed while an answer was being handed over, so that it waits
  // for that answer (tests).
  bool waited_for_hand_over() const {
    std::lock_guard lock(state_->mutex);
    return state_->waits_for_hand_over;
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable arrived;
    std::optional<T> value;
    bool claimed = false;  // an answer is being, or has been, handed over
    bool gave_up = false;
    bool waits_for_hand_over = false;
    detail::WaitNodePtr waiter;
    std::function<void(T)> late;
    std::function<void()> on_give_up;
  };

  static void give_up_locked(State& state) {
    state.gave_up = true;
    auto gone = std::move(state.on_give_up);
    state.on_give_up = nullptr;
    if (gone) gone();
  }
  static std::optional<T> take_locked(State& state) {
    std::optional<T> out(std::move(state.value));
    state.value.reset();
    return out;
  }

  static Task<std::optional<T>> wait_task(std::shared_ptr<State> state, Duration bound) {
    std::function<bool(const detail::WaitNodePtr&)> enqueue = [state](const detail::WaitNodePtr& node) {
      std::lock_guard lock(state->mutex);
      if (state->value) return false;
      state->waiter = node;
      return true;
    };
    // The timer or the cancellation: the caller gives up unless an answer is being handed over
    // (its waker then ends the wait with it).
    std::function<bool(const detail::WaitNodePtr&)> withdraw = [state](const detail::WaitNodePtr& node) {
      std::lock_guard lock(state->mutex);
      if (state->waiter != node) return false;
      if (state->claimed) {
        state->waits_for_hand_over = true;
        return false;
      }
      state->waiter.reset();
      give_up_locked(*state);
      return true;
    };
    const auto result = co_await detail::suspend(bound, std::move(enqueue), std::move(withdraw));
    if (result == detail::WaitResult::cancelled) detail::throw_cancelled();
    if (result == detail::WaitResult::timed_out) co_return std::nullopt;
    std::lock_guard lock(state->mutex);
    co_return take_locked(*state);
  }

  std::shared_ptr<State> state_;
};

}  // namespace vantrel::runtime
