// The shortcut handlers: the voice toggle's 250 ms debounce, the video shortcut's latch and
// 350 ms debounce, push-to-talk pairing, the listener installed with the state lock free, and
// push-to-talk through the real dictation queue (a release right after the press finds the
// recording that the press started), and the toggle's second press while FFmpeg still opens.

#include <gtest/gtest.h>

#include <future>

#include "app_state/child_registry.hpp"
#include "dictation/dictation.hpp"
#include "shortcut_host.hpp"
#include "headless/hang_guard.hpp"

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
  ASSERT_TRUE(test_support::eventually([&] { return host.dictation->calls().size() >= 2; }));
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
  ASSERT_TRUE(test_support::eventually([&] { return !host.dictation->calls().empty(); }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(host.dictation->calls(), (std::vector<std::string>{"start"}));
}

TEST(PushToTalk, AStartWhileNotIdleDoesNothingAndTheStopStillFinalizes) {
  ShortcutHost host;
  ASSERT_TRUE(host.configure("Command+Shift+R", "Option").ok);
  host.dictation->set_state(DictationRuntime::Processing);
  send_modifier(host, "Option", "Pressed");
  send_modifier(host, "Option", "Released");
  ASSERT_TRUE(test_support::eventually([&] { return !host.dictation->calls().empty(); }));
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
    EXPECT_EQ(other.wait_for(test_support::kHangGuard), std::future_status::ready) << "the state lock is held during the install";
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
  ASSERT_TRUE(test_support::eventually([] { return dictation::dictation_queue().pending() == 0; }));
  // "stopped" is sent just before the state returns to idle: wait for that too.
  EXPECT_TRUE(test_support::eventually(
      [] { return dictation::current_dictation_state() == DictationRuntime::Idle; }));
  std::lock_guard lock(m);
  ASSERT_GE(dictation_events.size(), 3u);
  EXPECT_EQ(dictation_events[0], "starting");
  EXPECT_EQ(dictation_events[1], "started");
  EXPECT_EQ(dictation_events.back(), "stopped") << "the finalize found the recording: " << last_message;
}

// Through the real dictation queue, with an FFmpeg that opens only when the test lets it: the
// state is Starting from the first press on, so the second press (300 ms later, past the debounce)
// finalizes the dictation the first one started instead of queueing a second start; the tray and
// the page hear of the start at once.
TEST(VoiceToggle, ASecondPressWhileFfmpegOpensEndsTheDictation) {
  test_support::TempFolder tools;
  const auto script = dictation_test::write_script(tools / "ffmpeg", dictation_test::kFakeFfmpeg);
  ScopedEnv ffmpeg("VANTREL_FFMPEG_PATH", script.string()), ffprobe("VANTREL_FFPROBE_PATH", script.string());
  const auto open_gate = tools / "open";
  ScopedEnv gate("FAKE_OPEN_GATE", open_gate.string());
  auto config = std::make_shared<dictation::DictationConfig>();
  config->candidates = {{"fake", "fake", "gated"}};
  config->timings.open_wait = 60s;  // the gate decides when FFmpeg opens
  ShortcutHost host(
      {.recording_dictation = false, .more = [config](framework::Builder& b) { b.manage(config); }});
  std::mutex m;
  std::vector<std::string> seen;
  for (const char* name : {"native_dictation_event", "vantrel:tray-state"}) {
    host.handle().listen(name, [&, name](const framework::Event& e) {
      const Json payload = Json::parse(e.payload);
      std::lock_guard lock(m);
      seen.push_back(std::string_view(name) == "vantrel:tray-state" ? "tray:" + payload["state"].get<std::string>()
                                                                     : payload["eventType"].get<std::string>());
    });
  }
  auto events = [&] {
    std::lock_guard lock(m);
    return seen;
  };
  auto has = [&](std::string_view event) {
    const auto all = events();
    return std::ranges::find(all, event) != all.end();
  };
  ASSERT_TRUE(host.configure("Command+Shift+R", "Command+Shift+D").ok);
  const std::string voice = "Command+Shift+D";

  host.now = 1'000'000;
  ASSERT_TRUE(host.service->send(voice, KeyState::pressed));
  ASSERT_TRUE(test_support::eventually([&] { return has("starting"); }));
  EXPECT_EQ(dictation::current_dictation_state(), DictationRuntime::Starting);
  host.now = 1'000'300;
  ASSERT_TRUE(host.service->send(voice, KeyState::pressed));
  EXPECT_EQ(dictation::dictation_queue().pending(), 2u);  // the start, waiting for FFmpeg, and the next
  dictation_test::write_script(open_gate, "");

  ASSERT_TRUE(test_support::eventually([&] { return has("stopped") || has("error"); }, test_support::kHangGuard))
      << ::testing::PrintToString(events());
  ASSERT_TRUE(test_support::eventually([] { return dictation::dictation_queue().pending() == 0; }));
  EXPECT_EQ(events(), (std::vector<std::string>{"tray:voice_starting", "starting", "tray:voice_recording", "started",
                                                "tray:voice_processing", "processing", "tray:idle", "stopped"}));
  EXPECT_TRUE(test_support::eventually(
      [] { return dictation::current_dictation_state() == DictationRuntime::Idle; }));
  EXPECT_TRUE(app_state::ChildRegistry::instance().pids().empty());
  EXPECT_EQ(host.folders.left_recordings(), std::vector<std::filesystem::path>{});
  // Whatever went wrong, no dictation outlives the test.
  if (dictation::current_dictation_state() == DictationRuntime::Recording)
    runtime::block_on(dictation::finalize_native_dictation_internal(host.handle()));
}

}  // namespace
}  // namespace vantrel::shortcuts_test
