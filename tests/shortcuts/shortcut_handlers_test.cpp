// The shortcut handlers: the voice toggle's 250 ms debounce, the video shortcut's latch and
// 350 ms debounce, push-to-talk pairing, the listener installed with the state lock free, and
// push-to-talk through the real dictation queue (a release right after the press finds the
// recording that the press started).

#include <gtest/gtest.h>

#include <future>

#include "dictation/dictation.hpp"
#include "shortcut_host.hpp"

namespace vantrel::shortcuts_test {
namespace {

using namespace shortcuts;
using dictation::DictationRuntime;

std::size_t count_of(const std::vector<std::string>& events, std::string_view name) {
  std::size_t n = 0;
  for (const auto& e : events) n += e.starts_with(name);
  return n;
}

TEST(VoiceToggle, PressesWithin250MsAreDroppedAndDoNotMoveTheInterval) {
  ShortcutHost host;
  ASSERT_TRUE(host.configure("Command+Shift+R", "Command+Shift+D").ok);
  const std::string voice = "Command+Shift+D";
  host.now = 1'000'000;
  ASSERT_TRUE(host.service->send(voice, KeyState::pressed));
  ASSERT_TRUE(host.service->send(voice, KeyState::released));  // releases do nothing
  host.now = 1'000'249;
  host.service->send(voice, KeyState::pressed);  // dropped
  EXPECT_EQ(host.dictation->calls(), (std::vector<std::string>{"start"}));
  host.now = 1'000'250;  // 250 ms after the accepted press, 1 ms after the dropped one
  host.service->send(voice, KeyState::pressed);
  EXPECT_EQ(host.dictation->calls(), (std::vector<std::string>{"start", "finalize"}));
  EXPECT_EQ(host.state().last_voice_toggle_ms, 1'000'250);
}

TEST(VoiceToggle, APressWhileProcessingAsksForTheFinalizeAndStartsNothing) {
  ShortcutHost host;
  ASSERT_TRUE(host.configure("Command+Shift+R", "Command+Shift+D").ok);
  host.dictation->set_state(DictationRuntime::Processing);
  host.service->send("Command+Shift+D", KeyState::pressed);
  EXPECT_EQ(host.dictation->calls(), (std::vector<std::string>{"finalize"}));
}

TEST(VideoShortcut, HoldingTogglesOnceAndTheNextToggleNeedsAReleaseAnd350Ms) {
  ShortcutHost host;
  ASSERT_TRUE(host.configure("Command+Shift+R", "Command+Shift+D").ok);
  const std::string video = "Command+Shift+R";
  host.now = 2'000'000;
  host.service->send(video, KeyState::pressed);
  host.now = 2'001'000;
  host.service->send(video, KeyState::pressed);  // repeated while held: latched
  host.service->send(video, KeyState::released);
  host.now = 2'001'100;
  host.service->send(video, KeyState::pressed);  // accepted: released, and 1100 ms later
  host.service->send(video, KeyState::released);
  host.now = 2'001'449;
  host.service->send(video, KeyState::pressed);  // 349 ms: nothing
  host.service->send(video, KeyState::released);
  auto events = host.events_after(2, 200ms);
  EXPECT_EQ(count_of(events, "native_shortcut_action_event"), 2u);
  EXPECT_EQ(events.front(), R"(native_shortcut_action_event {"action":"video_toggle"})");
  EXPECT_TRUE(host.dictation->calls().empty());
}

// The push-to-talk handler hears the modifier events the listener emits.
void send_modifier(ShortcutHost& host, const std::string& id, const std::string& state) {
  host.handle().emit_text(kModifierShortcutEvent, modifier_event_json(id, state));
}

TEST(PushToTalk, PressedPressedReleasedGivesOneStartAndOneStop) {
  ShortcutHost host;
  auto r = host.configure("Command+Shift+R", "Option");
  ASSERT_TRUE(r.ok) << r.text;
  ASSERT_EQ(r.value["voice"], nlohmann::ordered_json::parse(R"({"registered":true,"error":null})"));
  EXPECT_TRUE(host.state().voice_uses_native_modifier);
  host.sources.deliver(kFlagOption);         // Pressed, from the listener
  send_modifier(host, "Option", "Pressed");  // a second Pressed while held
  host.sources.deliver(0);                   // Released
  ASSERT_TRUE(test_support::eventually([&] { return host.dictation->calls().size() >= 2; }, 5s));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(host.dictation->calls(), (std::vector<std::string>{"start", "finalize"}));
  EXPECT_FALSE(host.state().voice_modifier_held);
}

TEST(PushToTalk, IgnoredEvents) {
  ShortcutHost host;
  ASSERT_TRUE(host.configure("Command+Shift+R", "Option").ok);
  send_modifier(host, "Option", "Released");  // without an earlier Pressed
  send_modifier(host, "Shift", "Pressed");    // another id (registered directly, say)
  send_modifier(host, "Option", "pressed");   // the state word is case-sensitive
  host.handle().emit_text(kModifierShortcutEvent, R"({"shortcut":"Option"})");  // no state
  host.handle().emit_text(kModifierShortcutEvent, "not json");
  send_modifier(host, "Option", "Pressed");  // this one counts
  ASSERT_TRUE(test_support::eventually([&] { return !host.dictation->calls().empty(); }, 5s));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(host.dictation->calls(), (std::vector<std::string>{"start"}));
}

TEST(PushToTalk, AStartWhileNotIdleDoesNothingAndTheStopStillFinalizes) {
  ShortcutHost host;
  ASSERT_TRUE(host.configure("Command+Shift+R", "Option").ok);
  host.dictation->set_state(DictationRuntime::Processing);
  send_modifier(host, "Option", "Pressed");
  send_modifier(host, "Option", "Released");
  ASSERT_TRUE(test_support::eventually([&] { return !host.dictation->calls().empty(); }, 5s));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(host.dictation->calls(), (std::vector<std::string>{"finalize"}));
}

TEST(PushToTalk, AFallBackVoiceShortcutIgnoresModifierEvents) {
  ShortcutHost host({.trusted = false});
  host.service->accept_modifier_only = true;  // the fall-back takes the id
  auto r = host.configure("Command+Shift+R", "Option");
  ASSERT_TRUE(r.ok);
  ASSERT_EQ(r.value["voice"], nlohmann::ordered_json::parse(R"({"registered":true,"error":null})"));
  EXPECT_FALSE(host.state().voice_uses_native_modifier);
  send_modifier(host, "Option", "Pressed");
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(host.dictation->calls().empty());
}

TEST(ModifierListenerInstall, InstalledOnceWithTheStateLockFree) {
  dictation::reset_shortcut_state_for_tests();
  int installs = 0;
  auto install = [&]() -> framework::ListenerId {
    ++installs;
    // Another thread can take the state lock while the listener is being installed.
    auto other = std::async(std::launch::async, [] {
      return dictation::with_shortcut_state([](dictation::ShortcutRuntimeState&) {});
    });
    EXPECT_EQ(other.wait_for(2s), std::future_status::ready) << "the state lock is held during the install";
    return 77;
  };
  detail::ensure_modifier_listener_with(install);
  detail::ensure_modifier_listener_with(install);
  EXPECT_EQ(installs, 1);
  bool stored = false;
  dictation::with_shortcut_state(
      [&](dictation::ShortcutRuntimeState& s) { stored = s.modifier_listener_id == 77u; });
  EXPECT_TRUE(stored);
  dictation::reset_shortcut_state_for_tests();
}

// Through the real dictation and its queue: a release issued right after the press finalizes the
// recording the press started (started, then the too-short stop), and the dictation ends idle.
TEST(PushToTalk, PressAndImmediateReleaseRunInOrderOnTheDictationQueue) {
  auto config = std::make_shared<dictation::DictationConfig>();
  config->candidates = {{"lavfi", "lavfi", "sine=frequency=440:sample_rate=16000,arealtime"}};
  ShortcutHost host(
      {.recording_dictation = false, .more = [config](framework::Builder& b) { b.manage(config); }});
  std::mutex m;
  std::vector<std::string> dictation_events;
  std::string last_message;
  host.handle().listen("native_dictation_event", [&](const framework::Event& e) {
    std::lock_guard lock(m);
    const Json payload = Json::parse(e.payload);
    dictation_events.push_back(payload["eventType"].get<std::string>());
    if (payload.contains("message") && payload["message"].is_string())
      last_message = payload["message"].get<std::string>();
  });
  ASSERT_TRUE(host.configure("Command+Shift+R", "Shift").ok);
  host.sources.deliver(kFlagShift);
  host.sources.deliver(0);
  ASSERT_TRUE(test_support::eventually(
      [&] {
        std::lock_guard lock(m);
        return !dictation_events.empty() &&
               (dictation_events.back() == "stopped" || dictation_events.back() == "error");
      },
      60s));  // the sidecar check, FFmpeg's open and its quit, on a busy machine
  ASSERT_TRUE(test_support::eventually([] { return dictation::dictation_queue().pending() == 0; }, 30s));
  EXPECT_EQ(dictation::current_dictation_state(), DictationRuntime::Idle);
  std::lock_guard lock(m);
  ASSERT_GE(dictation_events.size(), 2u);
  EXPECT_EQ(dictation_events[0], "started");
  EXPECT_EQ(dictation_events.back(), "stopped") << "the finalize found the recording: " << last_message;
}

}  // namespace
}  // namespace vantrel::shortcuts_test
