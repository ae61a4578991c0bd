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
// `bound` (the runtime's scaled clock, through a runtime::Rendezvous); past it the task answers
// kShortcutServiceLate while the work still runs, in its place, once the work before it has
// ended, and `late` then hears its outcome. So a call queued behind a hung one answers within its
// own bound, and what runs last is still what was asked last. What the work and `late` hold (the
// application, say) goes before the caller hears the answer, so nothing of it outlives the call
// on this thread.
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
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "runtime/rendezvous.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"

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

template <typename T>
runtime::Task<std::expected<T, std::string>> await_shortcut_work(
    runtime::Rendezvous<std::expected<T, std::string>> rendezvous, runtime::Duration bound) {
  auto answered = co_await rendezvous.wait_within(bound);
  if (answered) co_return std::move(*answered);
  log_late_shortcut_work();
  co_return std::unexpected(std::string(kShortcutServiceLate));
}
}  // namespace detail

// The work's value, or kShortcutServiceLate past the bound, or the text of an exception it threw,
// or the refusal of the queue (full, replaced, the program's end).
template <typename F, typename T = std::invoke_result_t<F&>>
  requires(!std::is_void_v<T>)
runtime::Task<std::expected<T, std::string>> run_on_shortcut_thread(
    F work, ShortcutJobKind kind = ShortcutJobKind::plain, std::function<void(const T&)> late = {},
    runtime::Duration bound = kShortcutCallBound) {
  using Outcome = std::expected<T, std::string>;
  // Work that ran after its caller gave up tells `late` what it did; a refusal tells nobody.
  std::function<void(Outcome)> heard;
  if (late)
    heard = [late = std::move(late)](Outcome outcome) {
      if (outcome) late(*outcome);
    };
  runtime::Rendezvous<Outcome> rendezvous(std::move(heard));
  ShortcutJob job;
  job.kind = kind;
  job.run = [work = std::optional<F>(std::move(work)), rendezvous]() mutable {
    F run = std::move(*work);
    work.reset();
    rendezvous.run(std::move(run), [](std::string_view what) {
      return Outcome(std::unexpected(detail::failed_shortcut_work(what)));
    });
  };
  job.drop = [rendezvous](std::string_view why) mutable { rendezvous.answer(std::unexpected(std::string(why))); };
  post_to_shortcut_thread(std::move(job));
  return detail::await_shortcut_work<T>(std::move(rendezvous), bound);
}

}  // namespace vantrel::shortcuts
