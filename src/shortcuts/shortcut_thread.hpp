#pragma once
// The thread the shortcut work runs on: configurations, clearings, the listening announcements,
// the start-up bootstrap and the modifier-only registrations, one after another in the order they
// were posted. Their steps wait for the X server (a key grab is a round trip of the global-shortcut
// service's connection; the modifier listener opens a display of its own), so they never run on a
// runtime worker: a slow X server holds this thread alone.
//
// `run_on_shortcut_thread` posts the work when it is called (not when its task first runs), so
// the calls that post in a given order run in that order. Its task waits for the outcome at most
// `bound` (the runtime's scaled clock); past it the task answers kShortcutServiceLate while the
// work still runs, in its place, once the work before it has ended. So a call queued behind a hung
// one answers within its own bound, and what runs last is still what was asked last.

#include <chrono>
#include <exception>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "dictation/serial_queue.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "runtime/timeout.hpp"

namespace vantrel::shortcuts {

// Above what the call's own work can take while the X server answers late: the global-shortcut
// service bounds each round trip at 5 s, a configuration makes up to six and may wait 5 s for the
// modifier listener's start.
inline constexpr runtime::Duration kShortcutCallBound = std::chrono::seconds(40);
inline constexpr std::string_view kShortcutServiceLate = "The shortcut service did not answer in time.";

// Any thread; never waits. An exception escaping the work is logged.
void post_to_shortcut_thread(std::function<void()> work);
// True on the shortcut thread.
bool on_shortcut_thread() noexcept;

namespace detail {
void log_late_shortcut_work();
std::string failed_shortcut_work(std::string_view what);

template <typename T>
runtime::Task<std::expected<T, std::string>> await_shortcut_work(dictation::OneShot<std::expected<T, std::string>> result,
                                                                 runtime::Duration bound) {
  auto get = result.get();
  auto waited = co_await runtime::with_timeout(bound, std::move(get));
  if (!waited) {
    log_late_shortcut_work();
    co_return std::unexpected(std::string(kShortcutServiceLate));
  }
  co_return std::move(*waited);
}
}  // namespace detail

// The work's value, or kShortcutServiceLate past the bound, or the text of an exception it threw.
template <typename F, typename T = std::invoke_result_t<F&>>
  requires(!std::is_void_v<T>)
runtime::Task<std::expected<T, std::string>> run_on_shortcut_thread(F work,
                                                                    runtime::Duration bound = kShortcutCallBound) {
  dictation::OneShot<std::expected<T, std::string>> result;
  post_to_shortcut_thread([work = std::move(work), result]() mutable {
    try {
      result.set(work());
    } catch (const std::exception& e) {
      result.set(std::unexpected(detail::failed_shortcut_work(e.what())));
    } catch (...) {
      result.set(std::unexpected(detail::failed_shortcut_work("unknown exception")));
    }
  });
  return detail::await_shortcut_work<T>(std::move(result), bound);
}

}  // namespace vantrel::shortcuts
