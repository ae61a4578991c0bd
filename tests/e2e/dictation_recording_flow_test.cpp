// Dictation in the real program: started and stopped through the page's automation bridge, the
// microphone recorded from a private PulseAudio daemon (a null sink whose monitor is the default
// source, a tone played into it), the WAV sent to the fake server, and the transcript put on the
// clipboard with the page's clipboard command, read back with xclip on the test's display.
// With a stand-in FFmpeg that opens when the test lets it: the voice shortcut pressed twice
// through the X server while FFmpeg opens ends the dictation; and a dictation recording when the
// program ends (a signal, the tray's Quit) has its file finished by FFmpeg in the private
// recording folder, which the next start removes; and a dictation started with the header's
// button goes on through the tray's refused "Start Dictation": the page still shows it, and its
// button stops it and delivers the transcript.
// And screen capture with WebKitGTK's mock capture devices: which of the page's recorder formats
// MediaRecorder accepts, and the mock display source handed to a real click.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>
#include <sys/stat.h>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "headless/executable_file.hpp"
#include "headless/small_disk.hpp"
#include "fake_control.hpp"
#include "fake_server.hpp"
#include "page.hpp"
#include "auth/token_persistence.hpp"
#include "platform/keychain.hpp"
#include "desktop_tools.hpp"
#include "dictation_events.hpp"
#include "program_fixture.hpp"
#include "signed_in_fixture.hpp"
#include "tray_menu.hpp"

namespace vantrel::e2e {
namespace {

namespace fs = std::filesystem;
using test_support::ChildProcess;

// One multipart part the fake received, its bytes decoded from the request log.
struct UploadedPart {
  std::string name;
  std::string filename;
  std::string content;
};

// The parts of the first request to `path` in the fake's request log (none while it has none).
std::vector<UploadedPart> uploaded_parts(const std::string& fake_url, const std::string& path) {
  httplib::Client client(fake_url);
  client.set_connection_timeout(5s);
  client.set_read_timeout(10s);
  auto result = client.Get("/__fake/requests");
  if (!result || result->status != 200) return {};
  Json log = Json::parse(result->body, nullptr, false);
  if (!log.is_array()) return {};
  std::vector<UploadedPart> out;
  for (const auto& request : log) {
    if (!request.is_object() || request.value("path", "") != path) continue;
    for (const auto& part : request.value("parts", Json::array())) {
      const std::string hex = part.value("contentHex", "");
      std::string bytes;
      bytes.reserve(hex.size() / 2);
      for (std::size_t i = 0; i + 1 < hex.size(); i += 2) bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
      out.push_back({part.value("name", ""), part.value("filename", ""), std::move(bytes)});
    }
    break;
  }
  return out;
}

class DictationFlowTest : public SignedInTest {
 protected:
  // Listening for the dictation events, the page's provider announced, and the voice shortcut
  // registered with the desktop's global shortcuts (the page's default one, so a configuration by
  // the page itself changes nothing).
  void listen() { ASSERT_PAGE(listen_for_dictation_events(*session)); }
  void listen_and_register(const std::string& voice) {
    ASSERT_NO_FATAL_FAILURE(listen());
    auto delivered = invoke("set_dictation_listening_command", {{"listening", true}});
    ASSERT_TRUE(delivered && delivered->ok) << (delivered ? delivered->describe() : delivered.error());
    auto configured = invoke("configure_native_shortcuts_command",
                             {{"videoShortcut", "Control+Shift+R"}, {"voiceShortcut", voice}});
    ASSERT_TRUE(configured && configured->ok) << (configured ? configured->describe() : configured.error());
    ASSERT_EQ(configured->value["voice"]["registered"], true) << configured->describe();
  }
  bool heard(const std::string& kind, std::chrono::milliseconds timeout = kHangGuard) {
    return within(timeout, [&] {
      const auto kinds = dictation_kinds(*session);
      return std::ranges::find(kinds, kind) != kinds.end();
    });
  }
  // A dictation records when the program ends (`end` ends it): FFmpeg finishes the file in the
  // private recording folder, and the next start removes it.
  void end_while_dictating(const std::function<void()>& end);
};

TEST_F(DictationFlowTest, DictationFromThePulseMicrophoneReachesTheServerAndItsTranscriptTheClipboard) {
  ASSERT_NO_FATAL_FAILURE(start_microphone());

  ASSERT_NO_FATAL_FAILURE(store_token());
  ASSERT_NO_FATAL_FAILURE(launch());
  // Signed in: the user's record loaded with the stored token.
  ASSERT_TRUE(within(kHangGuard, [&] {
    auto seen = fake_requests(fake_url, "/api/auth/userinfo");
    return seen && !seen->empty();
  })) << "the program never asked for the signed-in user";

  ASSERT_NO_FATAL_FAILURE(listen());

  const std::string transcript = "Dictated in the real program";
  auto scripted = script_fake_reply(fake_url, {{"method", "POST"},
                                               {"path", "/api/audio/transcriptions"},
                                               {"status", 200},
                                               {"body", Json{{"text", transcript}}.dump()}});
  ASSERT_TRUE(scripted) << scripted.error();

  const auto start_called = std::chrono::steady_clock::now();
  auto started = invoke("start_native_dictation_command", Json::object());
  ASSERT_TRUE(started) << started.error();
  ASSERT_TRUE(started->ok) << started->describe();
  ASSERT_TRUE(pulse->play(tone())) << test_support::read_file(scratch / "pulse" / "paplay.log");
  auto stopped = invoke("stop_native_dictation_command", Json::object(), kHangGuard);
  ASSERT_TRUE(stopped) << stopped.error();
  ASSERT_TRUE(stopped->ok) << stopped->describe();
  // The recording runs from FFmpeg's open to its quit, both within these two calls; how long the
  // tone's player took to start on a busy machine only lengthens it.
  const double called_seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start_called).count();

  // The WAV reached the server, as the multipart part "file".
  std::vector<UploadedPart> parts;
  ASSERT_TRUE(within(kHangGuard, [&] {
    parts = uploaded_parts(fake_url, "/api/audio/transcriptions");
    return !parts.empty();
  })) << "the fake received no transcription";
  auto file = std::ranges::find(parts, std::string("file"), &UploadedPart::name);
  ASSERT_NE(file, parts.end()) << "the upload has no part \"file\"";
  EXPECT_EQ(file->filename, "dictation.wav");
  const std::string& wav = file->content;
  ASSERT_GE(wav.size(), 44u);
  EXPECT_EQ(wav.substr(0, 4), "RIFF");
  EXPECT_EQ(wav.substr(8, 4), "WAVE");
  auto u32 = [&](std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(wav[at + static_cast<std::size_t>(i)]);
    return v;
  };
  const auto fmt = wav.find("fmt ");
  ASSERT_NE(fmt, std::string::npos);
  EXPECT_EQ(u32(fmt + 8) & 0xFFFF, 1u);  // PCM
  EXPECT_EQ(u32(fmt + 8) >> 16, 1u);     // mono
  EXPECT_EQ(u32(fmt + 12), 16000u);      // 16 kHz
  EXPECT_EQ(u32(fmt + 20) >> 16, 16u);   // 16 bits
  const auto data = wav.find("data", fmt);
  ASSERT_NE(data, std::string::npos);
  // About the tone's length (the null sink's monitor gives samples while something plays).
  const double seconds = static_cast<double>(wav.size() - data - 8) / 32000.0;
  EXPECT_GT(seconds, 1.2) << seconds;
  EXPECT_LT(seconds, called_seconds) << seconds;
  // The tone itself, not silence: some samples far from zero.
  int loud = 0;
  for (std::size_t at = data + 8; at + 1 < wav.size(); at += 2) {
    const auto sample = static_cast<std::int16_t>(static_cast<unsigned char>(wav[at]) |
                                                  static_cast<unsigned char>(wav[at + 1]) << 8);
    if (sample > 4000 || sample < -4000) ++loud;
  }
  EXPECT_GT(loud, 1000) << "the recording is silent";

  // The transcript arrived with the "transcribed" event, after "started" and "processing";
  // copied as the page copies it, another application on the display reads it.
  Json events;
  ASSERT_TRUE(within(kHangGuard, [&] {
    events = dictation_events(*session);
    return std::ranges::any_of(events, [](const Json& e) {
             return e.is_object() && e.value("eventType", "") == "transcribed";
           });
  })) << "no transcribed event: " << events.dump();
  std::vector<std::string> kinds;
  for (const auto& e : events) kinds.push_back(e.is_object() ? e.value("eventType", "?") : "?");
  EXPECT_EQ(kinds, (std::vector<std::string>{"starting", "started", "processing", "transcribed"})) << events.dump();
  const Json& transcribed = events.back();
  ASSERT_EQ(transcribed.value("text", ""), transcript) << transcribed.dump();
  EXPECT_GE(transcribed.value("durationMs", 0), 1500) << transcribed.dump();

  auto copied = invoke("vantrel_set_clipboard_text_command", {{"text", transcribed.value("text", "")}});
  ASSERT_TRUE(copied) << copied.error();
  ASSERT_TRUE(copied->ok) << copied->describe();
  std::string clipboard;
  EXPECT_TRUE(within(kHangGuard, [&] {
    clipboard = read_clipboard(scratch);
    return clipboard == transcript;
  }, 200ms)) << "clipboard: \"" << clipboard << "\"";

  // The command itself, as the page calls it, replaces it byte for byte.
  const std::string again = "Second \"quoted\" line\nwith ünïcode";
  auto replaced = invoke("vantrel_set_clipboard_text_command", {{"text", again}});
  ASSERT_TRUE(replaced) << replaced.error();
  ASSERT_TRUE(replaced->ok) << replaced->describe();
  EXPECT_TRUE(within(kHangGuard, [&] { return read_clipboard(scratch) == again; }, 200ms)) << read_clipboard(scratch);
  EXPECT_TRUE(program.running());
}

// A stand-in for FFmpeg and FFprobe: "-version" succeeds; a recording appends its output path to
// $FAKE_RUNS_FILE, opens (the WAV header and the first progress report) once the file
// $FAKE_OPEN_GATE exists (at once when unset), and on "q" writes a whole 1 s WAV file, appends
// "quit" to $FAKE_QUIT_FILE and exits 0. A killed one leaves only the header.
constexpr const char* kGatedFfmpeg = R"SH(#!/bin/bash
if [ "$1" = "-version" ]; then echo "ffmpeg version fake"; exit 0; fi
out="${@: -1}"
echo "$out" >> "$FAKE_RUNS_FILE"
header() {
  local d=${1:-0} r=0
  [ "$d" != 0 ] && r=$((d + 36))
  le() { printf '\\x%02x\\x%02x\\x%02x\\x%02x' $(($1 & 255)) $((($1 >> 8) & 255)) $((($1 >> 16) & 255)) $((($1 >> 24) & 255)); }
  printf "RIFF$(le $r)WAVEfmt \\x10\\x00\\x00\\x00\\x01\\x00\\x01\\x00\\x80\\x3e\\x00\\x00\\x00\\x7d\\x00\\x00\\x02\\x00\\x10\\x00data$(le $d)"
}
[ -n "$FAKE_OPEN_GATE" ] && while [ ! -e "$FAKE_OPEN_GATE" ]; do sleep 0.05; done
header > "$out"; echo "out_time_us=0"; echo "progress=continue"
read -r line
{ header 32000; head -c 32000 /dev/urandom; } > "$out"
echo quit >> "$FAKE_QUIT_FILE"
exit 0
)SH";

// The stand-in's files, and the program's environment that uses them (TMPDIR of the test's own).
struct GatedFfmpeg {
  explicit GatedFfmpeg(const fs::path& folder) : dir(folder) {
    fs::create_directories(dir / "tmp");
    vantrel::test_support::write_executable(dir / "ffmpeg", kGatedFfmpeg, 0700);
  }
  LaunchOptions launch_options(bool gated) const {
    LaunchOptions o;
    o.env = {{"VANTREL_FFMPEG_PATH", (dir / "ffmpeg").string()},
             {"VANTREL_FFPROBE_PATH", (dir / "ffmpeg").string()},
             {"FAKE_RUNS_FILE", runs().string()},
             {"FAKE_QUIT_FILE", quit().string()},
             {"FAKE_OPEN_GATE", gated ? gate().string() : std::string()},
             {"TMPDIR", (dir / "tmp").string()}};
    return o;
  }
  fs::path runs() const { return dir / "runs"; }
  fs::path quit() const { return dir / "quit"; }
  fs::path gate() const { return dir / "open"; }
  void open() const { std::ofstream(gate()) << "open\n"; }
  // The output paths of the recordings started, in order.
  std::vector<fs::path> outputs() const {
    std::vector<fs::path> out;
    std::ifstream in(runs());
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) out.emplace_back(line);
    return out;
  }
  fs::path dir;
};

std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST_F(DictationFlowTest, TheVoiceShortcutPressedAgainWhileFfmpegOpensEndsTheDictation) {
  GatedFfmpeg ffmpeg(scratch / "ffmpeg");
  ASSERT_NO_FATAL_FAILURE(store_token());
  ASSERT_NO_FATAL_FAILURE(launch(ffmpeg.launch_options(true)));
  ASSERT_NO_FATAL_FAILURE(listen_and_register("Control+Shift+D"));
  constexpr const char* kPressed = "Voice shortcut pressed while the dictation is";

  ASSERT_TRUE(xdotool({"key", "--delay", "50", "ctrl+shift+d"}, scratch)) << test_support::read_file(scratch / "xdotool.log");
  ASSERT_TRUE(heard("starting")) << ::testing::PrintToString(dictation_kinds(*session)) << logs();
  // The first press was handled before its event came; the second comes past the debounce.
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(xdotool({"key", "--delay", "50", "ctrl+shift+d"}, scratch)) << test_support::read_file(scratch / "xdotool.log");
  ASSERT_TRUE(within(kHangGuard, [&] { return count_of(program.log_text(), kPressed) == 2; })) << logs();
  EXPECT_NE(program.log_text().find(std::string(kPressed) + " starting: finalize"), std::string::npos) << logs();
  ffmpeg.open();  // FFmpeg opens only now, both presses handled

  ASSERT_TRUE(within(kHangGuard, [&] {
    auto kinds = dictation_kinds(*session);
    return !kinds.empty() && (kinds.back() == "stopped" || kinds.back() == "error");
  })) << ::testing::PrintToString(dictation_kinds(*session)) << logs();
  EXPECT_EQ(dictation_kinds(*session), (std::vector<std::string>{"starting", "started", "processing", "stopped"}));
  EXPECT_EQ(ffmpeg.outputs().size(), 1u);
  EXPECT_EQ(test_support::read_file(ffmpeg.quit()), "quit\n");
  // Collected, then removed.
  for (const auto& out : ffmpeg.outputs()) EXPECT_FALSE(fs::exists(out)) << out;
  EXPECT_TRUE(program.running());
}

void DictationFlowTest::end_while_dictating(const std::function<void()>& end) {
  GatedFfmpeg ffmpeg(scratch / "ffmpeg");
  const fs::path recordings = data_home / "com.vantrel" / "recordings";
  ASSERT_NO_FATAL_FAILURE(store_token());
  ASSERT_NO_FATAL_FAILURE(launch(ffmpeg.launch_options(false)));
  auto delivered = invoke("set_dictation_listening_command", {{"listening", true}});
  ASSERT_TRUE(delivered && delivered->ok) << (delivered ? delivered->describe() : delivered.error());
  auto started = invoke("start_native_dictation_command", Json::object());
  ASSERT_TRUE(started && started->ok) << (started ? started->describe() : started.error()) << logs();

  ASSERT_EQ(ffmpeg.outputs().size(), 1u);
  const fs::path out = ffmpeg.outputs()[0];
  EXPECT_EQ(out.parent_path(), recordings);
  EXPECT_EQ(mode_of(recordings), 0700u);
  EXPECT_EQ(mode_of(data_home / "com.vantrel"), 0700u);
  ASSERT_TRUE(fs::exists(out));

  session.reset();  // the driver's connection is not what ends the program
  ASSERT_NO_FATAL_FAILURE(end());
  auto code = program.wait_exit(kHangGuard);
  ASSERT_TRUE(code) << "the program did not end\n" << logs();
  EXPECT_EQ(*code, 0) << logs();
  EXPECT_EQ(test_support::read_file(ffmpeg.quit()), "quit\n") << "FFmpeg was killed mid-file\n" << logs();
  ASSERT_TRUE(fs::exists(out));
  EXPECT_EQ(fs::file_size(out), 32044u);
  EXPECT_TRUE(fs::is_empty(ffmpeg.dir / "tmp"));

  // The next start removes what the ended run left.
  ASSERT_NO_FATAL_FAILURE(launch(ffmpeg.launch_options(false)));
  EXPECT_TRUE(within(kHangGuard, [&] { return !fs::exists(out); })) << "the ended run's recording stayed\n" << logs();
}

const std::string kStopDictation =
    "//button[@data-testid='dictation-button' and starts-with(normalize-space(.), 'Stop Dictation')]";

TEST_F(DictationFlowTest, TheTraysStartWhileThePageDictatesLeavesThePageShowingItAndItsButtonStopsIt) {
  GatedFfmpeg ffmpeg(scratch / "ffmpeg");
  // A returning user in the Voice view.
  ASSERT_NO_FATAL_FAILURE(
      open_signed_in_shell({{"activeView", "voice"}, {"preferences", Json::object()}}, ffmpeg.launch_options(false)));
  WebDriverSession& s = *session;
  auto shell = page::wait_for(s, "//header//h1[normalize-space(.)='Voice']");
  ASSERT_TRUE(shell) << shell.error() << "\n" << page::visible_text(s);
  ASSERT_NO_FATAL_FAILURE(listen());
  const std::string transcript = "Dictated through the tray's refused start";
  auto scripted = script_fake_reply(fake_url, {{"method", "POST"},
                                               {"path", "/api/audio/transcriptions"},
                                               {"status", 200},
                                               {"body", Json{{"text", transcript}}.dump()}});
  ASSERT_TRUE(scripted) << scripted.error();

  auto started = page::click(s, page::button("Start Dictation"));
  ASSERT_TRUE(started) << started.error();
  auto recording = page::wait_for(s, kStopDictation);
  ASSERT_TRUE(recording) << recording.error() << "\n" << page::visible_text(s) << logs();

  auto tray_start = click_tray_item(program.pid(), "Start Dictation", kHangGuard);
  ASSERT_TRUE(tray_start) << tray_start.error();
  // Its start is refused: the third event.
  ASSERT_TRUE(within(kHangGuard, [&] { return dictation_kinds(*session).size() >= 3; }))
      << ::testing::PrintToString(dictation_kinds(*session)) << logs();
  // The refusal changed nothing the page shows; the running time goes on (at least a second
  // recorded, so the stop is no tap).
  auto still = page::wait_for(s,
                              "//button[@data-testid='dictation-button' and starts-with(normalize-space(.), "
                              "'Stop Dictation') and not(contains(., '(0:00)'))]");
  ASSERT_TRUE(still) << still.error() << "\n" << page::visible_text(s);
  auto box = page::displayed(s, page::text("Recording dictation..."));
  ASSERT_TRUE(box) << box.error();
  EXPECT_FALSE(box->empty()) << page::visible_text(s);
  EXPECT_EQ(ffmpeg.outputs().size(), 1u);

  auto stop = page::click(s, kStopDictation);
  ASSERT_TRUE(stop) << stop.error();
  auto entry = page::wait_present(
      s, "//li[@data-testid='voice-entry']//p[normalize-space(.)=" + page::xpath_literal(transcript) + "]");
  ASSERT_TRUE(entry) << entry.error() << "\n" << page::visible_text(s) << logs();
  std::string clipboard;
  EXPECT_TRUE(within(kHangGuard, [&] {
    clipboard = read_clipboard(scratch);
    return clipboard == transcript;
  }, 200ms)) << "clipboard: \"" << clipboard << "\"";
  auto idle = page::wait_for(s, page::button("Start Dictation"));
  EXPECT_TRUE(idle) << idle.error();
  EXPECT_EQ(dictation_kinds(*session),
            (std::vector<std::string>{"starting", "started", "refused", "processing", "transcribed"}));
  EXPECT_EQ(test_support::read_file(ffmpeg.quit()), "quit\n");
  auto uploads = fake_requests(fake_url, "/api/audio/transcriptions");
  ASSERT_TRUE(uploads) << uploads.error();
  EXPECT_EQ(uploads->size(), 1u);
}

// A dictation on a full disk: the real FFmpeg records the PulseAudio microphone into the private
// recording folder, here a 16 KB file system of its own, until nothing more fits. The page shows
// why the dictation failed, and the cut recording is neither uploaded nor left behind.
TEST_F(DictationFlowTest, ADictationOnAFullDiskShowsTheCauseAndUploadsNothing) {
  ASSERT_NO_FATAL_FAILURE(start_microphone());
  ASSERT_NO_FATAL_FAILURE(open_signed_in_shell({{"activeView", "voice"}, {"preferences", Json::object()}}));
  WebDriverSession& s = *session;
  ASSERT_PAGE(page::wait_for(s, "//header//h1[normalize-space(.)='Voice']"));
  ASSERT_NO_FATAL_FAILURE(listen());
  // The program made its recording folder ready at its start; the small disk goes over it.
  const fs::path recordings = data_home / "com.vantrel" / "recordings";
  test_support::SmallDisk disk(recordings, "16k");
  if (!disk.mounted()) GTEST_SKIP() << disk.why_not();
  ASSERT_NO_FATAL_FAILURE(script_transcript("never asked for"));

  auto started = page::click(s, page::button("Start Dictation"));
  ASSERT_TRUE(started) << started.error();
  ASSERT_PAGE(page::wait_for(s, kStopDictation));
  // The tone, as often as it takes to fill the disk.
  ASSERT_TRUE(within(kHangGuard, [&] {
    (void)pulse->play(tone());
    return disk.free_bytes() == 0;
  })) << "the recording never filled the disk: " << disk.free_bytes() << " bytes free\n" << logs();
  auto stop = page::click(s, kStopDictation);
  ASSERT_TRUE(stop) << stop.error();

  auto shown = page::wait_present(s, "//*[contains(normalize-space(.), 'Dictation failed: the disk is full') and "
                                    "not(*[contains(normalize-space(.), 'Dictation failed: the disk is full')])]");
  ASSERT_TRUE(shown) << shown.error() << "\n" << page::visible_text(s) << logs();
  ASSERT_TRUE(heard("error")) << ::testing::PrintToString(dictation_kinds(*session));
  EXPECT_EQ(dictation_kinds(*session), (std::vector<std::string>{"starting", "started", "processing", "error"}));
  const Json events = dictation_events(*session);
  EXPECT_NE(events.back().value("message", "").find("the disk is full"), std::string::npos) << events.dump();
  EXPECT_TRUE(page::wait_for(s, page::button("Start Dictation"))) << page::visible_text(s);
  auto uploads = fake_requests(fake_url, "/api/audio/transcriptions");
  ASSERT_TRUE(uploads) << uploads.error();
  EXPECT_TRUE(uploads->empty()) << "a cut recording was uploaded";
  std::error_code ec;
  EXPECT_TRUE(fs::is_empty(recordings, ec)) << "the cut recording was left behind";
  EXPECT_TRUE(program.running());
}

TEST_F(DictationFlowTest, ASignalWhileDictatingLetsFfmpegFinishTheFileAndTheNextStartRemovesIt) {
  end_while_dictating([&] { ASSERT_TRUE(program.signal(SIGTERM)); });
}

TEST_F(DictationFlowTest, TheTraysQuitWhileDictatingLetsFfmpegFinishTheFileAndTheNextStartRemovesIt) {
  end_while_dictating([&] {
    auto quit = click_tray_item(program.pid(), "Quit", kHangGuard);
    ASSERT_TRUE(quit) << quit.error();
  });
}

// The page's recorder formats, in its order of preference (frontend/src/recording).
const std::vector<std::string> kRecorderFormats = {
    "video/webm;codecs=vp8,opus",
    "video/webm;codecs=vp9,opus",
    "video/webm;codecs=h264,opus",
    "video/mp4;codecs=h264,aac",
    "video/mp4;codecs=avc1.42E033,mp4a.40.2",
    "video/mp4;codecs=avc1.42E01E,mp4a.40.2",
};

constexpr const char* kSupportScript = R"js(
const [types] = arguments;
if (typeof MediaRecorder === "undefined") return null;
return types.map((t) => { try { return MediaRecorder.isTypeSupported(t) === true; } catch (e) { return false; } });
)js";

// A button whose click (a user gesture, as getDisplayMedia requires) asks for the display; what
// it got lands in window.__VT_E2E_CAPTURE__.
constexpr const char* kCaptureButtonScript = R"js(
const state = { status: "waiting" };
window.__VT_E2E_CAPTURE__ = state;
const button = document.createElement("button");
button.id = "vt-e2e-capture";
button.textContent = "Capture the screen for the test";
button.style.cssText = "position:fixed;left:10px;top:10px;z-index:2147483647;width:300px;height:60px";
document.body.appendChild(button);
button.addEventListener("click", async () => {
  try {
    state.status = "capturing";
    const stream = await navigator.mediaDevices.getDisplayMedia({ video: { frameRate: 15 }, audio: false });
    state.tracks = stream.getTracks().map((t) => ({ kind: t.kind, readyState: t.readyState,
                                                    settings: t.getSettings ? t.getSettings() : null }));
    for (const track of stream.getTracks()) track.stop();
    state.status = "done";
  } catch (error) {
    state.status = "failed";
    state.error = String(error && error.message ? error.message : error);
  }
  button.remove();
});
return "ok";
)js";

TEST_F(ProgramTest, MockCaptureGivesTheDisplayAndTheRecorderAcceptsOnlyAnMp4Format) {
  ScopedVariable mock("VANTREL_DEV_MOCK_CAPTURE", "1");
  ASSERT_NO_FATAL_FAILURE(launch());

  auto support = session->execute(kSupportScript, Json::array({kRecorderFormats}));
  ASSERT_TRUE(support) << support.error();
  ASSERT_TRUE(support->is_array() && support->size() == kRecorderFormats.size())
      << "no MediaRecorder in the page: " << support->dump();
  std::vector<std::string> accepted;
  for (std::size_t i = 0; i < kRecorderFormats.size(); ++i) {
    const bool yes = (*support)[i] == true;
    std::cout << "MediaRecorder.isTypeSupported(\"" << kRecorderFormats[i] << "\") = " << std::boolalpha << yes
              << "\n";
    if (yes) accepted.push_back(kRecorderFormats[i]);
  }
  // GStreamer's recorder writes no WebM: the page's first accepted format, its choice, is mp4.
  ASSERT_FALSE(accepted.empty()) << "MediaRecorder accepts none of the page's formats";
  for (const auto& type : accepted) EXPECT_TRUE(type.starts_with("video/mp4;")) << type;

  // The mock display source answers getDisplayMedia from a real click, without a portal.
  auto installed = session->execute(kCaptureButtonScript);
  ASSERT_TRUE(installed) << installed.error();
  auto buttons = session->find_elements_by_xpath("//button[@id='vt-e2e-capture']");
  ASSERT_TRUE(buttons) << buttons.error();
  ASSERT_EQ(buttons->size(), 1u);
  auto clicked = session->element_click(buttons->front());
  ASSERT_TRUE(clicked) << clicked.error();
  Json state;
  ASSERT_TRUE(within(kHangGuard, [&] {
    auto seen = session->execute("return window.__VT_E2E_CAPTURE__ || null;");
    if (seen) state = *seen;
    const std::string status = state.is_object() ? state.value("status", "") : "";
    return status == "done" || status == "failed";
  }, 200ms)) << "getDisplayMedia did not answer: " << state.dump();
  ASSERT_EQ(state.value("status", ""), "done") << state.dump();
  ASSERT_EQ(state["tracks"].size(), 1u) << state.dump();
  const Json& track = state["tracks"][0];
  EXPECT_EQ(track.value("kind", ""), "video") << state.dump();
  EXPECT_EQ(track.value("readyState", ""), "live") << state.dump();
  EXPECT_EQ(track["settings"].value("displaySurface", ""), "monitor") << state.dump();
  EXPECT_GT(track["settings"].value("width", 0), 0) << state.dump();
  EXPECT_TRUE(program.running());
}

}  // namespace
}  // namespace vantrel::e2e
