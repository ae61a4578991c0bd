/*
 * Runs posted coroutines one at a time in posting order. A post appends under the mutex and starts
 * a drain task only when none is active. That task awaits the operations with the mutex released,
 * so posting stays possible while one runs, and the queue object must outlive it.
 */
#include "dictation/serial_queue.hpp"

#include <exception>

#include "runtime/log.hpp"
#include "runtime/runtime.hpp"

namespace vantrel::dictation {

void SerialQueue::post(Operation operation) {
  {
    std::lock_guard guard(mutex_);
    waiting_.push_back(std::move(operation));
    ++in_flight_;
    if (running_) return;
    running_ = true;
  }
  runtime::spawn([this] { return drain(); }, "dictation-queue");
}

std::size_t SerialQueue::pending() const {
  std::lock_guard guard(mutex_);
  return in_flight_;
}

runtime::Task<void> SerialQueue::drain() {
  for (;;) {
    Operation next;
    {
      std::lock_guard guard(mutex_);
      if (waiting_.empty()) {
        // Cleared under the lock that saw the list empty, so a later post starts a new drain and
        // no operation is stranded.
        running_ = false;
        co_return;
      }
      next = std::move(waiting_.front());
      waiting_.pop_front();
    }
    try {
      co_await next();
    } catch (const std::exception& e) {
      log::get("app::dictation::queue")->error("A dictation operation failed: {}", e.what());
    } catch (...) {
      // Whatever it threw, the operations behind it still run.
      log::get("app::dictation::queue")->error("A dictation operation failed with an unknown exception");
    }
    std::lock_guard guard(mutex_);
    --in_flight_;
  }
}

}  // namespace vantrel::dictation
