// The shortcut thread's queue with the shortcut service held: a configuration whose caller gave
// up tells the page its outcome once it has run, one replaced while it waits never runs, the
// queue refuses calls beyond its bound, and a page that starts listening is known at once (the
// tray's Start works while the shortcut thread still waits). A modifier source whose start throws
// is a failed start.

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "dictation/dictation.hpp"
#include "runtime/runtime.hpp"
#include "headless/process_guards.hpp"
#include "shortcut_host.hpp"
#include "shortcuts/shortcut_configuration.hpp"
#include "shortcuts/shortcut_thread.hpp"
#include "headless/gate.hpp"
#include "headless/hang_guard.hpp"

namespace vantrel::shortcuts_test {
namespace {

using namespace shortcuts;

// The payloads of one event, as they arrive.
class EventRecord {
 public:
  // The listener runs on the framework's delivery thread while the test reads, so both sides take
  // the mutex. Payloads are parsed on arrival, which lets tests compare JSON values whatever the
  // order of the keys.
  EventRecord(const framework::AppHandle& app, std::string_view name) {
    app.listen(std::string(name), [this](const framework::Event& e) {
      std::lock_guard lock(mutex_);
      payloads_.push_back(Json::parse(e.payload));
    });
  }
  std::vector<Json> payloads() const {
    std::lock_guard lock(mutex_);
    return payloads_;
  }
  // Returns true once at least `count` payloads are there; more may have arrived, so a caller that
  // needs an exact number must check it itself.
  bool wait_for(std::size_t count, std::chrono::milliseconds timeout = test_support::kHangGuard) const {
    return test_support::eventually([&] { return payloads().size() >= count; }, timeout);
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Json> payloads_;
};

TEST(ShortcutQueue, AConfigurationThatAnsweredLateTellsThePageWhatItRegistered) {
  ShortcutHost host;
  EventRecord registrations(host.handle(), kShortcutRegistrationEvent);
  // Holding the service blocks the first registration inside the shortcut thread, so the
  // configuration is still running when its caller's bound passes.
  host.service->hold();
  {
    // The shortened time covers just this call; the scope closes before the service opens again,
    // so the waits below are not cut short.
    vantrel::test_support::ScopedTimeScale fast(0.001);  // the call's bound of 40 s passes in 40 ms
    auto late = host.configure("Alt+V", "Alt+D");
    ASSERT_TRUE(late.answered);
    EXPECT_EQ(late.error_text(), kShortcutServiceLate) << late.text;
  }
  host.service->open();
  // The caller already has its error by now, so the event is the one way the page learns the
  // outcome.
  ASSERT_TRUE(registrations.wait_for(1)) << "the page never heard what the late configuration did";
  EXPECT_EQ(registrations.payloads().front(),
            Json::parse(R"({"videoShortcut":"Alt+V","voiceShortcut":"Alt+D",)"
                        R"("video":{"registered":true,"error":null},"voice":{"registered":true,"error":null}})"));
  // A late answer does not undo the work: both shortcuts stay registered, matching what the event
  // reported.
  EXPECT_EQ(host.service->registered(), (std::set<std::string>{"Alt+V", "Alt+D"}));
}

TEST(ShortcutQueue, AConfigurationReplacedWhileItWaitsNeverRuns) {
  ShortcutHost host;
  host.service->hold();
  auto first = host.app->start_invoke("configure_native_shortcuts_command",
                                      {{"videoShortcut", "Alt+V"}, {"voiceShortcut", "Alt+D"}});
  // Once the service is entered, the first configuration is running and no longer waiting, so the
  // later calls cannot replace it.
  ASSERT_TRUE(host.service->wait_entered());
  auto replaced = host.app->start_invoke("configure_native_shortcuts_command",
                                         {{"videoShortcut", "Alt+S"}, {"voiceShortcut", "Alt+T"}});
  // A clear counts as a configuration here: it replaces the waiting Alt+S call and is itself
  // replaced by the Alt+X one.
  auto cleared = host.app->start_invoke("clear_native_shortcuts_command");
  auto last = host.app->start_invoke("configure_native_shortcuts_command",
                                     {{"videoShortcut", "Alt+X"}, {"voiceShortcut", "Alt+Y"}});
  // The service is still held, so these answers can only come from the replacement itself and not
  // from the shortcut thread reaching the jobs.
  for (auto call : {replaced, cleared}) {
    auto answer = host.app->wait(call);
    ASSERT_TRUE(answer.answered) << "a replaced call waited for the held service";
    EXPECT_EQ(answer.error_text(), kShortcutCallReplaced) << answer.text;
  }
  host.service->open();
  for (auto call : {first, last}) {
    auto answer = host.app->wait(call);
    ASSERT_TRUE(answer.ok) << answer.text;
  }
  // The first configuration did run and register Alt+V and Alt+D; the last one took them away
  // again before leaving its own two.
  EXPECT_EQ(host.service->registered(), (std::set<std::string>{"Alt+X", "Alt+Y"}));
  // The service logs a call before it decides whether to refuse it, so a clean log shows the
  // replaced ids were never even tried.
  for (const auto& line : host.service->log())
    EXPECT_TRUE(line.find("Alt+S") == std::string::npos && line.find("Alt+T") == std::string::npos) << line;
}

// A replaced job, as one that runs, lets go of what its work holds (the application, say) before
// its caller hears why.
TEST(ShortcutQueue, AReplacedJobLetsGoOfItsWorkBeforeItsCallerHearsWhy) {
  ShortcutHost host;
  test_support::Gate busy;
  // A plain job parked at the gate keeps the shortcut thread busy, so the configuration posted
  // next has to wait in the queue.
  post_to_shortcut_thread({[&busy] { busy.pass(); }, {}, ShortcutJobKind::plain});
  ASSERT_TRUE(busy.wait_reached());
  auto held = std::make_shared<int>(0);
  std::weak_ptr<int> watched = held;
  std::promise<bool> let_go_first;
  // The shared pointer is moved into the work, leaving the job as its sole owner; `watched`
  // expires exactly when that work is destroyed.
  post_to_shortcut_thread({[held = std::move(held)] {},
                           [&](std::string_view why) {
                             EXPECT_EQ(why, kShortcutCallReplaced);
                             let_go_first.set_value(watched.expired());
                           },
                           ShortcutJobKind::configuration});
  // Posting a second configuration replaces the waiting one and sets off its callback.
  post_to_shortcut_thread({[] {}, {}, ShortcutJobKind::configuration});
  auto heard = let_go_first.get_future();
  // The gate is still shut, so the reason must arrive without the shortcut thread getting to the
  // replaced job.
  ASSERT_EQ(heard.wait_for(test_support::kHangGuard), std::future_status::ready);
  EXPECT_TRUE(heard.get()) << "the caller heard why while the work still held what it holds";
  // The parked job refers to `busy` on this stack, so it is let through before the test returns.
  busy.open();
  EXPECT_TRUE(test_support::eventually([] { return queued_shortcut_jobs() == 0; }));
}

TEST(ShortcutQueue, ACallBeyondTheQueuesBoundIsRefusedAtOnce) {
  ShortcutHost host;
  host.service->hold();
  auto first = host.app->start_invoke("configure_native_shortcuts_command",
                                      {{"videoShortcut", "Alt+V"}, {"voiceShortcut", "Alt+D"}});
  // The first call must have left the queue before the filling starts; otherwise it would take one
  // of the counted places.
  ASSERT_TRUE(host.service->wait_entered());
  std::vector<std::uint64_t> queued;
  // These calls do not replace one another as configurations do, so each takes a place of its own
  // until the bound is reached.
  for (std::size_t i = 0; i < kShortcutQueueBound; ++i)
    queued.push_back(host.app->start_invoke("unregister_native_modifier_shortcut_command", {{"shortcut", "Shift"}}));
  // Starting an invoke does not mean its job is queued yet, so the test waits for the full count
  // before it sends the one too many.
  ASSERT_TRUE(test_support::eventually([] { return queued_shortcut_jobs() == kShortcutQueueBound; }));
  auto refused = host.app->invoke("unregister_native_modifier_shortcut_command", {{"shortcut", "Shift"}});
  ASSERT_TRUE(refused.answered) << "the call beyond the bound waited";
  EXPECT_EQ(refused.error_text(), kShortcutQueueFull) << refused.text;

  host.service->open();
  EXPECT_TRUE(host.app->wait(first).ok);
  // Refusing the extra call costs the waiting ones nothing: each still runs and succeeds, although
  // Shift was never registered.
  for (auto call : queued) EXPECT_TRUE(host.app->wait(call).ok);
  EXPECT_EQ(queued_shortcut_jobs(), 0u);
}

// Through the real dictation (a lavfi tone): the tray's Start is dictation::submit_start.
TEST(ShortcutQueue, APageThatStartsListeningCanBeStartedFromTheTrayWhileTheShortcutThreadWaits) {
  auto config = std::make_shared<dictation::DictationConfig>();
  // FFmpeg generates a 440 Hz tone at real-time speed as the input, so no microphone is needed.
  config->candidates = {{"lavfi", "lavfi", "sine=frequency=440:sample_rate=16000,arealtime"}};
  // Delivery starts off, so the page counts as not listening until the command below announces it.
  ShortcutHost host({.recording_dictation = false,
                     .delivery = false,
                     .more = [config](framework::Builder& b) { b.manage(config); }});
  EventRecord dictation_events(host.handle(), "native_dictation_event");
  host.service->hold();
  auto held = host.app->start_invoke("configure_native_shortcuts_command",
                                     {{"videoShortcut", "Alt+V"}, {"voiceShortcut", "Alt+D"}});
  ASSERT_TRUE(host.service->wait_entered());

  // The service stays held through this call, so an answer shows that the announcement does not
  // queue behind the waiting configuration.
  auto listening = host.app->wait(host.app->start_invoke("set_dictation_listening_command", {{"listening", true}}), test_support::kHangGuard);
  ASSERT_TRUE(listening.answered) << "the listening announcement waited for the shortcut thread";
  ASSERT_TRUE(listening.ok) << listening.text;
  dictation::submit_start(host.handle());
  ASSERT_TRUE(dictation_events.wait_for(1));
  const Json first = dictation_events.payloads().front();
  EXPECT_EQ(first["eventType"], "starting") << first.dump();
  // An error ends the wait as well: the point is that the start was accepted and ran, not that the
  // tone was captured.
  ASSERT_TRUE(test_support::eventually(
      [&] {
        for (const auto& e : dictation_events.payloads())
          if (e["eventType"] == "started" || e["eventType"] == "error") return true;
        return false;
      },
      60s));
  // The recording is finished and idle again before the service opens, so the whole dictation ran
  // while the shortcut thread was blocked.
  dictation::submit_finalize(host.handle());
  EXPECT_TRUE(test_support::eventually(
      [] { return dictation::current_dictation_state() == dictation::DictationRuntime::Idle; }, 60s));

  host.service->open();
  auto configured = host.app->wait(held);
  ASSERT_TRUE(configured.ok) << configured.text;
  // The voice shortcut was registered for the listening page in its turn.
  EXPECT_EQ(configured.value["voice"]["registered"], true) << configured.text;
  // The real dictation queue is shared by the process, so it is drained before the host and its
  // folders go.
  EXPECT_TRUE(test_support::eventually([] { return dictation::dictation_queue().pending() == 0; }, test_support::kHangGuard));
}

TEST(ModifierListenerStart, ASourceWhoseStartThrowsIsAFailedStart) {
  ShortcutHost host;
  {
    // The source reads and clears this flag under the same mutex, so exactly one start throws and
    // the next one succeeds.
    std::lock_guard lock(host.sources.mutex);
    host.sources.throw_next_start = true;
  }
  auto thrown = host.app->invoke("register_native_modifier_shortcut_command", {{"shortcut", "Shift"}});
  ASSERT_TRUE(thrown.answered);
  EXPECT_FALSE(thrown.ok);
  // The exception's text ends up in the brackets of the usual failure message, so the caller sees
  // an ordinary error answer.
  EXPECT_EQ(thrown.error_text(), "Native modifier shortcut listener failed to start (the display went away).");
  EXPECT_FALSE(native_modifier_shortcuts().listener_running());
  // The failed start must leave neither a running listener nor a leftover registration of Shift,
  // or this second call could not start afresh.
  auto again = host.app->invoke("register_native_modifier_shortcut_command", {{"shortcut", "Shift"}});
  ASSERT_TRUE(again.ok) << again.text;
  EXPECT_TRUE(native_modifier_shortcuts().listener_running());
}

}  // namespace
}  // namespace vantrel::shortcuts_test
