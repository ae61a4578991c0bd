// Dictation's own time, with the real FFmpeg recording a lavfi tone and the fake server answering
// at once:
//  - stop to paste: from the stop command to the paste of the transcript (the page's copy and
//    paste commands issued on the "transcribed" event, through a clipboard that returns at once),
//    beside the baseline of the same external work done directly (FFmpeg's quit, the file read,
//    one multipart POST);
//  - start to capture: from the start command to the recorder's start (where capture begins; the
//    device is FFmpeg's own time), beside FFmpeg started directly with the same arguments (FFmpeg
//    warm in both). The file cannot show the first byte: FFmpeg writes it in buffer-sized steps.
// Prints medians of several rounds and the differences (our own time) and ratios.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "api_clients/client_slots.hpp"
#include "api_clients/http_client.hpp"
#include "app_setup/app_state.hpp"
#include "app_setup/child_registry.hpp"
#include "auth/token_manager.hpp"
#include "command_table.hpp"
#include "dictation/dictation.hpp"
#include "dictation/microphone.hpp"
#include "fake_server.hpp"
#include "headless/headless_app.hpp"
#include "platform/clipboard.hpp"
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
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// A clipboard that only notes when the paste came.
struct TimedClipboard final : platform::Clipboard {
  std::atomic<Clock::rep> pasted_at{0};
  runtime::Task<platform::ClipboardResult> set_text(std::string) override {
    co_return platform::ClipboardResult{};
  }
  runtime::Task<platform::ClipboardResult> paste() override {
    pasted_at = Clock::now().time_since_epoch().count();
    co_return platform::ClipboardResult{};
  }
};

}  // namespace

int main() {
  fake_server::FakeServer server;
  auto tokens = std::make_shared<auth::TokenManager>(std::make_shared<platform::testing::MemoryKeychain>());
  runtime::block_on(tokens->set(fake_server::make_jwt(fake_server::unix_now() + 3600)));
  auto state = std::make_shared<app_setup::AppState>(
      std::make_shared<api_clients::HttpClient>(api_clients::HttpClientSettings::app_state()));
  state->set_server_url(server.base_url());
  auto slot = std::make_shared<api_clients::ServerProxyClientSlot>();
  auth::RefreshContext ctx{tokens, state->client(), [state] { return state->get_server_url(); }, {}};
  runtime::block_on(slot->replace(std::make_shared<api_clients::ServerProxyClient>(server.base_url(), ctx)));
  auto clipboard = std::make_shared<TimedClipboard>();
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
  // The page's reaction to the transcript: copy, then paste.
  app.handle().listen("native_dictation_event", [&](const framework::Event& e) {
    auto v = nlohmann::json::parse(e.payload);
    if (v["eventType"] != "transcribed") return;
    auto copy = app.start_invoke("vantrel_set_clipboard_text_command", {{"text", v["text"]}});
    (void)app.wait(copy);
    (void)app.start_invoke("vantrel_try_paste_command", nlohmann::json::object());
  });

  // FFmpeg warm: one run before anything is measured.
  (void)runtime::block_on(runtime::run_and_capture("ffmpeg", {"-version"}, 10s));

  constexpr int kRounds = 7;
  std::vector<double> ours_stop, base_stop, ours_start, base_start;
  for (int round = 0; round < kRounds; ++round) {
    // ---- ours ----
    auto t0 = Clock::now();
    auto started = app.start_invoke("start_native_dictation_command", nlohmann::json::object());
    // Capture begins when the recorder is started (the device is FFmpeg's own time, the same in
    // the baseline); the file itself fills in FFmpeg's output buffer's steps.
    while (app_setup::ChildRegistry::instance().size() == 0 && Clock::now() - t0 < 5s)
      std::this_thread::sleep_for(100us);
    ours_start.push_back(ms(Clock::now() - t0));
    if (!app.wait(started).ok) return 2;
    std::this_thread::sleep_for(700ms);
    clipboard->pasted_at = 0;
    auto t1 = Clock::now();
    (void)app.start_invoke("stop_native_dictation_command", nlohmann::json::object());
    while (clipboard->pasted_at == 0 && Clock::now() - t1 < 10s) std::this_thread::sleep_for(100us);
    ours_stop.push_back(ms(Clock::time_point(Clock::duration(clipboard->pasted_at.load())) - t1));
    while (dictation::dictation_queue().pending() > 0 ||
           dictation::current_dictation_state() != dictation::DictationRuntime::Idle)
      std::this_thread::sleep_for(1ms);

    // ---- baseline: the same external work, directly ----
    const fs::path out = dictation::new_recording_path();
    auto t2 = Clock::now();
    auto proc = runtime::Process::start(dictation::build_ffmpeg_command_for_candidate(out, kTone));
    if (!proc) return 3;
    base_start.push_back(ms(Clock::now() - t2));
    std::this_thread::sleep_for(700ms);
    auto t3 = Clock::now();
    runtime::block_on(proc->write_stdin("q\n"));
    proc->close_stdin();
    runtime::block_on(proc->wait());
    std::string bytes;
    {
      std::ifstream in(out, std::ios::binary);
      bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    fs::remove(out);
    api_clients::HttpClient http(api_clients::HttpClientSettings::server());
    auto request = api_clients::HttpRequest::post(server.base_url() + "/api/audio/transcriptions");
    request.multipart({api_clients::MultipartPart::bytes("file", bytes, "dictation.wav", "audio/wav")});
    auto reply = runtime::block_on(http.send(std::move(request)));
    if (!reply) return 4;
    base_stop.push_back(ms(Clock::now() - t3));
  }
  double os = median(ours_stop), bs = median(base_stop), ost = median(ours_start), bst = median(base_start);
  std::printf(
      "stop to paste:        ours %.1f ms, baseline %.1f ms, own time %.1f ms, ratio %.2f (goal: own < 50 "
      "ms)\n",
      os, bs, os - bs, os / bs);
  std::printf(
      "start to capture:     ours %.1f ms, baseline %.1f ms, own time %.1f ms, ratio %.2f (goal: ours < 150 "
      "ms)\n",
      ost, bst, ost - bst, ost / bst);
  return 0;
}
