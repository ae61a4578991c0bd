#pragma once
// Internal building block of the runtime's waiting primitives (locks, semaphore, child-process
// waits, blocking work): a task suspends on a wait node that some owner stores; the owner wakes
// the node later, or a timer or the task's cancellation withdraws it. Exactly one of these ends
// the wait, whatever threads they run on.
//
// Light on purpose: Asio stays in wait_queue.cpp.

#include <functional>
#include <memory>
#include <optional>

#include "runtime/runtime.hpp"

namespace vantrel::runtime::detail {

enum class WaitResult { ready, timed_out, cancelled };

class WaitNode;
using WaitNodePtr = std::shared_ptr<WaitNode>;

// Ends the wait of `node` with `result`; later calls do nothing. Call it without holding the
// owner's lock after taking the node out of the owner's store. Any thread.
void wake(const WaitNodePtr& node, WaitResult result = WaitResult::ready);

// Suspends the calling task until its node is woken.
//  - enqueue(node) runs once, before the task can be woken: under the owner's lock it either finds
//    the wait already satisfied (returns false: the wait ends at once with `ready`) or stores the
//    node where a waker will find it (returns true).
//  - withdraw(node) runs when the time-out (scaled clock) expires or the task is cancelled, on any
//    thread, never before enqueue has returned (the timer and the cancellation are armed after
//    it, so a bound that passes at once still finds the node stored): under the owner's lock it removes the node if it is still stored and returns true (the
//    wait then ends with timed_out / cancelled), or returns false when a waker has already taken it
//    (the wait then ends with whatever that waker gives).
// Both callables may be called after the owner object is gone if they own what they touch; capture
// shared state by shared_ptr.
Task<WaitResult> suspend(std::optional<Duration> timeout, std::function<bool(const WaitNodePtr&)> enqueue,
                         std::function<bool(const WaitNodePtr&)> withdraw);

// Throws boost::system::system_error(operation_aborted), the runtime's "task cancelled" signal.
[[noreturn]] void throw_cancelled();

}  // namespace vantrel::runtime::detail
