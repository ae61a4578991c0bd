// Dictation's own time, with the real FFmpeg recording a lavfi tone and the fake server answering:
//  - first audio: from the trigger (the start command) to FFmpeg's first progress report (it has
//    opened the input, captured the first samples and written them to its muxer; the program
//    announces "started" on it), beside a bare FFmpeg with the same input and arguments spawned
//    directly, to its own first report;
//  - stop to paste: from the stop command to the paste keystroke (the page's copy and paste
//    commands issued on the "transcribed" event), less the fake server's own time (one multipart
//    POST of the same file, timed in the same round), beside the floor: FFmpeg's quit, the same
//    clipboard set and the XTest paste done directly.
// The two sides run in interleaved pairs (their order alternating); each line gives the minimum and
// the median. Prints `measure <name> <vantrel> <baseline> <ratio>` lines; never fails on a figure.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "api_clients/client_slots.hpp"
#include "api_clients/http_client.hpp"
#include "app_state/app_state.hpp"
#include "auth/token_manager.hpp"
#include "commands/command_table.hpp"
#include "dictation/dictation.hpp"
#include "dictation/microphone.hpp"
#include "fake_server.hpp"
#include "headless/headless_app.hpp"
#include "platform/clipboard.hpp"
#include "platform/gtk/gtk_clipboard.hpp"
#include "platform/testing/memory_keychain.hpp"
#include "runtime/process.hpp"
#include "runtime/runtime.hpp"

namespace {

using namespace vantrel;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

const dictation::MicrophoneCaptureCandidate kTone{"lavfi", "lavfi",
                                                  "sine=frequency=440:sample_rate=16000,arealtime"};

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }
double median(const std::vector<double>& values) {
  std::vector<double> v = values;
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}
double minimum(const std::vector<double>& v) { return v.empty() ? 0 : *std::min_element(v.begin(), v.end()); }

// The clipboard of the bench: the text kept in memory, the paste a real Ctrl+V through XTest when
// there is a display; notes when the paste was sent.
struct BenchClipboard final : platform::Clipboard {
  std::string text;
  std::atomic<Clock::rep> pasted_at{0};
  runtime::Task<platform::ClipboardResult> set_text(std::string t) override {
    text = std::move(t);
    co_return platform::ClipboardResult{};
  }
  runtime::Task<platform::ClipboardResult> paste() override {
    auto sent = paste_now();
    pasted_at = Clock::now().time_since_epoch().count();
    co_return sent;
  }
  static platform::ClipboardResult paste_now() {
    if (!std::getenv("DISPLAY")) return platform::ClipboardResult{};
    return platform::send_paste_keystroke();
  }
};

void print(const char* name, const std::vector<double>& ours, const std::vector<double>& base) {
  using Pick = double (*)(const std::vector<double>&);
  const std::pair<const char*, Pick> picks[] = {{"min", &minimum}, {"median", &median}};
  for (auto [suffix, pick] : picks) {
    const double o = pick(ours), b = pick(base);
    std::printf("measure %s_%s_ms %.1f %.1f %.2f\n", name, suffix, o, b, b > 0 ? o / b : 0.0);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  fake_server::FakeServer server;
  auto tokens = std::make_shared<auth::TokenManager>(std::make_shared<platform::testing::MemoryKeychain>());
  runtime::block_on(tokens->set(fake_server::make_jwt(fake_server::unix_now() + 3600)));
  auto state = std::make_shared<app_state::AppState>(
      std::make_shared<api_clients::HttpClient>(api_clients::HttpClientSettings::app_state()));
  state->set_server_url(server.base_url());
  auto slot = std::make_shared<api_clients::ServerProxyClientSlot>();
  auth::RefreshContext ctx{tokens, state->client(), [state] { return state->get_server_url(); }, {}};
  runtime::block_on(slot->replace(std::make_shared<api_clients::ServerProxyClient>(server.base_url(), ctx)));
  auto clipboard = std::make_shared<BenchClipboard>();
  dictation::DictationConfig config;
  config.candidates = {kTone};

  framework::Builder builder;
  builder.manage(state);
  builder.manage(tokens);
  builder.manage(slot);
  builder.manage(std::make_shared<dictation::DictationConfig>(config));
  if (!install_command_table(builder)) return 1;
  test_support::HeadlessApp app(std::move(builder));
  dictation::install(app.handle(), clipboard);
  dictation::set_transcript_delivery(true);
  std::atomic<Clock::rep> started_at{0};
  // The page's reaction to the transcript: copy, then paste.
  app.handle().listen("native_dictation_event", [&](const framework::Event& e) {
    auto v = nlohmann::json::parse(e.payload);
    if (v["eventType"] == "started") started_at = Clock::now().time_since_epoch().count();
    if (v["eventType"] != "transcribed") return;
    auto copy = app.start_invoke("vantrel_set_clipboard_text_command", {{"text", v["text"]}});
    (void)app.wait(copy);
    (void)app.start_invoke("vantrel_try_paste_command", nlohmann::json::object());
  });
  auto wait_until = [](auto done, Clock::duration bound) {
    const auto until = Clock::now() + bound;
    while (!done() && Clock::now() < until) std::this_thread::sleep_for(100us);
    return done();
  };
  // Both sides warm: FFmpeg run once, the program's start-up preparation done.
  (void)runtime::block_on(runtime::run_and_capture("ffmpeg", {"-version"}, 30s));
  std::this_thread::sleep_for(1s);

  std::vector<double> ours_first, base_first, ours_stop, base_stop;
  auto ours = [&]() -> bool {
    started_at = 0;
    auto t0 = Clock::now();
    auto started = app.start_invoke("start_native_dictation_command", nlohmann::json::object());
    if (!wait_until([&] { return started_at.load() != 0; }, 60s)) return false;
    ours_first.push_back(ms(Clock::time_point(Clock::duration(started_at.load())) - t0));
    if (!app.wait(started).ok) return false;
    std::this_thread::sleep_for(700ms);
    clipboard->pasted_at = 0;
    const std::size_t posts = server.request_count("/api/audio/transcriptions");
    auto t1 = Clock::now();
    (void)app.start_invoke("stop_native_dictation_command", nlohmann::json::object());
    if (!wait_until([&] { return clipboard->pasted_at.load() != 0; }, 60s)) return false;
    const double stop_to_paste = ms(Clock::time_point(Clock::duration(clipboard->pasted_at.load())) - t1);
    wait_until([] { return dictation::dictation_queue().pending() == 0 &&
                           dictation::current_dictation_state() == dictation::DictationRuntime::Idle; },
               60s);
    // The fake server's own time: the same upload, sent directly.
    auto sent = server.requests("/api/audio/transcriptions");
    if (sent.size() <= posts) return false;
    std::string wav;
    for (const auto& p : sent.back().parts)
      if (p.name == "file") wav = p.content;
    api_clients::HttpClient http(api_clients::HttpClientSettings::server());
    auto request = api_clients::HttpRequest::post(server.base_url() + "/api/audio/transcriptions");
    request.multipart({api_clients::MultipartPart::bytes("file", wav, "dictation.wav", "audio/wav")});
    auto t2 = Clock::now();
    auto reply = runtime::block_on(http.send(std::move(request)));
    if (!reply) return false;
    ours_stop.push_back(stop_to_paste - ms(Clock::now() - t2));
    return true;
  };
  auto bare = [&]() -> bool {
    const fs::path out = dictation::new_recording_path();
    auto t0 = Clock::now();
    auto proc = runtime::Process::start(dictation::build_ffmpeg_command_for_candidate(out, kTone));
    if (!proc) return false;
    for (;;) {
      auto line = runtime::block_on(proc->read_stdout_line());
      if (!line) return false;
      if (*line == "progress=continue") break;
    }
    base_first.push_back(ms(Clock::now() - t0));
    std::this_thread::sleep_for(700ms);
    // The floor of the stop: FFmpeg's quit, the clipboard set and the paste keystroke.
    auto t1 = Clock::now();
    runtime::block_on(proc->write_stdin("q\n"));
    proc->close_stdin();
    runtime::block_on(proc->wait());
    runtime::block_on(clipboard->set_text("hello world"));
    (void)BenchClipboard::paste_now();
    base_stop.push_back(ms(Clock::now() - t1));
    std::error_code ec;
    fs::remove(out, ec);
    return true;
  };
  for (int round = 0; round < rounds; ++round) {
    const bool ours_first_in_pair = round % 2 == 0;
    if (!(ours_first_in_pair ? ours() : bare())) std::fprintf(stderr, "round %d: a side failed\n", round);
    if (!(ours_first_in_pair ? bare() : ours())) std::fprintf(stderr, "round %d: a side failed\n", round);
  }
  print("dictation_first_audio", ours_first, base_first);
  print("dictation_stop_to_paste", ours_stop, base_stop);
  return 0;
}
