#include "dictation/microphone.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <fstream>
#include <random>
#include <system_error>

#include <fmt/core.h>

#include "media/ffmpeg_utils.hpp"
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
                                                           const MicrophoneCaptureCandidate& candidate,
                                                           const fs::path& program) {
  runtime::ProcessOptions options = media::ffmpeg_command();
  if (!program.empty()) options.program = program;
  options.args = {"-hide_banner", "-loglevel", "error",          "-progress", "pipe:1", "-y",
                  "-f",           candidate.format, "-i",       candidate.input, "-ac", "1",
                  "-ar",          "16000",          "-c:a",     "pcm_s16le",     output.string()};
  options.stdin_mode = runtime::Stdio::pipe;
  options.stdout_mode = runtime::Stdio::pipe;  // the progress reports; drained, the tail kept
  options.stderr_mode = runtime::Stdio::pipe;  // drained by the runtime; the tail is kept
  options.max_buffered = kStderrTail;
  // A recorder handle that is lost (an abandoned session, the program's end) takes its FFmpeg
  // with it; a recording must never outlive the one who can stop it.
  options.kill_on_drop = true;
  options.end_with_parent = true;
  return options;
}

namespace {

enum class Opening { recording, exited, silent };

// FFmpeg's first progress report ends with "progress=continue"; "progress=end" is its last one (it
// has finished already). The end of its standard output means that it has exited.
runtime::Task<Opening> first_progress_report(runtime::Process& process) {
  for (;;) {
    std::optional<std::string> line = co_await process.read_stdout_line();
    if (!line) co_return Opening::exited;
    if (line->starts_with("progress=")) co_return *line == "progress=continue" ? Opening::recording : Opening::exited;
  }
}

}  // namespace

runtime::Task<std::expected<Recorder, std::string>> spawn_microphone_recording(
    fs::path output, std::vector<MicrophoneCaptureCandidate> candidates, RecorderTimings timings,
    fs::path program) {
  std::string last_failure;
  for (const auto& candidate : candidates) {
    auto started = runtime::Process::start(build_ffmpeg_command_for_candidate(output, candidate, program));
    if (!started) {
      last_failure =
          fmt::format("{} could not be started: {}", describe(candidate), started.error().message());
      continue;
    }
    Recorder recorder{std::move(*started), {}, candidate};
    recorder.registration = app_state::RegisteredChild("ffmpeg-dictation", recorder.process.pid());
    std::optional<Opening> opening =
        co_await runtime::with_timeout(timings.open_wait, first_progress_report(recorder.process));
    if (opening == Opening::recording) {
      logger()->info("Microphone recording started with {}", describe(candidate));
      co_return std::move(recorder);
    }
    if (!opening) {
      (void)recorder.process.kill();
      (void)co_await recorder.process.wait_for(timings.kill_wait);
      last_failure = fmt::format("{} did not begin recording within {} ms", describe(candidate),
                                 timings.open_wait.count());
    } else {
      // Its standard output has ended: it exits, or has exited.
      std::optional<runtime::ExitStatus> exited = co_await recorder.process.wait_for(timings.kill_wait);
      if (!exited) {
        (void)recorder.process.kill();
        exited = co_await recorder.process.wait_for(timings.kill_wait);
      }
      last_failure = fmt::format("{} exited immediately with status {}", describe(candidate),
                                 exited ? exited->to_string() : std::string("unknown"));
    }
    std::string tail = co_await stderr_tail(recorder.process);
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
    logger()->warn("FFmpeg did not quit within {} ms; killing it and keeping what it wrote",
                   timings.quit_wait.count());
    (void)recorder.process.kill();
    auto after_kill = co_await recorder.process.wait_for(timings.kill_wait);
    (void)after_kill;
  }
  std::string tail = co_await stderr_tail(recorder.process);
  if (!tail.empty()) logger()->warn("FFmpeg reported while recording: {}", tail);
  recorder.registration.reset();
  co_return std::expected<void, std::string>{};
}

namespace {

std::uint32_t read_u32(const std::string& b, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(b[at + static_cast<std::size_t>(i)]);
  return v;
}
void write_u32(std::string& b, std::size_t at, std::uint32_t v) {
  for (std::size_t i = 0; i < 4; ++i) b[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

}  // namespace

void repair_wav_sizes(std::string& bytes) {
  if (bytes.size() < 12 || bytes.compare(0, 4, "RIFF") != 0 || bytes.compare(8, 4, "WAVE") != 0) return;
  if (bytes.size() - 8 > 0xFFFFFFFFu) return;
  const auto riff = static_cast<std::uint32_t>(bytes.size() - 8);
  const std::uint32_t declared_riff = read_u32(bytes, 4);
  if (declared_riff == 0 || declared_riff > riff) write_u32(bytes, 4, riff);
  std::uint32_t block_align = 1;
  std::size_t at = 12;
  while (at + 8 <= bytes.size()) {
    const std::uint32_t size = read_u32(bytes, at + 4);
    const std::size_t body = at + 8;
    if (bytes.compare(at, 4, "fmt ") == 0 && size >= 16 && body + 16 <= bytes.size()) {
      const auto align = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[body + 12]) |
                                                    static_cast<unsigned char>(bytes[body + 13]) << 8);
      if (align > 0) block_align = align;
    }
    if (bytes.compare(at, 4, "data") == 0) {
      const std::size_t available = bytes.size() - body;
      if (size == 0 || size > available)
        write_u32(bytes, at + 4, static_cast<std::uint32_t>(available - available % block_align));
      return;
    }
    if (size > bytes.size() - body) return;  // a damaged chunk: leave the rest alone
    at = body + size + (size & 1);
  }
}

runtime::Task<std::expected<std::string, CollectFailure>> collect_recording(fs::path path) {
  auto read = [path]() -> std::expected<std::string, CollectFailure> {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      std::error_code ec(errno, std::generic_category());
      remove_quietly(path);
      return std::unexpected(CollectFailure{fmt::format("{} (os error {})", ec.message(), ec.value()),
                                            ec.value() == ENOENT});
    }
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    bool bad = in.bad();
    in.close();
    remove_quietly(path);
    if (bad) return std::unexpected(CollectFailure{"Input/output error (os error 5)", false});
    repair_wav_sizes(bytes);
    return bytes;
  };
  co_return co_await runtime::blocking(std::move(read));
}

fs::path new_recording_path() {
  static const fs::path& dir = *new const fs::path([] {  // lives to the process's end
    std::error_code ec;
    fs::path found = fs::temp_directory_path(ec);
    return ec ? fs::path("/tmp") : found;
  }());
  return dir / fmt::format("vantrel-dictation-{}.wav", random_uuid_v4());
}

}  // namespace vantrel::dictation
