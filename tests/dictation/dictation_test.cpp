// The dictation state machine through its commands, the tray's items and the serial queue: the
// transition table with the recorded events (order and all five keys), the 500 ms / 1024-byte
// bounds, the options from `state_v1`, the refusals that leave the screen-recording guard alone,
// and start and finalize issued back to back.

#include <gtest/gtest.h>

#include <thread>

#include "app_state/child_registry.hpp"
#include "dictation/dictation.hpp"
#include "dictation/shortcut_runtime_state.hpp"
#include "dictation_host.hpp"
#include "headless/process_guards.hpp"
#include "tray/tray_controller.hpp"
#include "headless/hang_guard.hpp"
#include "headless/small_disk.hpp"

namespace vantrel::dictation_test {
namespace {

namespace fs = std::filesystem;
using dictation::DictationRuntime;
using dictation::MicrophoneCaptureCandidate;

// The endpoint that receives a finished recording. The tests count requests on this path to prove
// that a refused, short or failed dictation sent nothing.
constexpr std::string_view kPath = "/api/audio/transcriptions";
// A 440 Hz sine that FFmpeg generates itself, so the real recorder runs without a microphone. The
// arealtime filter paces it to the wall clock; without it FFmpeg would produce samples as fast as
// it can write them, and the audio would no longer match the time slept.
const MicrophoneCaptureCandidate kTone{"lavfi", "lavfi", "sine=frequency=440:sample_rate=16000,arealtime"};

// Absent values must appear as null, not be left out, and the keys keep this order, because the
// comparison is on the exact JSON text.
TEST(DictationEvents, PayloadsHaveAllFiveKeysInOrder) {
  EXPECT_EQ(dictation::native_dictation_event_json("started", 17, std::nullopt, std::nullopt, std::nullopt),
            R"({"eventType":"started","startedAt":17,"durationMs":null,"text":null,"message":null})");
  // The text holds quotes, so this also shows that the payload is escaped as JSON and not pasted
  // together.
  EXPECT_EQ(
      dictation::native_dictation_event_json("transcribed", std::nullopt, 900, "a \"b\"", std::nullopt),
      R"({"eventType":"transcribed","startedAt":null,"durationMs":900,"text":"a \"b\"","message":null})");
}

// The whole path with the real FFmpeg: start falls through to a working candidate, stop finalizes
// the file, the fake server answers, and each step leaves its event. The later tests use the fake
// tools and check one deviation each.
TEST(DictationFlow, RecordsTheToneAndTranscribesIt) {
  // An empty value stands for no override, so the host does not pick up the fake tools. Both are
  // declared before the host and therefore destroyed after it, which keeps the environment steady
  // for as long as the host lives.
  ScopedEnv a("VANTREL_FFMPEG_PATH", std::nullopt), b("VANTREL_FFPROBE_PATH", std::nullopt);
  // The first candidate names an input format that FFmpeg does not know and fails; the start has
  // to go on to the tone. If it gave up at the first failure, the command would answer with an
  // error.
  DictationHost host({.config = with_candidates({{"bogus", "no_such_input_format", "x"}, kTone})});
  auto started = host.app->invoke("start_native_dictation_command", Json::object());
  ASSERT_TRUE(started.ok) << started.text;
  EXPECT_EQ(started.text, "null");
  EXPECT_EQ(dictation::current_dictation_state(), DictationRuntime::Recording);
  // Real time, as no clock is fixed here. It lies above the 500 ms minimum, and the recording is
  // already running when the sleep begins, so the reported length must be at least 900.
  std::this_thread::sleep_for(900ms);
  auto stopped = host.app->invoke("stop_native_dictation_command", Json::object());
  ASSERT_TRUE(stopped.ok) << stopped.text;
  EXPECT_EQ(dictation::current_dictation_state(), DictationRuntime::Idle);
  // The events are polled for because the stop's answer does not prove that the listener has
  // already recorded the last one. Eight is the full sequence: four steps, each a tray state
  // followed by its dictation event.
  ASSERT_TRUE(test_support::eventually([&] { return host.event_names().size() == 8; }));
  EXPECT_EQ(host.event_names(),
            (std::vector<std::string>{"tray:voice_starting", "starting", "tray:voice_recording", "started",
                                      "tray:voice_processing", "processing", "tray:idle", "transcribed"}));
  auto first = host.last_event("started");
  auto done = host.last_event("transcribed");
  ASSERT_TRUE(first && done);
  EXPECT_TRUE((*first)["startedAt"].is_number_integer());
  EXPECT_EQ((*done)["text"], "hello world");
  EXPECT_GE((*done)["durationMs"].get<std::int64_t>(), 900);
  // The raw payloads are compared as well, since event_names reduces them to one word and would
  // not show a changed key or a missing null.
  EXPECT_EQ(host.events()[0].payload, R"({"state":"voice_starting"})");
  EXPECT_EQ(host.events()[1].payload,
            R"({"eventType":"starting","startedAt":null,"durationMs":null,"text":null,"message":null})");
  EXPECT_EQ(host.events()[2].payload, R"({"state":"voice_recording"})");
  auto sent = host.server.requests(kPath);
  ASSERT_EQ(sent.size(), 1u);
  // This host has no settings database and the start had no arguments, so the request carries the
  // default model and language, and the optional prompt and temperature are left out instead of
  // being sent empty.
  EXPECT_EQ(part(sent[0], "model")->content, "google/gemini-3-flash-preview-transcribe");
  EXPECT_EQ(part(sent[0], "language")->content, "en");
  EXPECT_FALSE(part(sent[0], "prompt"));
  EXPECT_FALSE(part(sent[0], "temperature"));
  EXPECT_EQ(part(sent[0], "file")->filename, "dictation.wav");
  EXPECT_EQ(part(sent[0], "file")->content.substr(0, 4), "RIFF");
  // The length sent to the server is the one announced in the event, so both come from a single
  // measurement.
  EXPECT_EQ(part(sent[0], "durationMs")->content, std::to_string((*done)["durationMs"].get<std::int64_t>()));
  // An empty registry means that neither the failed candidate nor the recorder is still listed as
  // a running child.
  EXPECT_TRUE(app_state::ChildRegistry::instance().pids().empty());
}

// The real FFmpeg records onto a recording folder on a 96 KB file system until the disk is full:
// the dictation fails naming the disk, through its "error" event and the stop's answer, and the
// cut recording is neither uploaded nor left behind.
TEST(DictationFlow, ADictationOnAFullDiskFailsNamingTheDiskAndUploadsNothing) {
  ScopedEnv a("VANTREL_FFMPEG_PATH", std::nullopt), b("VANTREL_FFPROBE_PATH", std::nullopt);
  DictationHost host({.config = with_candidates({kTone})});
  // Placed over the recording folder after the host has made it, and destroyed before the host, so
  // the host's folders are removed last.
  test_support::SmallDisk disk(host.folders.recording_folder(), "96k");
  // Not every machine lets a test mount a file system; there the test is skipped with the reason,
  // as it could not tell anything.
  if (!disk.mounted()) GTEST_SKIP() << disk.why_not();
  auto started = host.app->invoke("start_native_dictation_command", Json::object());
  ASSERT_TRUE(started.ok) << started.text;
  // The stop waits until no byte is free. Stopped earlier, the recording could still be complete
  // and would be transcribed like any other.
  ASSERT_TRUE(test_support::eventually([&] { return disk.free_bytes() == 0; }, test_support::kHangGuard));
  auto stopped = host.app->invoke("stop_native_dictation_command", Json::object());
  EXPECT_FALSE(stopped.ok);
  EXPECT_NE(stopped.text.find(dictation::kDiskFullMessage), std::string::npos) << stopped.text;
  ASSERT_TRUE(host.wait_for_event("error", test_support::kHangGuard));
  EXPECT_EQ((*host.last_event("error"))["message"], dictation::kDiskFullMessage);
  EXPECT_FALSE(host.last_event("transcribed"));
  // The tray state comes before the dictation event here too, so the error must be the last thing
  // recorded.
  EXPECT_EQ(host.event_names().back(), "error");
  EXPECT_EQ(host.server.request_count(kPath), 0u);
  EXPECT_EQ(dictation::current_dictation_state(), DictationRuntime::Idle);
  EXPECT_EQ(host.folders.left_recordings(), std::vector<fs::path>{});
  EXPECT_TRUE(app_state::ChildRegistry::instance().pids().empty());
}

// A stop while idle succeeds with null and is silent: no "stopped", no error, and no tray state
// that could overwrite what the tray shows.
TEST(DictationFlow, FinalizeWithNothingRecordedDoesNothing) {
  DictationHost host;
  auto r = host.app->invoke("stop_native_dictation_command", Json::object());
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.text, "null");
  // Absence cannot be waited for, so a late event gets 100 ms to arrive before the record is
  // checked.
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(host.events().empty());
}

// Both minimums are inclusive and both must hold: 500 ms with 1024 bytes is sent, 499 ms with 4096
// bytes is not, and neither is 800 ms with 1023 bytes.
TEST(DictationFlow, TooShortBoundsAndTheClock) {
  // Declared before the host and so destroyed after it: the host's destructor may still finalize a
  // running recording, and the tool paths must hold until then.
  FakeTools tools;
  struct Case {
    std::string name;
    std::int64_t advance_ms;
    std::int64_t wall_step_ms;  // the wall clock set meanwhile
    int bytes;
    bool transcribed;
    // The expected length in the final event. It equals advance_ms in every row, whatever
    // wall_step_ms is.
    std::int64_t duration;
  } cases[] = {
      {"499 ms", 499, 0, 4096, false, 499},
      {"500 ms and 1024 bytes", 500, 0, 1024, true, 500},
      {"1023 bytes", 800, 0, 1023, false, 800},
      // The length is the steady clock's: setting the wall clock during a dictation changes it not.
      {"a 4 s dictation, the wall clock set back 60 s", 4000, -60'000, 4096, true, 4000},
      {"a 4 s dictation, the wall clock set forward 1 h", 4000, 3'600'000, 4096, true, 4000},
      {"a tap, the wall clock set forward 1 h", 200, 3'600'000, 4096, false, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Fixed before the host exists, so no part of the dictation runs on real time. With the clocks
    // standing still, the lengths can be compared exactly instead of with a tolerance.
    FixedClock clock;
    // The number after "bytes:" tells the fake FFmpeg how much to record, which lets the size be
    // tested apart from the length.
    DictationHost host({.config = with_candidates({{"fake", "fake", "bytes:" + std::to_string(c.bytes)}})});
    ASSERT_TRUE(host.app->invoke("start_native_dictation_command", Json::object()).ok);
    ASSERT_TRUE(host.wait_for_event("started"));
    auto started = host.last_event("started");
    ASSERT_TRUE(started);
    EXPECT_EQ((*started)["startedAt"], clock.ms());  // the wall clock, as the user reads it
    // The time passes in two halves with the wall clock set in between. For 4000 ms and a step of
    // -60000 the steady clock gains 2000 + 2000 = 4000, while the wall clock ends 56000 behind its
    // start; a length taken from the wall clock would be negative.
    clock.advance(std::chrono::milliseconds(c.advance_ms / 2));
    clock.step_wall(std::chrono::milliseconds(c.wall_step_ms));
    // The rest is a subtraction and not a second half, so an odd value is kept whole: 499 is split
    // into 249 and 250.
    clock.advance(std::chrono::milliseconds(c.advance_ms - c.advance_ms / 2));
    auto r = host.app->invoke("stop_native_dictation_command", Json::object());
    ASSERT_TRUE(r.ok) << r.text;
    // Too short is an ordinary ending and not a failure: the command succeeds with null, and the
    // reason is told through the "stopped" event.
    EXPECT_EQ(r.text, "null");
    ASSERT_TRUE(host.wait_for_event(c.transcribed ? "transcribed" : "stopped"));
    auto end = host.last_event(c.transcribed ? "transcribed" : "stopped");
    EXPECT_EQ((*end)["durationMs"], c.duration);
    if (!c.transcribed) {
      EXPECT_EQ((*end)["message"], "Recording too short. Try speaking longer.");
      EXPECT_EQ(host.server.request_count(kPath), 0u);
    } else {
      // The upload must carry the steady clock's length as well, not just the event.
      auto sent = host.server.requests(kPath);
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_EQ(part(sent[0], "durationMs")->content, std::to_string(c.duration));
    }
    EXPECT_EQ(host.event_names().back(), c.transcribed ? "transcribed" : "stopped");
    // The tray goes back to idle before the final event is sent, whichever way the dictation ends.
    EXPECT_EQ(host.event_names()[host.event_names().size() - 2], "tray:idle");
    EXPECT_EQ(dictation::current_dictation_state(), DictationRuntime::Idle);
    // No recording file is left behind, in the host's recording folder or its TMPDIR.
    EXPECT_EQ(host.folders.left_recordings(), std::vector<fs::path>{});
  }
}

// A refused start changes nothing: only its "refused" event, which names the running recording's
// start, so that whoever shows the dictation keeps showing it (no "error", no tray state).
TEST(DictationFlow, RefusalsSendOnlyTheRefusedEventWithTheRunningRecording) {
  FakeTools tools;
  DictationHost host({.config = with_candidates({{"fake", "fake", "bytes:4096"}})});
  ASSERT_TRUE(host.app->invoke("start_native_dictation_command", Json::object()).ok);
  ASSERT_TRUE(host.wait_for_event("started"));
  // Kept as JSON so that its text can be put unchanged into the expected payload below.
  const Json since = (*host.last_event("started"))["startedAt"];
  ASSERT_TRUE(since.is_number_integer());
  // Drops the events of the successful start, so that index 0 is the first event of the refusal.
  host.clear_events();
  auto again = host.app->invoke("start_native_dictation_command", Json::object());
  ASSERT_FALSE(again.ok);
  EXPECT_EQ(again.error_text(), "Dictation is already recording.");
  ASSERT_TRUE(host.wait_for_event("refused"));
  EXPECT_EQ(host.events().at(0).payload,
            R"({"eventType":"refused","startedAt":)" + since.dump() +
                R"(,"durationMs":null,"text":null,"message":"Dictation is already recording."})");
  // The tray's Start, queued as the tray queues it.
  dictation::submit_start(host.handle());
  // The queued start has no answer to wait for, so the test waits for its event and then for an
  // empty queue, after which the comparison with exactly two names can also catch an extra one.
  ASSERT_TRUE(test_support::eventually([&] { return host.events().size() == 2; }));
  ASSERT_TRUE(test_support::eventually([] { return dictation::dictation_queue().pending() == 0; }));
  EXPECT_EQ(host.event_names(), (std::vector<std::string>{"refused", "refused"}));
  // The command and the queue refuse alike: same message and same startedAt, that of the recording
  // still running.
  EXPECT_EQ(host.events().at(1).payload, host.events().at(0).payload);
  EXPECT_EQ(dictation::current_dictation_state(), DictationRuntime::Recording);
  ASSERT_TRUE(host.app->invoke("stop_native_dictation_command", Json::object()).ok);
}

TEST(DictationFlow, AStartRefusedDuringAScreenRecordingLeavesTheGuardSet) {
  FakeTools tools;
  DictationHost host({.config = with_candidates({{"fake", "fake", "bytes:4096"}})});
  // The page's state is written with spaces and capitals on purpose: the listener has to trim it
  // and ignore case, or the guard would stay off.
  ASSERT_TRUE(host.app->page_emit("main", "vantrel:tray-state", {{"state", " Video_Recording "}}).ok);
  // The flag is an optional, and value_or(false) treats an empty one as not set yet, so the wait
  // goes on until the listener has really seen the state.
  ASSERT_TRUE(test_support::eventually([] { return dictation::screen_recording_active().value_or(false); }));
  // The second round is the point of the test. If the first refusal had sent "tray:idle", the
  // listener would have cleared the guard and this start would go through during the screen
  // recording.
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    // The host listens to tray states as well, so the page's own event may be in the record and
    // has to go before the names are compared.
    host.clear_events();
    auto r = host.app->invoke("start_native_dictation_command", Json::object());
    ASSERT_FALSE(r.ok);
    EXPECT_EQ(r.error_text(), "Stop screen recording before starting dictation.");
    ASSERT_TRUE(host.wait_for_event("refused"));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(host.event_names(), std::vector<std::string>{"refused"});
    // Null, since no dictation is running; a refusal during a dictation carries that recording's
    // start instead.
    EXPECT_TRUE((*host.last_event("refused"))["startedAt"].is_null());
    EXPECT_TRUE(dictation::screen_recording_active().value_or(false));
    EXPECT_EQ(dictation::current_dictation_state(), DictationRuntime::Idle);
  }
  ASSERT_TRUE(host.app->page_emit("main", "vantrel:tray-state", {{"state", "idle"}}).ok);
  // Here value_or(true) makes an empty flag count as still set, the reverse of the wait above, so
  // neither wait can end on a missing value.
  ASSERT_TRUE(test_support::eventually([] { return !dictation::screen_recording_active().value_or(true); }));
  // The guard was the sole obstacle: once the page reports idle, the same command succeeds.
  EXPECT_TRUE(host.app->invoke("start_native_dictation_command", Json::object()).ok);
  EXPECT_TRUE(host.app->invoke("stop_native_dictation_command", Json::object()).ok);
}

// The dictation starts first and the screen recording begins while it runs. From then on the tray
// state belongs to the screen recording, and the dictation must end without touching it.
TEST(DictationFlow, ADictationEndingDuringAScreenRecordingKeepsTheGuard) {
  FakeTools tools;
  DictationHost host({.config = with_candidates({{"fake", "fake", "bytes:40000"}})});
  ASSERT_TRUE(host.app->invoke("start_native_dictation_command", Json::object()).ok);
  ASSERT_TRUE(host.app->page_emit("main", "vantrel:tray-state", {{"state", "video_recording"}}).ok);
  ASSERT_TRUE(test_support::eventually([] { return dictation::screen_recording_active().value_or(false); }));
  // Takes the recording past 500 ms of real time; with 40000 bytes it is long enough on both
  // counts and ends in "transcribed".
  std::this_thread::sleep_for(550ms);
  // Cleared just before the stop, so the comparison covers the ending alone.
  host.clear_events();
  ASSERT_TRUE(host.app->invoke("stop_native_dictation_command", Json::object()).ok);
  ASSERT_TRUE(host.wait_for_event("transcribed"));
  std::this_thread::sleep_for(100ms);
  // Neither "tray:voice_processing" nor "tray:idle" may appear. The activity listener reads tray
  // states, and an idle one would switch the guard off while the screen is still being recorded.
  EXPECT_EQ(host.event_names(), (std::vector<std::string>{"processing", "transcribed"}));
  EXPECT_TRUE(dictation::screen_recording_active().value_or(false));
}

TEST(DictationFlow, StartAndFinalizeBackToBackAlwaysEndIdle) {
  FakeTools tools;
  // 100 bytes is below the 1024 minimum, so each round ends as too short however fast the machine
  // is, and no round depends on the server.
  DictationHost host({.config = with_candidates({{"fake", "fake", "bytes:100"}})});
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    // Through the commands, both issued before either answers.
    auto start = host.app->start_invoke("start_native_dictation_command", Json::object());
    // The stop must run behind the start. If it overtook it, it would find nothing recorded and
    // succeed without effect, and the start would then leave a recording running, which the state
    // check after both answers would catch.
    auto stop = host.app->start_invoke("stop_native_dictation_command", Json::object());
    EXPECT_TRUE(host.app->wait(start).ok);
    EXPECT_TRUE(host.app->wait(stop).ok);
    EXPECT_EQ(dictation::current_dictation_state(), DictationRuntime::Idle);
    EXPECT_TRUE(app_state::ChildRegistry::instance().pids().empty());
    // Through the queue, as the tray and the shortcut handlers issue them.
    dictation::submit_start(host.handle());
    dictation::submit_finalize(host.handle());
    ASSERT_TRUE(test_support::eventually([] { return dictation::dictation_queue().pending() == 0; }));
    // The state is polled after the queue has drained, not read once, so the check does not depend
    // on which of the two changes first.
    ASSERT_TRUE(test_support::eventually(
        [] { return dictation::current_dictation_state() == DictationRuntime::Idle; }));
    EXPECT_TRUE(app_state::ChildRegistry::instance().pids().empty());
  }
}

// A start can fail before FFmpeg is run or after each candidate has exited. Both look the same
// from outside: the command's error, the same text in the "error" event, and a return to idle.
TEST(DictationFlow, FailedStartsSendIdleAndError) {
  FakeTools tools;
  struct Case {
    std::string name;
    // Replaces the fake's path for this row; with no value the fake FFmpeg stays in place and the
    // candidates decide the outcome.
    std::optional<std::string> ffmpeg;
    std::vector<MicrophoneCaptureCandidate> candidates;
    std::string text;
  } cases[] = {
      {"ffmpeg missing",
       "/no/such/ffmpeg",
       {{"fake", "fake", "x"}},
       "Microphone recording backend unavailable: Processing error: FFmpeg is not available (expected at "
       "/no/such/ffmpeg)."},
      {"no candidate stays up",
       std::nullopt,
       {{"fake", "fake", "exit1"}},
       "Failed to start microphone recording with available ffmpeg backends: fake (exit1) exited immediately "
       "with "
       "status exit status: 1: [in#0] Error opening input exit1: No such device"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An optional, so that a row can go without an override. It is declared ahead of the host,
    // which therefore sees the path from its start-up until it is gone.
    std::optional<ScopedEnv> env;
    if (c.ffmpeg) env.emplace("VANTREL_FFMPEG_PATH", *c.ffmpeg);
    DictationHost host({.config = with_candidates(c.candidates)});
    auto r = host.app->invoke("start_native_dictation_command", Json::object());
    ASSERT_FALSE(r.ok);
    EXPECT_EQ(r.error_text(), c.text);
    ASSERT_TRUE(host.wait_for_event("error"));
    // "starting" is announced before the tool is checked, so even a missing FFmpeg gives the full
    // pair of start events, and "tray:idle" must follow to take the starting state back.
    EXPECT_EQ(host.event_names(), (std::vector<std::string>{"tray:voice_starting", "starting", "tray:idle", "error"}));
    EXPECT_EQ((*host.last_event("error"))["message"], c.text);
    EXPECT_EQ(dictation::current_dictation_state(), DictationRuntime::Idle);
  }
}

// Two failures after a good recording, on one host: the first arises before anything is sent, the
// second is the server's answer. The second start also shows that a failed transcription leaves
// the dictation usable.
TEST(DictationFlow, TranscriptionFailuresEndInErrorWithTheDuration) {
  FakeTools tools;
  DictationHost host({.config = with_candidates({{"fake", "fake", "bytes:4096"}})});
  // Hints longer than the prompt limit pass the start and fail after the recording.
  ASSERT_TRUE(host.app->invoke("start_native_dictation_command", {{"prompt", std::string(1001, 'h')}}).ok);
  std::this_thread::sleep_for(550ms);
  auto r = host.app->invoke("stop_native_dictation_command", Json::object());
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.error_text(), "Validation error: Prompt must be 1000 characters or less");
  ASSERT_TRUE(host.wait_for_event("error"));
  auto error = host.last_event("error");
  ASSERT_TRUE(error);
  // The audio did exist, so the error tells its length, unlike a failed start. 550 ms were slept,
  // hence at least 500.
  EXPECT_GE((*error)["durationMs"].get<std::int64_t>(), 500);
  EXPECT_EQ((*error)["message"], "Validation error: Prompt must be 1000 characters or less");

  // Queued for the next POST to the path. The prompt failure above sent no request, so the reply
  // is still there for the second dictation.
  host.server.enqueue("POST", std::string(kPath), fake_server::Reply::json(500, R"({"message":"boom"})"));
  ASSERT_TRUE(host.app->invoke("start_native_dictation_command", Json::object()).ok);
  std::this_thread::sleep_for(550ms);
  auto failed = host.app->invoke("stop_native_dictation_command", Json::object());
  ASSERT_FALSE(failed.ok);
  EXPECT_EQ(failed.error_text(), "Server proxy error: boom (HTTP Status: 500)");
  // The first failure's event is still in the record, so waiting for any "error" would end at
  // once. Matching the message waits for the second one.
  ASSERT_TRUE(test_support::eventually([&] {
    return host.last_event("error") && (*host.last_event("error"))["message"] == failed.error_text();
  }));
  // One request for two dictations: the prompt that was too long was stopped before the upload.
  EXPECT_EQ(host.server.request_count(kPath), 1u);
  EXPECT_EQ(dictation::current_dictation_state(), DictationRuntime::Idle);
}

// The WAV's little-endian 32-bit field at `at`.
std::uint32_t u32_at(const std::string& b, std::size_t at) {
  // Goes from the highest byte down. The bytes 24 7D 00 00 (hex) give 0, 0, 7D and then 7D24,
  // which is 32036. The cast to unsigned char matters where char is signed: a byte of 80 or more
  // would be extended with ones and overwrite the upper bits.
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(b[at + static_cast<std::size_t>(i)]);
  return v;
}

// How a stop ends, whatever FFmpeg does with the "q": what it wrote is kept and sent; a recording
// that left no file at all is the too-short case, not a failure.
TEST(DictationFlow, StopEndingsKeepWhatWasRecorded) {
  FakeTools tools;
  struct Case {
    std::string name;
    std::string input;
    // Empty braces keep the default waits. The row that ignores the quit shortens quit_wait to one
    // second, so the test does not sit out the default before the recorder is killed.
    dictation::RecorderTimings timings;
    bool transcribed;
  } cases[] = {
      {"quits slowly (2.5 s): waited for", "slowquit", {}, true},
      {"ignores the quit: killed, the written audio sent with its sizes set", "ignoreq",
       {.quit_wait = 1000ms}, true},
      {"no file after the stop: too short", "vanish", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FixedClock clock;
    auto config = with_candidates({{"fake", "fake", c.input}});
    config.timings = c.timings;
    DictationHost host({.config = config});
    ASSERT_TRUE(host.app->invoke("start_native_dictation_command", Json::object()).ok);
    // One second on the fixed clock puts every row past the 500 ms minimum. The "vanish" row can
    // therefore be too short solely because its file is missing.
    clock.advance(1000ms);
    auto r = host.app->invoke("stop_native_dictation_command", Json::object());
    ASSERT_TRUE(r.ok) << r.text;
    ASSERT_TRUE(host.wait_for_event(c.transcribed ? "transcribed" : "stopped", test_support::kHangGuard));
    // The streamed part is evaluated just when the expectation fails, that is when there is an
    // error event, so the dereference has a value to work on.
    EXPECT_FALSE(host.last_event("error")) << host.last_event("error")->dump();
    if (c.transcribed) {
      auto sent = host.server.requests(kPath);
      ASSERT_EQ(sent.size(), 1u);
      const std::string wav = part(sent[0], "file")->content;
      // One header of 44 bytes and 32000 bytes of audio. It is asserted and not merely expected,
      // because the reads at 4 and 40 below rely on the length.
      ASSERT_EQ(wav.size(), 32044u);
      // The RIFF size leaves out its own first 8 bytes: 32044 - 8 = 32036. A recorder that is
      // killed cannot fill in the sizes itself, so the "ignoreq" row shows that they are set
      // afterwards.
      EXPECT_EQ(u32_at(wav, 4), 32036u);   // RIFF size
      EXPECT_EQ(u32_at(wav, 40), 32000u);  // data size
    } else {
      EXPECT_EQ((*host.last_event("stopped"))["message"], "Recording too short. Try speaking longer.");
      EXPECT_EQ(host.server.request_count(kPath), 0u);
    }
    EXPECT_EQ(dictation::current_dictation_state(), DictationRuntime::Idle);
    EXPECT_TRUE(app_state::ChildRegistry::instance().pids().empty());
  }
}

// A push-to-talk tap: press and release before FFmpeg has opened the device. The finalize waits for
// the start, which waits for FFmpeg; the recording ends where the finalize took it, so it is too
// short, not a failure, however long FFmpeg then takes to quit: here a second of the clock passes
// while it quits and it leaves a whole second of audio, which would make a dictation if the length
// ran to FFmpeg's exit.
TEST(DictationFlow, APushToTalkTapBeforeFfmpegOpensEndsTooShort) {
  FakeTools tools;
  // Paths of files that do not exist yet. The fake FFmpeg is held at opening and at quitting until
  // the test creates the matching file, which fixes an order that would otherwise depend on
  // timing.
  const fs::path open_gate = tools.tmp / "open", quit_gate = tools.tmp / "quit";
  ScopedEnv a("FAKE_OPEN_GATE", open_gate.string()), b("FAKE_QUIT_GATE", quit_gate.string());
  FixedClock clock;
  auto config = with_candidates({{"fake", "fake", "gated"}});
  // Both waits are far longer than the test needs, so the recorder does not give up on the opening
  // or kill the process while the gates are closed.
  config.timings.open_wait = 60s;
  config.timings.quit_wait = 60s;
  DictationHost host({.config = config});
  dictation::submit_start(host.handle());
  dictation::submit_finalize(host.handle());
  // Shows that the start is under way. FFmpeg is still held at the first gate, and the finalize
  // was queued before this wait began.
  ASSERT_TRUE(host.wait_for_event("starting"));
  write_script(open_gate, "");  // FFmpeg opens now, the finalize already queued behind the start
  // "processing" marks that the finalize has taken the recording. Advancing the clock before this
  // point would count towards its length and turn the tap into a dictation of one second.
  ASSERT_TRUE(host.wait_for_event("processing", test_support::kHangGuard)) << ::testing::PrintToString(host.event_names());
  clock.advance(1000ms);  // while FFmpeg quits
  write_script(quit_gate, "");
  // Either ending stops the wait, so a wrong "transcribed" is reported at once with the events
  // seen and not after a timeout.
  ASSERT_TRUE(test_support::eventually([&] { return host.last_event("stopped") || host.last_event("transcribed"); }))
      << ::testing::PrintToString(host.event_names());
  EXPECT_EQ(host.event_names(),
            (std::vector<std::string>{"tray:voice_starting", "starting", "tray:voice_recording", "started",
                                      "tray:voice_processing", "processing", "tray:idle", "stopped"}));
  ASSERT_TRUE(host.last_event("stopped"));
  EXPECT_EQ((*host.last_event("stopped"))["message"], "Recording too short. Try speaking longer.");
  // Exactly 0: the fixed clock stood still from the start to the finalize, and the 1000 ms that
  // passed while FFmpeg was quitting are not counted.
  EXPECT_EQ((*host.last_event("stopped"))["durationMs"], 0);
  EXPECT_EQ(host.server.request_count(kPath), 0u);
  ASSERT_TRUE(test_support::eventually(
      [] { return dictation::current_dictation_state() == DictationRuntime::Idle; }));
}

// Two starts issued back to back (the tray's Start, then the shortcut): the first one announces
// the start and fails; the second, queued behind it, is the start on its way from then on and
// says so with a "starting" of its own before it records.
TEST(DictationFlow, AStartQueuedBehindAFailedOneAnnouncesItself) {
  FakeTools tools;
  const fs::path open_gate = tools.tmp / "open";
  // The gate holds the first FFmpeg until both starts are in the queue; otherwise the first could
  // fail before the second was issued.
  ScopedEnv a("FAKE_OPEN_GATE", open_gate.string()), b("FAKE_FAILED_FILE", (tools.tmp / "failed").string());
  DictationHost host({.config = with_candidates({{"fake", "fake", "failfirst"}})});
  dictation::submit_start(host.handle());
  dictation::submit_start(host.handle());
  ASSERT_TRUE(host.wait_for_event("starting"));
  write_script(open_gate, "");  // the first FFmpeg fails now, the second start already queued
  ASSERT_TRUE(host.wait_for_event("started")) << ::testing::PrintToString(host.event_names());
  // The first four events are the failed start, complete with its return to idle; the last four
  // are the second start. Without its own "starting", a viewer would go straight from the error to
  // a recording.
  EXPECT_EQ(host.event_names(),
            (std::vector<std::string>{"tray:voice_starting", "starting", "tray:idle", "error", "tray:voice_starting",
                                      "starting", "tray:voice_recording", "started"}));
  EXPECT_EQ(dictation::current_dictation_state(), DictationRuntime::Recording);
  // Issued right after the start, so the recording is too short and ends in "stopped" without
  // needing the server.
  dictation::submit_finalize(host.handle());
  ASSERT_TRUE(host.wait_for_event("stopped")) << ::testing::PrintToString(host.event_names());
  ASSERT_TRUE(test_support::eventually([] { return dictation::dictation_queue().pending() == 0; }));
  ASSERT_TRUE(test_support::eventually(
      [] { return dictation::current_dictation_state() == DictationRuntime::Idle; }));
  EXPECT_TRUE(app_state::ChildRegistry::instance().pids().empty());
}

// Before the trigger: the sidecar check runs once (at start-up), and the candidate that worked
// last is tried first; only FFmpeg's spawn is left on the way to the recording.
TEST(DictationFlow, TheSidecarCheckRunsOnceAndTheWorkingCandidateGoesFirst) {
  FakeTools tools;
  // The fake tools add a line to the first file for each version check and to the second for each
  // recording attempt, which makes the number and order of runs visible.
  const fs::path versions = tools.tmp / "versions", runs = tools.tmp / "runs";
  ScopedEnv a("FAKE_VERSION_FILE", versions.string()), b("FAKE_RUNS_FILE", runs.string());
  DictationHost host({.config = with_candidates({{"fake", "fake", "slowfail"}, {"fake", "fake", "bytes:4096"}})});
  // FFmpeg and FFprobe, each once with "-version", at start-up.
  ASSERT_TRUE(test_support::eventually([&] { return read_file(versions) == "version\nversion\n"; }))
      << read_file(versions);
  // Round one tries "slowfail", then "bytes:4096". Round two goes directly to "bytes:4096", which
  // gives three lines in all; with the configured order used again there would be four.
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    auto started = host.app->invoke("start_native_dictation_command", Json::object());
    ASSERT_TRUE(started.ok) << started.text;
    ASSERT_TRUE(host.app->invoke("stop_native_dictation_command", Json::object()).ok);
  }
  // Still two lines, one per tool, after two dictations: a start relies on the check made at
  // start-up.
  EXPECT_EQ(read_file(versions), "version\nversion\n");
  EXPECT_EQ(read_file(runs), "slowfail\nbytes:4096\nbytes:4096\n");
}

// Nothing is recorded, uploaded or charged that nobody can deliver: a start from the shortcuts or
// the tray waits for the page's dictation provider to listen.
TEST(DictationFlow, NativeStartsWaitForTheTranscriptsDelivery) {
  FakeTools tools;
  // The fake creates this file when it is run to record, so its absence proves that the refusal
  // came before FFmpeg was spawned.
  const fs::path runs = tools.tmp / "runs";
  ScopedEnv r("FAKE_RUNS_FILE", runs.string());
  DictationHost host({.config = with_candidates({{"fake", "fake", "bytes:4096"}}), .delivery = false});
  dictation::submit_start(host.handle());
  ASSERT_TRUE(host.wait_for_event("refused"));
  EXPECT_EQ(host.event_names(), std::vector<std::string>{"refused"});
  // The message says what the user can do. The event is a "refused" and not an "error", so the
  // tray state is left alone as in the other refusals.
  EXPECT_EQ((*host.last_event("refused"))["message"], "Sign in to use voice dictation.");
  EXPECT_EQ(dictation::current_dictation_state(), DictationRuntime::Idle);
  EXPECT_FALSE(fs::exists(runs));

  host.clear_events();
  // What the page's provider calls when it begins to listen. The same queued start, refused a
  // moment ago, now goes through.
  auto listening = host.app->invoke("set_dictation_listening_command", {{"listening", true}});
  ASSERT_TRUE(listening.ok) << listening.text;
  dictation::submit_start(host.handle());
  ASSERT_TRUE(host.wait_for_event("started"));
  dictation::submit_finalize(host.handle());
  ASSERT_TRUE(host.wait_for_event("stopped"));

  // Listening can end again, for instance when the provider goes away. The check belongs to each
  // start, so the earlier success does not carry over.
  ASSERT_TRUE(host.app->invoke("set_dictation_listening_command", {{"listening", false}}).ok);
  host.clear_events();
  dictation::submit_start(host.handle());
  ASSERT_TRUE(host.wait_for_event("refused"));
  EXPECT_EQ(host.event_names(), std::vector<std::string>{"refused"});
}

// Covers the reading of the stored text and its merge with the arguments. Values are trimmed, a
// non-blank argument wins over the stored value, and a text that is refused leaves the defaults.
// The two kinds of emptiness differ: a blank language keeps the stored one, an empty prompt clears
// the stored hints.
TEST(StartOptions, StoredPreferencesAndArguments) {
  using dictation::DictationStartOptions;
  using dictation::merge_start_options;
  using dictation::parse_persisted_voice_preferences;
  const std::optional<std::string> none;
  struct Case {
    std::string name;
    std::optional<std::string> state_v1;
    std::optional<std::string> language, prompt, model;
    // Empty braces stand for the defaults. In the rows that store "de" and still want the
    // defaults, one fault has voided the entire text, including the readable part.
    DictationStartOptions want;
  } cases[] = {
      {"no setting", std::nullopt, none, none, none, {}},
      {"not JSON", "{oops", none, none, none, {}},
      {"voicePreferences null", R"({"voicePreferences":null})", none, none, none, {}},
      {"trimmed language",
       R"({"voicePreferences":{"languageCode":" de "}})",
       none,
       none,
       none,
       {"de", none, std::string(dictation::kDefaultTranscriptionModel)}},
      {"empty language", R"({"voicePreferences":{"languageCode":""}})", none, none, none, {}},
      {"blank argument keeps stored",
       R"({"voicePreferences":{"languageCode":"fr"}})",
       "   ",
       none,
       none,
       {"fr", none, std::string(dictation::kDefaultTranscriptionModel)}},
      {"argument replaces stored",
       R"({"voicePreferences":{"languageCode":"fr"}})",
       " it ",
       none,
       " m2 ",
       {"it", none, "m2"}},
      {"stored hints trimmed",
       R"({"voicePreferences":{"vocabularyHints":"  Vantrel, FFmpeg "}})",
       none,
       none,
       none,
       {"en", "Vantrel, FFmpeg", std::string(dictation::kDefaultTranscriptionModel)}},
      {"empty prompt argument clears", R"({"voicePreferences":{"vocabularyHints":"x"}})", none, "", none, {}},
      {"stored model",
       R"({"voicePreferences":{"transcriptionModel":"openai/whisper"},"other":1})",
       none,
       none,
       none,
       {"en", none, "openai/whisper"}},
      {"a member of the wrong kind",
       R"({"voicePreferences":{"languageCode":"de","vocabularyHints":5}})",
       none,
       none,
       none,
       {}},
      {"voicePreferences a text", R"({"voicePreferences":"de"})", none, none, none, {}},
      {"a key given twice",
       R"({"voicePreferences":{"languageCode":"de","languageCode":"fr"}})",
       none,
       none,
       none,
       {}},
      {"text after the value", R"({"voicePreferences":{"languageCode":"de"}} x)", none, none, none, {}},
      // The whole text counts, not only the member: a fault in the history before it, or after it,
      // leaves the defaults as a text that is not JSON does.
      {"a key given twice in a transcript",
       R"({"voiceItems":[{"id":"a","id":"b"}],"voicePreferences":{"languageCode":"de"}})", none, none, none, {}},
      {"a byte that is not UTF-8 in a transcript",
       "{\"voiceItems\":[{\"text\":\"caf\xC3\"}],\"voicePreferences\":{\"languageCode\":\"de\"}}", none, none, none,
       {}},
      {"a number beyond a double in a recording",
       R"({"recordings":[{"durationMs":1e999}],"voicePreferences":{"languageCode":"de"}})", none, none, none, {}},
      {"a bad escape after the member",
       R"({"voicePreferences":{"languageCode":"de"},"shortcutPreferences":{"v":"\q"}})", none, none, none, {}},
      {"the member given twice",
       R"({"voicePreferences":{"languageCode":"de"},"voicePreferences":{"languageCode":"fr"}})", none, none, none,
       {}},
      {"escapes in the member and the history",
       R"({"voiceItems":[{"text":"\"\u00e9\n"}],"voicePreferences":{"languageCode":"\u0064e","vocabularyHints":"a\tb"}})",
       none, none, none, {"de", "a\tb", std::string(dictation::kDefaultTranscriptionModel)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<dictation::PersistedVoicePreferences> stored;
    // A missing setting skips the parser and a refused text comes back empty, so the merge sees
    // the same thing in both cases.
    if (c.state_v1) stored = parse_persisted_voice_preferences(*c.state_v1);
    EXPECT_EQ(merge_start_options(stored, c.language, c.prompt, c.model), c.want);
  }
}

TEST(StartOptions, StateV1ReachesTheTranscription) {
  FakeTools tools;
  DictationHost host({.with_database = true, .config = with_candidates({{"fake", "fake", "bytes:4096"}})});
  // Written before the first start, so the start finds it in the store. The spaces around the
  // values show that what is uploaded is the trimmed form.
  host.set_setting("state_v1", R"({"voicePreferences":{"languageCode":" de ","vocabularyHints":" Vantrel ",)"
                               R"("transcriptionModel":"m-stored"}})");
  ASSERT_TRUE(host.app->invoke("start_native_dictation_command", Json::object()).ok);
  std::this_thread::sleep_for(550ms);
  ASSERT_TRUE(host.app->invoke("stop_native_dictation_command", Json::object()).ok);
  auto sent = host.server.requests(kPath);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(part(sent[0], "language")->content, "de");
  EXPECT_EQ(part(sent[0], "prompt")->content, "Vantrel");
  EXPECT_EQ(part(sent[0], "model")->content, "m-stored");
}

// What a start reads follows every way the value changes: the page's write, a write beside the
// program, a removal, a write the strict reader refuses, and a large history before the member.
TEST(StartOptions, TheStoredPreferencesFollowEveryWrite) {
  DictationHost host({.with_database = true});
  // A second repository over the host's pool, so the test reads the same store that the page's
  // command writes to.
  db_utils::SettingsRepository settings(host.pool);
  auto language = [&]() -> std::optional<std::string> {
    auto stored = runtime::block_on(dictation::read_stored_voice_preferences(settings));
    // A marker apart from an empty optional: it means that no usable preferences were read,
    // whereas an empty result would mean preferences without a language.
    if (!stored) return "(none)";
    return stored->language_code;
  };
  auto page_write = [&](const std::string& value) {
    // An ASSERT leaves the lambda and not the test; the read that follows each write would then
    // show the old value.
    ASSERT_TRUE(host.app->invoke("set_key_value_command", {{"key", "state_v1"}, {"value", value}}).ok);
  };
  EXPECT_EQ(language(), "(none)");
  page_write(R"({"voicePreferences":{"languageCode":"de"}})");
  EXPECT_EQ(language(), "de");
  host.set_setting("state_v1", R"({"voicePreferences":{"languageCode":"fr"}})");
  EXPECT_EQ(language(), "fr");
  // The text after the object makes the whole value unreadable. The answer must be none: neither
  // "it" from the readable part nor "fr" from before.
  page_write(R"({"voicePreferences":{"languageCode":"it"}} trailing)");
  EXPECT_EQ(language(), "(none)");
  page_write(R"({"voicePreferences":{"languageCode":"es"}})");
  ASSERT_TRUE(runtime::block_on(settings.delete_value("state_v1")));
  EXPECT_EQ(language(), "(none)");
  // Some 190 KB of items, each with escaped characters and quotes, stand before the member, so the
  // reader has to get through all of them correctly to reach "pt".
  std::string history = R"({"version":4,"voiceItems":[)";
  for (int i = 0; i < 5000; ++i)
    history += std::string(i ? "," : "") + R"({"id":")" + std::to_string(i) + R"(","text":"caf\u00e9 \"x\""})";
  page_write(history + R"(],"voicePreferences":{"languageCode":"pt"}})");
  EXPECT_EQ(language(), "pt");
}

// A start takes the preferences of the last state the page wrote, checked when it was written:
// it does not read the value again (a row changed beside the program is not seen), and a store
// that nothing has written since the program opened it is read once, at the first start.
TEST(StartOptions, AStartUsesTheLastWriteTheStoreTook) {
  // Before any host: each host's background preparation reads the tools' paths from the
  // environment, which must not change while it runs.
  FakeTools tools;
  {
    DictationHost host({.with_database = true});
    db_utils::SettingsRepository settings(host.pool);
    // Shares the pool but not the repository object. It shows that the remembered preferences
    // belong to the open store and not to one repository.
    db_utils::SettingsRepository same_database(host.pool);
    auto language = [](const db_utils::SettingsRepository& repo) -> std::optional<std::string> {
      auto stored = runtime::block_on(db_utils::stored_voice_preferences(repo));
      if (!stored) return "(none)";
      return stored->language_code;
    };
    auto page_write = [&](const std::string& key, const std::string& value) {
      auto written = host.app->invoke("set_key_value_command", {{"key", key}, {"value", value}});
      ASSERT_TRUE(written.ok) << written.text;
    };
    // Written directly to the database file, beside the program, so this does not count as a write
    // that the store took.
    host.set_setting("state_v1", R"({"voicePreferences":{"languageCode":"fr"}})");
    EXPECT_EQ(language(settings), "fr");  // the first read
    host.set_setting("state_v1", R"({"voicePreferences":{"languageCode":"sv"}})");
    EXPECT_EQ(language(settings), "fr");  // read once: not again

    // The page's write goes through the store and replaces what was remembered, with no new read
    // needed.
    page_write("state_v1", R"({"version":4,"voiceItems":[{"id":"a","text":"x"}],"voicePreferences":)"
                           R"({"languageCode":"de","vocabularyHints":"Vantrel"}})");
    EXPECT_EQ(language(settings), "de");
    EXPECT_EQ(language(same_database), "de");
    host.set_setting("state_v1", R"({"voicePreferences":{"languageCode":"sv"}})");
    EXPECT_EQ(language(settings), "de");
    // The value has the same shape but stands under another key, so it must not be taken for the
    // page's state.
    page_write("shortcut_preferences_v1", R"({"voicePreferences":{"languageCode":"it"}})");
    EXPECT_EQ(language(settings), "de");

    // Another program run over the same file (a new pool) reads what the store holds.
    test_support::KeyValueDb other;
    test_support::open_key_value_db("vantrel-dictation-db-other-", other);
    // The path is the host's file, but the pool is new and has remembered nothing. Its first read
    // finds "sv", the row that the first pool does not see.
    db_utils::PoolOptions options;
    options.path = host.db_path;
    auto reopened = runtime::block_on(db_utils::DbPool::open(options));
    ASSERT_TRUE(reopened) << reopened.error().display();
    EXPECT_EQ(language(db_utils::SettingsRepository(*reopened)), "sv");
    EXPECT_EQ(language(db_utils::SettingsRepository(other.pool)), "(none)");  // no row
  }

  // The start itself: the transcription gets what the page wrote last.
  DictationHost recording({.with_database = true, .config = with_candidates({{"fake", "fake", "bytes:4096"}})});
  // Three writes with three languages: "fr" before the page's write, "pt" by the page, "sv" after
  // it. The upload tells which was used: "fr" would mean an outdated value, "sv" a fresh read of
  // the row.
  recording.set_setting("state_v1", R"({"voicePreferences":{"languageCode":"fr"}})");
  ASSERT_TRUE(recording.app
                  ->invoke("set_key_value_command",
                           {{"key", "state_v1"},
                            {"value", R"({"voicePreferences":{"languageCode":" pt ","transcriptionModel":"m-page"}})"}})
                  .ok);
  recording.set_setting("state_v1", R"({"voicePreferences":{"languageCode":"sv"}})");
  ASSERT_TRUE(recording.app->invoke("start_native_dictation_command", Json::object()).ok);
  std::this_thread::sleep_for(550ms);
  ASSERT_TRUE(recording.app->invoke("stop_native_dictation_command", Json::object()).ok);
  auto sent = recording.server.requests(kPath);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(part(sent[0], "language")->content, "pt");
  EXPECT_EQ(part(sent[0], "model")->content, "m-page");
  // The page's last state has no hints, so no prompt is sent.
  EXPECT_FALSE(part(sent[0], "prompt"));
}

// A stored text refused as a whole leaves the defaults, whether the page wrote it after a readable
// one or it is what the first read finds; a readable write after it counts again.
TEST(StartOptions, AnUnreadableStoredTextLeavesTheDefaults) {
  const std::string readable = R"({"voicePreferences":{"languageCode":"de","vocabularyHints":"x"}})";
  // Different faults with one outcome. The last text is valid JSON with a number where a text
  // belongs; in the two with a faulty history the member itself is well formed.
  const std::string unreadable[] = {
      "{oops",
      R"({"voicePreferences":{"languageCode":"de"}} trailing)",
      R"({"voiceItems":[{"id":"a","id":"b"}],"voicePreferences":{"languageCode":"de"}})",
      "{\"voiceItems\":[{\"text\":\"caf\xC3\"}],\"voicePreferences\":{\"languageCode\":\"de\"}}",
      R"({"voicePreferences":{"languageCode":5}})",
  };
  for (const auto& text : unreadable) {
    SCOPED_TRACE(text);
    // A new host for each text, because the first read happens once per store and has to meet the
    // unreadable text.
    DictationHost host({.with_database = true});
    db_utils::SettingsRepository settings(host.pool);
    auto stored = [&] { return runtime::block_on(db_utils::stored_voice_preferences(settings)); };
    auto page_write = [&](const std::string& value) {
      ASSERT_TRUE(host.app->invoke("set_key_value_command", {{"key", "state_v1"}, {"value", value}}).ok);
    };
    host.set_setting("state_v1", text);
    EXPECT_EQ(stored(), std::nullopt);  // the first read
    page_write(readable);
    ASSERT_TRUE(stored());
    EXPECT_EQ(stored()->language_code, "de");
    // The remembered "de" must be dropped here. Keeping it would let a start use preferences that
    // the store no longer holds.
    page_write(text);
    EXPECT_EQ(stored(), std::nullopt);
    EXPECT_EQ(dictation::merge_start_options(stored(), std::nullopt, std::nullopt, std::nullopt),
              dictation::DictationStartOptions{});
  }
}

TEST(ActivityListener, TheFlagFollowsTheTrayState) {
  struct Case {
    std::string payload;
    bool active;
  } cases[] = {
      {R"({"state":" ViDeO_ReCoRdInG "})", true},
      {R"({"state":"video_recordings"})", false},
      {R"("video_recording")", true},
      {"video_recording", true},
      {R"({"state":null})", false},
      {R"({"state":"video_recording","x":1})", true},
      {R"({"state":"voice_recording"})", false},
      {R"({"state":5})", false},
  };
  DictationHost host;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    // These two calls set the flag to the opposite of what the row expects: on and then off for an
    // active row, on and on for an inactive one. A payload that was simply ignored would therefore
    // fail in every row.
    dictation::handle_activity_payload(R"({"state":"video_recording"})");
    dictation::handle_activity_payload(c.active ? R"({"state":"idle"})" : R"({"state":"video_recording"})");
    dictation::handle_activity_payload(c.payload);
    EXPECT_EQ(dictation::screen_recording_active(), c.active);
  }
  // Asking again must keep the listener that is there. A second registration would handle each
  // tray state twice, and its new id would differ from the first.
  dictation::ensure_activity_listener(host.handle());
  std::optional<framework::ListenerId> first, second;
  dictation::with_shortcut_state([&](dictation::ShortcutRuntimeState& s) { first = s.activity_listener_id; });
  dictation::ensure_activity_listener(host.handle());
  dictation::with_shortcut_state(
      [&](dictation::ShortcutRuntimeState& s) { second = s.activity_listener_id; });
  EXPECT_TRUE(first);
  EXPECT_EQ(first, second);
}

TEST(ActivityListener, NowMsIsZeroBeforeTheEpoch) {
  // Ten seconds before the epoch would be -10000 ms; the result is held at 0, so a time sent in an
  // event is not negative.
  vantrel::test_support::ScopedSystemNow clock(std::chrono::system_clock::time_point(std::chrono::seconds(-10)));
  EXPECT_EQ(dictation::now_ms(), 0);
  clock.set(std::chrono::system_clock::time_point(std::chrono::milliseconds(1234567)));
  EXPECT_EQ(dictation::now_ms(), 1234567);
}

TEST(TrayItems, StartAndStopDictationRunThroughTheQueue) {
  FakeTools tools;
  DictationHost host({.config = with_candidates({{"fake", "fake", "bytes:4096"}})});
  auto tray = tray::TrayController::init(host.handle());
  ASSERT_TRUE(tray);
  // Both items are clicked without waiting in between. The serial queue keeps the stop behind the
  // start, so the recording is begun, found too short and ended.
  host.app->backend().click_tray_item("main", "tray-start-dictation");
  host.app->backend().click_tray_item("main", "tray-stop-dictation");
  ASSERT_TRUE(test_support::eventually([&] { return host.last_event("stopped").has_value(); }));
  // The finalize announces "stopped" and then returns the dictation to idle.
  EXPECT_TRUE(test_support::eventually([] { return dictation::current_dictation_state() == DictationRuntime::Idle; }));
  EXPECT_TRUE(app_state::ChildRegistry::instance().pids().empty());
  EXPECT_EQ(host.event_names(),
            (std::vector<std::string>{"tray:voice_starting", "starting", "tray:voice_recording", "started",
                                      "tray:voice_processing", "processing", "tray:idle", "stopped"}));
}

}  // namespace
}  // namespace vantrel::dictation_test
