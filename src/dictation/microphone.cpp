#include "dictation/microphone.hpp"

#include <sys/random.h>

#include <array>
#include <fstream>
#include <random>
#include <system_error>

#include <fmt/core.h>

#include "dictation/ffmpeg_utils.hpp"
#include "runtime/log.hpp"
#include "runtime/runtime.hpp"
#include "runtime/timeout.hpp"
#include "utils/text_utils.hpp"

namespace vantrel::dictation {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const log::Logger* logger() { return log::get("app::dictation::microphone"); }

std::string random_uuid_v4() {
  std::array<unsigned char, 16> b{};
  std::size_t got = 0;
  while (got < b.size()) {
    ssize_t n = ::getrandom(b.data() + got, b.size() - got, 0);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got < b.size()) {  // getrandom cannot fail on a supported kernel; never leave zeros
    std::random_device rd;
    for (auto& byte : b) byte = static_cast<unsigned char>(rd());
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  std::string out;
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += fmt::format("{:02x}", b[i]);
  }
  return out;
}

// The last non-empty lines of FFmpeg's error output, on one line.
std::string tail_text(std::string_view raw) {
  std::string text = utils::to_utf8_lossy(raw);
  std::string_view trimmed = utils::trim_unicode_whitespace(text);
  std::string out;
  for (char c : trimmed) out += (c == '\n' || c == '\r') ? ' ' : c;
  constexpr std::size_t kShown = 400;
  if (out.size() > kShown) out = "..." + out.substr(out.size() - kShown);
  return out;
}

void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

// What the ended child left on its error output. A grandchild that inherited the pipe could keep
// it open: the read is bounded.
runtime::Task<std::string> stderr_tail(runtime::Process& process) {
  auto read = process.read_stderr_to_end();
  auto text = co_await runtime::with_timeout(std::chrono::milliseconds(300), std::move(read));
  co_return text ? tail_text(*text) : std::string();
}

std::string describe(const MicrophoneCaptureCandidate& c) { return fmt::format("{} ({})", c.label, c.input); }

}  // namespace

std::vector<MicrophoneCaptureCandidate> default_capture_candidates() {
#if defined(__APPLE__)
  return {{"avfoundation", "avfoundation", ":0"},
          {"avfoundation", "avfoundation", "none:0"},
          {"avfoundation", "avfoundation", ":1"}};
#else
  return {{"pulse", "pulse", "default"}, {"alsa", "alsa", "default"}};
#endif
}

runtime::ProcessOptions build_ffmpeg_command_for_candidate(const fs::path& output,
                                                           const MicrophoneCaptureCandidate& candidate) {
  runtime::ProcessOptions options = ffmpeg_command();
  options.args = {"-hide_banner", "-loglevel",     "error",        "-y", "-f",  candidate.format,
                  "-i",           candidate.input, "-ac",          "1",  "-ar", "16000",
                  "-c:a",         "pcm_s16le",     output.string()};
  options.stdin_mode = runtime::Stdio::pipe;
  options.stdout_mode = runtime::Stdio::null;
  options.stderr_mode = runtime::Stdio::pipe;  // drained by the runtime; the tail is kept
  options.max_buffered = kStderrTail;
  // A recorder handle that is lost (an abandoned session, the program's end) takes its FFmpeg
  // with it; a recording must never outlive the one who can stop it.
  options.kill_on_drop = true;
  options.end_with_parent = true;
  return options;
}

runtime::Task<std::expected<Recorder, std::string>> spawn_microphone_recording(
    fs::path output, std::vector<MicrophoneCaptureCandidate> candidates, RecorderTimings timings) {
  std::string last_failure;
  for (const auto& candidate : candidates) {
    auto started = runtime::Process::start(build_ffmpeg_command_for_candidate(output, candidate));
    if (!started) {
      last_failure =
          fmt::format("{} could not be started: {}", describe(candidate), started.error().message());
      continue;
    }
    Recorder recorder{std::move(*started), {}, candidate};
    recorder.registration = app_setup::RegisteredChild("ffmpeg-dictation", recorder.process.pid());
    co_await runtime::sleep_for(timings.probe);
    std::optional<runtime::ExitStatus> exited = recorder.process.try_wait();
    if (!exited) {
      logger()->info("Microphone recording started with {}", describe(candidate));
      co_return std::move(recorder);
    }
    auto finished = co_await recorder.process.wait();  // already ended: collects the exit at once
    (void)finished;
    std::string tail = co_await stderr_tail(recorder.process);
    last_failure =
        fmt::format("{} exited immediately with status {}", describe(candidate), exited->to_string());
    if (!tail.empty()) last_failure += ": " + tail;
    logger()->warn("Microphone capture candidate failed: {}", last_failure);
    remove_quietly(output);
  }
  if (last_failure.empty())
    co_return std::unexpected(
        std::string("Failed to start microphone recording with available ffmpeg backends."));
  co_return std::unexpected(
      fmt::format("Failed to start microphone recording with available ffmpeg backends: {}", last_failure));
}

runtime::Task<std::expected<void, std::string>> stop_ffmpeg_recording(Recorder& recorder,
                                                                      RecorderTimings timings) {
  auto written = co_await recorder.process.write_stdin("q\n");
  (void)written;  // a closed or missing standard input is ignored
  recorder.process.close_stdin();
  std::optional<runtime::ExitStatus> exited = co_await recorder.process.wait_for(timings.quit_wait);
  if (!exited) {
    logger()->warn("FFmpeg did not quit within {} ms; killing it", timings.quit_wait.count());
    (void)recorder.process.kill();
    auto after_kill = co_await recorder.process.wait_for(timings.kill_wait);
    (void)after_kill;
  }
  std::string tail = co_await stderr_tail(recorder.process);
  if (!tail.empty()) logger()->warn("FFmpeg reported while recording: {}", tail);
  recorder.registration.reset();
  co_return std::expected<void, std::string>{};
}

runtime::Task<std::expected<std::string, std::string>> collect_recording(fs::path path) {
  auto read = [path]() -> std::expected<std::string, std::string> {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      std::error_code ec(errno, std::generic_category());
      remove_quietly(path);
      return std::unexpected(fmt::format("{} (os error {})", ec.message(), ec.value()));
    }
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    bool bad = in.bad();
    in.close();
    remove_quietly(path);
    if (bad) return std::unexpected(std::string("Input/output error (os error 5)"));
    return bytes;
  };
  co_return co_await runtime::blocking(std::move(read));
}

fs::path new_recording_path() {
  std::error_code ec;
  fs::path dir = fs::temp_directory_path(ec);
  if (ec) dir = "/tmp";
  return dir / fmt::format("vantrel-dictation-{}.wav", random_uuid_v4());
}

}  // namespace vantrel::dictation
