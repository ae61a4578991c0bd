// A shortcut service or a display that does not answer holds no one but the shortcut thread: the
// runtime's workers all stay free, the lookup answers from the registry, every call queued behind
// the held one answers within its bound (the runtime's clock is sped up for that), and the work
// queued meanwhile still runs, in order, once the service answers (but for a configuration or
// clearing that a later one replaced while it waited).

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "runtime/runtime.hpp"
#include "headless/process_guards.hpp"
#include "shortcut_host.hpp"
#include "shortcuts/shortcut_configuration.hpp"
#include "shortcuts/shortcut_thread.hpp"
#include "headless/hang_guard.hpp"

namespace vantrel::shortcuts_test {
namespace {

using namespace shortcuts;

// `n` tasks that each hold a worker until all `n` run at once: true when they all met before the
// hang guard, which only happens while `n` workers are free.
bool tasks_run_together(unsigned n) {
  struct Meeting {
    std::mutex mutex;
    std::condition_variable changed;
    unsigned arrived = 0;
    unsigned met = 0;
  };
  auto meeting = std::make_shared<Meeting>();
  for (unsigned i = 0; i < n; ++i) {
    runtime::spawn(
        [meeting, n]() -> runtime::Task<void> {
          std::unique_lock lock(meeting->mutex);
          ++meeting->arrived;
          meeting->changed.notify_all();
          if (meeting->changed.wait_for(lock, test_support::kHangGuard, [&] { return meeting->arrived >= n; })) ++meeting->met;
          meeting->changed.notify_all();
          co_return;
        },
        "meeting");
  }
  std::unique_lock lock(meeting->mutex);
  return meeting->changed.wait_for(lock, test_support::kHangGuard, [&] { return meeting->met >= n; });
}

// The runtime's worker count: half the hardware threads, at least 2 and at most 4.
unsigned runtime_workers() { return std::clamp(std::max(1u, std::thread::hardware_concurrency()) / 2, 2u, 4u); }

TEST(HeldShortcutService, TheRuntimeAndTheLookupGoOnWhileAConfigurationWaitsForIt) {
  ShortcutHost host;
  auto registered = host.app->invoke("register_native_modifier_shortcut_command", {{"shortcut", "Alt"}});
  ASSERT_TRUE(registered.ok) << registered.text;
  host.service->hold();
  auto configure = host.app->start_invoke("configure_native_shortcuts_command",
                                          {{"videoShortcut", "Alt+V"}, {"voiceShortcut", "Alt+D"}});
  ASSERT_TRUE(host.service->wait_entered(20s));

  EXPECT_TRUE(tasks_run_together(runtime_workers())) << "a runtime worker waits for the shortcut service";
  auto lookup = host.app->start_invoke("is_native_modifier_shortcut_registered_command", {{"shortcut", "Alt"}});
  auto found = host.app->wait(lookup, test_support::kHangGuard);
  ASSERT_TRUE(found.answered) << "the lookup waited for the configuration";
  EXPECT_TRUE(found.ok) << found.text;
  EXPECT_EQ(found.value, true);
  EXPECT_EQ(host.service->calls_on_runtime_workers.load(), 0);

  host.service->open();
  auto r = host.app->wait(configure);
  ASSERT_TRUE(r.ok) << r.text;
  EXPECT_EQ(r.value["video"]["registered"], true) << r.text;
  EXPECT_EQ(r.value["voice"]["registered"], true) << r.text;
  EXPECT_EQ(host.service->calls_on_runtime_workers.load(), 0);
}

// Every call queued behind a configuration that never gets its answer answers within its bound
// (a clearing replaced by the later configuration at once, the listening announcement at once);
// once the service answers, the queued work runs in the order it arrived, so the last
// configuration is what stays registered.
TEST(HeldShortcutService, EveryQueuedCallAnswersWithinItsBoundAndRunsLaterInOrder) {
  ShortcutHost host;
  host.service->hold();
  struct Call {
    const char* command;
    Json payload;
    std::optional<std::string_view> error;  // none: answered ok
  };
  const Call queued[] = {
      {"configure_native_shortcuts_command", {{"videoShortcut", "Alt+V"}, {"voiceShortcut", "Alt+D"}}, kShortcutServiceLate},
      {"clear_native_shortcuts_command", Json::object(), kShortcutCallReplaced},
      {"set_dictation_listening_command", {{"listening", true}}, std::nullopt},
      {"register_native_modifier_shortcut_command", {{"shortcut", "Shift"}}, kShortcutServiceLate},
      {"unregister_native_modifier_shortcut_command", {{"shortcut", "Shift"}}, kShortcutServiceLate},
      {"configure_native_shortcuts_command", {{"videoShortcut", "Alt+X"}, {"voiceShortcut", "Alt+Y"}}, kShortcutServiceLate},
  };
  std::vector<std::uint64_t> calls;
  std::vector<test_support::InvokeResult> answers;
  {
    vantrel::test_support::ScopedTimeScale fast(0.001);  // a bound of 40 s passes in 40 ms
    for (const auto& call : queued) {
      calls.push_back(host.app->start_invoke(call.command, call.payload));
      if (calls.size() == 1) {
        ASSERT_TRUE(host.service->wait_entered(20s));
      }
    }
    for (auto call : calls) answers.push_back(host.app->wait(call, test_support::kHangGuard));
  }
  for (std::size_t i = 0; i < answers.size(); ++i) {
    SCOPED_TRACE(queued[i].command);
    ASSERT_TRUE(answers[i].answered) << "a call waited for the held one";
    EXPECT_EQ(answers[i].ok, !queued[i].error) << answers[i].text;
    if (queued[i].error) {
      EXPECT_EQ(answers[i].error_text(), *queued[i].error);
    }
  }

  host.service->open();
  ASSERT_TRUE(test_support::eventually([&] { return host.state().registered_voice_shortcut == "Alt+Y"; }));
  EXPECT_EQ(host.service->registered(), (std::set<std::string>{"Alt+X", "Alt+Y"}));
  EXPECT_EQ(host.state().registered_video_shortcut, "Alt+X");
  EXPECT_EQ(native_modifier_shortcuts().is_registered("Shift"), false);
  EXPECT_EQ(host.service->calls_on_runtime_workers.load(), 0);
}

// A display that never answers the modifier listener's start: the registration gives up at the
// start's bound, the calls after it run, later registrations refuse at once while that start
// hangs, and once it has ended a registration starts the listener again.
TEST(HeldShortcutService, AModifierListenerStartThatHangsHoldsNoLaterCall) {
  ShortcutHost host;
  host.sources.hold_starts();
  {
    vantrel::test_support::ScopedTimeScale fast(0.001);
    auto hung = host.app->invoke("register_native_modifier_shortcut_command", {{"shortcut", "Shift"}});
    ASSERT_TRUE(hung.answered) << "the registration waited for the display";
    EXPECT_FALSE(hung.ok) << hung.text;
    const std::string text = hung.error_text();
    EXPECT_TRUE(text == kListenerStartLate || text == kShortcutServiceLate) << text;
    ASSERT_TRUE(host.sources.wait_start_entered());
  }

  auto configured = host.configure("Alt+V", "Alt+D");
  ASSERT_TRUE(configured.answered) << "the configuration waited behind the display";
  ASSERT_TRUE(configured.ok) << configured.text;
  EXPECT_EQ(configured.value["video"]["registered"], true) << configured.text;
  EXPECT_EQ(configured.value["voice"]["registered"], true) << configured.text;
  auto again = host.app->invoke("register_native_modifier_shortcut_command", {{"shortcut", "Shift"}});
  EXPECT_EQ(again.error_text(), kListenerStartLate) << again.text;
  EXPECT_EQ(host.sources.start_count(), 1) << "a second start piled up behind the hung one";

  host.sources.release();
  ASSERT_TRUE(test_support::eventually(
      [&] { return host.app->invoke("register_native_modifier_shortcut_command", {{"shortcut", "Shift"}}).ok; }));
  EXPECT_TRUE(native_modifier_shortcuts().listener_running());
  EXPECT_EQ(host.sources.start_count(), 2);
  host.sources.deliver(kFlagShift);
  EXPECT_EQ(host.events_after(1), (std::vector<std::string>{std::string(kModifierShortcutEvent) + " " +
                                                            modifier_event_json("Shift", "Pressed")}));
}

}  // namespace
}  // namespace vantrel::shortcuts_test
