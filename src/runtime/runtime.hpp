#pragma once
// The shared asynchronous runtime: one io_context run by a pool of threads, a separate pool for
// blocking work (SQLite, file I/O, keychain) whose threads start as work needs them and end when
// idle, detached spawning, block_on for non-runtime threads, and a clock seam so tests run timers
// fast.

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>

#include "runtime/task.hpp"

namespace vantrel::runtime {

using Duration = std::chrono::steady_clock::duration;
using TimePoint = std::chrono::steady_clock::time_point;

// Threads of the shared runtime; started on first use with half the hardware threads as workers
// (at least 2, at most 4). The pool for blocking work holds up to max(4, hardware threads)
// threads, started when work finds none idle; one idle for 10 s ends, the last one stays.
boost::asio::any_io_executor executor();
// shutdown(kShutdownBound) of runtime/shutdown.hpp, its outcome dropped (process exit, tests).
void shutdown();
// True once a shutdown has begun: a queue of the program's own that runs on the pool for blocking
// work stops taking jobs and drops what it holds.
bool shut_down() noexcept;
// True on a thread of the shared runtime's worker pool.
bool on_runtime_thread() noexcept;

namespace detail {
void spawn_erased(std::function<Task<void>()> make, std::string name);
void post_blocking(std::function<void()> work);
Task<void> blocking_erased(std::move_only_function<void()> work);
void block_on_erased(std::function<Task<void>()> make);
}  // namespace detail

// Starts a detached task; an exception escaping it is logged under the task's name, never rethrown.
template <typename F>
void spawn(F&& make_task, std::string name = "task") {
  detail::spawn_erased(std::function<Task<void>()>(std::forward<F>(make_task)), std::move(name));
}
inline void spawn(Task<void> task, std::string name = "task") {
  auto holder = std::make_shared<std::optional<Task<void>>>(std::move(task));
  detail::spawn_erased([holder]() mutable { return std::move(**holder); }, std::move(name));
}

// Runs a task on the runtime and waits for it on the calling thread, which must not be a
// runtime thread (that would deadlock: it throws std::logic_error instead). Exceptions propagate
// to the caller.
template <typename T>
T block_on(Task<T> task) {
  auto holder = std::make_shared<std::optional<Task<T>>>(std::move(task));
  if constexpr (std::is_void_v<T>) {
    detail::block_on_erased([holder]() -> Task<void> { co_await std::move(**holder); });
  } else {
    std::optional<T> out;
    detail::block_on_erased([holder, &out]() -> Task<void> { out.emplace(co_await std::move(**holder)); });
    return std::move(*out);
  }
}

// Runs fn on the blocking pool and resumes the awaiting task with its result (or its exception).
// The awaiting task can be cancelled (a time-out, say): it then resumes at once with
// boost::asio::error::operation_aborted thrown, while fn runs on to its end on the pool and its
// result is dropped there. fn and its result are owned by the pool job, so that is safe as long as
// fn itself owns what it touches: capture by value (or shared_ptr) what may be awaited with a
// time-out. fn may be move-only.
template <typename F>
auto blocking(F fn) -> Task<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  // The work is bound to a variable before the co_await: g++ 12 destroys a lambda temporary
  // that appears inside a co_await expression twice.
  if constexpr (std::is_void_v<R>) {
    std::move_only_function<void()> work(std::move(fn));
    co_await detail::blocking_erased(std::move(work));
  } else {
    auto out = std::make_shared<std::optional<R>>();
    std::move_only_function<void()> work = [fn = std::move(fn), out]() mutable { out->emplace(fn()); };
    co_await detail::blocking_erased(std::move(work));
    co_return std::move(**out);
  }
}

// ---- the clock seam ----
// Every runtime timer (sleep_for, intervals, time-outs, timed lock waits) is scaled by this
// factor; now() advances by real time divided by the factor, so code sees consistent durations.
// Tests set e.g. 0.001 to run a 300 s interval in 0.3 s. Default 1.0. A factor that is not a
// positive finite number resets it to 1.0.
void set_time_scale(double factor);
double time_scale() noexcept;
// Scaled monotonic time. It never goes backwards, also across changes of the factor.
TimePoint now();
// The real duration a runtime timer of `d` waits for.
Duration scaled(Duration d);

// Suspends the task for d (scaled); resumes early with boost::asio::error::operation_aborted
// thrown when the task is cancelled.
Task<void> sleep_for(Duration d);

// ---- the wall-clock seam ----
// Wall time for timestamps and expiry checks: std::chrono::system_clock::now(), or the fixed
// instant set by set_system_now_override (tests); std::nullopt returns to the real clock.
std::chrono::system_clock::time_point system_now();
void set_system_now_override(std::optional<std::chrono::system_clock::time_point> instant);

}  // namespace vantrel::runtime
