#pragma once
// The serial queue of the dictation operations, and the one-shot result a queued operation hands
// to the task that issued it.
//
// `post` takes its place in the queue at the moment it is called, on the caller's thread, and
// never waits: operations run one after another, in the order they were posted, whatever thread
// posted them and whenever the posting task next runs. So a start followed by a finalize always
// runs the start first, and the finalize always finds the recording the start made.

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "runtime/task.hpp"
#include "runtime/wait_queue.hpp"

namespace vantrel::dictation {

class SerialQueue {
 public:
  using Operation = std::function<runtime::Task<void>()>;

  SerialQueue() = default;
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  // Queues the operation behind every operation posted before it. Any thread; never waits. An
  // exception escaping an operation is logged and the next one runs.
  void post(Operation operation);
  // Operations posted and not yet finished (the running one included).
  std::size_t pending() const;

 private:
  runtime::Task<void> drain();

  mutable std::mutex mutex_;
  std::deque<Operation> waiting_;
  bool running_ = false;
  std::size_t in_flight_ = 0;
};

// A value that one side sets once and one task awaits.
template <typename T>
class OneShot {
 public:
  // The first call wins; later calls do nothing.
  void set(T value) const {
    runtime::detail::WaitNodePtr waiter;
    {
      std::lock_guard guard(state_->mutex);
      if (state_->value) return;
      state_->value.emplace(std::move(value));
      waiter = std::move(state_->waiter);
    }
    if (waiter) runtime::detail::wake(waiter);
  }

  // Waits for the value (a copy of it). The task owns the shared state, not this object.
  runtime::Task<T> get() const { return wait(state_); }

 private:
  struct State {
    std::mutex mutex;
    std::optional<T> value;
    runtime::detail::WaitNodePtr waiter;
  };

  static runtime::Task<T> wait(std::shared_ptr<State> state) {
    std::function<bool(const runtime::detail::WaitNodePtr&)> enqueue =
        [state](const runtime::detail::WaitNodePtr& node) {
          std::lock_guard guard(state->mutex);
          if (state->value) return false;
          state->waiter = node;
          return true;
        };
    std::function<bool(const runtime::detail::WaitNodePtr&)> withdraw =
        [state](const runtime::detail::WaitNodePtr& node) {
          std::lock_guard guard(state->mutex);
          if (state->waiter != node) return false;
          state->waiter.reset();
          return true;
        };
    auto result = co_await runtime::detail::suspend(std::nullopt, std::move(enqueue), std::move(withdraw));
    if (result != runtime::detail::WaitResult::ready) runtime::detail::throw_cancelled();
    std::lock_guard guard(state->mutex);
    co_return *state->value;
  }

  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace vantrel::dictation
