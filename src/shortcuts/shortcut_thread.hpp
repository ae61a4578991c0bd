#pragma once
// The thread the shortcut work runs on: configurations, clearings, the voice shortcut's
// registration for a listening page, the start-up bootstrap and the modifier-only registrations,
// one after another in the order they were posted. Their steps wait for the X server (a key grab
// is a round trip of the global-shortcut service's connection; the modifier listener opens a
// display of its own), so they never run on a runtime worker: a slow X server holds this thread
// alone. It is a job of the runtime's blocking pool while work is queued (joined within the
// runtime's end like every job there); once the runtime stops, queued work is dropped.
//
// `run_on_shortcut_thread` posts the work when it is called (not when its task first runs), so
// the calls that post in a given order run in that order. Its task waits for the outcome at most
// `bound` (the runtime's scaled clock); past it the task answers kShortcutServiceLate while the
// work still runs, in its place, once the work before it has ended, and `late` then hears its
// outcome. So a call queued behind a hung one answers within its own bound, and what runs last is
// still what was asked last.
//
// The queue holds at most kShortcutQueueBound jobs: a call beyond it is refused at once
// (kShortcutQueueFull). A configuration still waiting when a later one is posted is dropped, its
// caller answered kShortcutCallReplaced: the later one replaces all it would have registered.

#include <chrono>
#include <cstddef>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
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
inline constexpr std::size_t kShortcutQueueBound = 32;
inline constexpr std::string_view kShortcutServiceLate = "The shortcut service did not answer in time.";
inline constexpr std::string_view kShortcutQueueFull = "Too many shortcut calls are waiting for the shortcut service.";
inline constexpr std::string_view kShortcutCallReplaced = "A later shortcut configuration replaced this one.";
inline constexpr std::string_view kShortcutThreadStopped = "The program is ending.";

enum class ShortcutJobKind {
  plain,
  configuration,  // dropped while queued when a later configuration is posted
};

struct ShortcutJob {
  std::function<void()> run;
  std::function<void(std::string_view why)> drop;  // instead of run: refused, replaced, or the end
  ShortcutJobKind kind = ShortcutJobKind::plain;
};

// Any thread; never waits. The job runs or is dropped, once. An exception escaping it is logged.
void post_to_shortcut_thread(ShortcutJob job);
// The jobs posted and not yet started (tests).
std::size_t queued_shortcut_jobs();

namespace detail {
void log_late_shortcut_work();
std::string failed_shortcut_work(std::string_view what);

// Whether the caller still waits (then the work's outcome is its answer) or has given up (then
// `late` hears it).
struct CallerState {
  std::mutex mutex;
  bool answered = false;
  bool gave_up = false;
};

template <typename T>
runtime::Task<std::expected<T, std::string>> await_shortcut_work(dictation::OneShot<std::expected<T, std::string>> result,
                                                                 std::shared_ptr<CallerState> caller,
                                                                 runtime::Duration bound) {
  auto get = result.get();
  auto waited = co_await runtime::with_timeout(bound, std::move(get));
  if (waited) co_return std::move(*waited);
  {
    std::lock_guard lock(caller->mutex);
    if (!caller->answered) {
      caller->gave_up = true;
      log_late_shortcut_work();
      co_return std::unexpected(std::string(kShortcutServiceLate));
    }
  }
  // The answer came as the bound passed: it is the caller's after all.
  co_return co_await result.get();
}
}  // namespace detail

// The work's value, or kShortcutServiceLate past the bound, or the text of an exception it threw,
// or the refusal of the queue (full, replaced, the program's end).
template <typename F, typename T = std::invoke_result_t<F&>>
  requires(!std::is_void_v<T>)
runtime::Task<std::expected<T, std::string>> run_on_shortcut_thread(
    F work, ShortcutJobKind kind = ShortcutJobKind::plain, std::function<void(const T&)> late = {},
    runtime::Duration bound = kShortcutCallBound) {
  dictation::OneShot<std::expected<T, std::string>> result;
  auto caller = std::make_shared<detail::CallerState>();
  ShortcutJob job;
  job.kind = kind;
  // What the work and `late` hold (the application, say) goes before the caller hears the
  // answer, so nothing of it outlives the call on this thread.
  job.run = [work = std::optional<F>(std::move(work)), result, caller, late = std::move(late)]() mutable {
    std::expected<T, std::string> outcome;
    try {
      F run = std::move(*work);
      work.reset();
      outcome = run();
    } catch (const std::exception& e) {
      outcome = std::unexpected(detail::failed_shortcut_work(e.what()));
    } catch (...) {
      outcome = std::unexpected(detail::failed_shortcut_work("unknown exception"));
    }
    bool gave_up = false;
    {
      std::lock_guard lock(caller->mutex);
      gave_up = caller->gave_up;
      caller->answered = !gave_up;
    }
    auto heard = std::move(late);
    late = nullptr;
    if (!gave_up) {
      heard = nullptr;
      result.set(std::move(outcome));
    } else if (heard && outcome) {
      heard(*outcome);
    }
  };
  job.drop = [result](std::string_view why) { result.set(std::unexpected(std::string(why))); };
  post_to_shortcut_thread(std::move(job));
  return detail::await_shortcut_work<T>(std::move(result), std::move(caller), bound);
}

}  // namespace vantrel::shortcuts
