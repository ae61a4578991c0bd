/*
 * Locates the FFmpeg and FFprobe programs and asks FFprobe for a media file's duration, format
 * name and stream codecs. The probes share run_probe, which builds its command through
 * ffprobe_command and resolve_binary_path, so the environment and the folders are consulted anew
 * on each run. run_probe reports an error only when the run itself could not be made; a non-zero
 * exit or a timeout comes back as a ProbeRun, and each caller decides whether that is fatal. The
 * printed text is then trimmed and parsed here.
 */
#include "media/ffmpeg_utils.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <system_error>
#include <vector>

#include <fmt/core.h>

#include "utils/text_utils.hpp"

namespace vantrel::media {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTargetSuffix = "aarch64-apple-darwin";

// Changes ASCII letters only, whatever the locale, so the bytes of multi-byte UTF-8 characters
// pass through intact.
std::string upper(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// FFprobe ends its output with a newline; parse_float accepts no leftover characters, so "12.5\n"
// has to be trimmed before it is parsed.
std::string trimmed_text(std::string_view bytes) {
  std::string text = utils::to_utf8_lossy(bytes);
  return std::string(utils::trim_unicode_whitespace(text));
}

// With the error_code overload a missing or unreadable path counts as "no" instead of throwing.
bool names_regular_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);  // follows symbolic links
}

runtime::ProcessOptions command_for(std::string_view name) {
  runtime::ProcessOptions options;
  options.program = resolve_binary_path(name);
  options.stdin_mode = runtime::Stdio::inherit;
  options.stdout_mode = runtime::Stdio::inherit;
  options.stderr_mode = runtime::Stdio::inherit;
  options.kill_on_drop = false;
  return options;
}

// One FFprobe run with the media path last. The start error's text, or what it printed.
struct ProbeRun {
  runtime::CapturedOutput output;
  // The exit status alone is not enough: a run cut off at its timeout counts as failed too.
  bool succeeded() const { return !output.timed_out && output.status.success(); }
  // The error output, with a note when the run was cut off.
  std::string error_text() const {
    std::string text = utils::to_utf8_lossy(output.stderr_text);
    if (output.timed_out)
      text += (text.empty() ? "" : " ") + std::string("(ffprobe did not finish in time and was killed)");
    return text;
  }
};

// `media` is a reference, so it must stay alive until the task has finished; the probes below
// await the run while holding their own copy of the path.
runtime::Task<Result<ProbeRun>> run_probe(std::vector<std::string> args, const fs::path& media,
                                          runtime::Duration timeout) {
  runtime::ProcessOptions options = ffprobe_command();
  args.push_back(media.string());
  options.args = std::move(args);
  // Replaces the inherited standard input from command_for, so a probe cannot consume input meant
  // for this program.
  options.stdin_mode = runtime::Stdio::null;
  auto run = co_await runtime::run_and_capture(std::move(options), timeout);
  if (!run) co_return fail(std::move(run).error());
  co_return ProbeRun{std::move(*run)};
}

// Accepts a number only if it fills the whole text: "12.5" parses, while "N/A", "12.5s" and an
// empty text give nullopt.
std::optional<double> parse_float(std::string_view text) {
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    // std::from_chars takes no leading plus, hence the removal above; without this check "+-5"
    // would then pass as -5.
    if (text.starts_with('-')) return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) {
    // Out of range: the sign decides the saturated value.
    if (ec == std::errc::result_out_of_range && end == text.data() + text.size())
      return text.front() == '-' ? -std::numeric_limits<double>::infinity()
                                 : std::numeric_limits<double>::infinity();
    return std::nullopt;
  }
  return value;
}

// Converting a NaN or an out-of-range double to an integer is undefined behaviour, so these cases
// are settled before the cast. The upper bound is rounded to 2^63 as a double, one past the
// largest int64, which is why the test is >= and not >.
std::int64_t to_ms(double ms) {
  if (std::isnan(ms)) return 0;
  if (ms >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (ms <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(ms);  // truncates toward zero
}

}  // namespace

// "12.5" becomes 12500. Text that is not a number gives nullopt, which probe_duration_ms takes as
// the signal to try its next method.
std::optional<std::int64_t> seconds_text_to_ms(std::string_view text) {
  auto seconds = parse_float(text);
  if (!seconds) return std::nullopt;
  return to_ms(*seconds * 1000.0);
}

fs::path resolve_binary_path(std::string_view name) {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  // Without the program's own folder only the environment variable and the bare name remain to be
  // tried.
  if (ec || !exe.has_parent_path()) return resolve_binary_path(name, std::nullopt);
  return resolve_binary_path(name, exe.parent_path());
}

// The first match wins: the environment variable (VANTREL_FFPROBE_PATH for "ffprobe"), then the
// program's folder, then "../Resources" beside it, then the bare name. The variable's path is
// returned without checking that a file is there, so a wrong value surfaces only when the program
// is started.
fs::path resolve_binary_path(std::string_view name, const std::optional<fs::path>& program_dir) {
  std::string variable = fmt::format("VANTREL_{}_PATH", upper(name));
  if (const char* value = std::getenv(variable.c_str())) {
    std::string_view raw(value);
    // A value that is not valid UTF-8, or is blank after trimming, is treated as if the variable
    // were unset.
    if (utils::is_valid_utf8(raw)) {
      std::string_view trimmed = utils::trim_unicode_whitespace(raw);
      if (!trimmed.empty()) return fs::path(std::string(trimmed));
    }
  }
  const std::string suffixed = fmt::format("{}-{}", name, kTargetSuffix);
  std::vector<fs::path> dirs;
  if (program_dir) {
    dirs.push_back(*program_dir);
    dirs.push_back(*program_dir / "../Resources");
  }
  for (const auto& dir : dirs) {
    // Both names are tried in one folder before the next, so a plain "ffprobe" beside the program
    // wins over a suffixed one in Resources.
    for (const auto& file : {suffixed, std::string(name)}) {
      fs::path candidate = dir / file;
      if (names_regular_file(candidate)) return candidate;
    }
  }
  return fs::path(std::string(name));
}

runtime::ProcessOptions ffmpeg_command() { return command_for("ffmpeg"); }
runtime::ProcessOptions ffprobe_command() { return command_for("ffprobe"); }

runtime::Task<Status> verify_sidecars_available(runtime::Duration timeout) {
  const fs::path ffmpeg = resolve_binary_path("ffmpeg");
  const fs::path ffprobe = resolve_binary_path("ffprobe");
  // The coroutine reads `timeout` from the lambda object, so `runs` must outlive each task it
  // returns; awaiting them within this function ensures that. A start error, a timeout and a
  // non-zero exit all count as "not available". The bound applies to each program separately, so
  // the check may take twice `timeout`.
  auto runs = [timeout](const fs::path& program) -> runtime::Task<bool> {
    std::vector<std::string> args{"-version"};
    auto run = co_await runtime::run_and_capture(program, std::move(args), timeout);
    co_return run && !run->timed_out && run->status.success();
  };
  if (!co_await runs(ffmpeg))
    co_return fail(
        AppError::Processing(fmt::format("FFmpeg is not available (expected at {}).", ffmpeg.string())));
  if (!co_await runs(ffprobe))
    co_return fail(
        AppError::Processing(fmt::format("FFprobe is not available (expected at {}).", ffprobe.string())));
  co_return Status{};
}

// Tries three sources in turn: the container's duration, the first video stream's duration, then
// packet count divided by frame rate. Each run gets the full `timeout`, so the whole may take
// three times as long. A run that cannot be made ends the probe at any stage, but an unsuccessful
// exit is fatal only in the first.
runtime::Task<Result<std::int64_t>> probe_duration_ms(fs::path media, runtime::Duration timeout) {
  std::vector<std::string> format_args{"-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0"};
  auto format = co_await run_probe(std::move(format_args), media, timeout);
  if (!format)
    co_return fail(AppError::Processing(fmt::format("Failed to run ffprobe: {}", format.error().message())));
  if (!format->succeeded())
    co_return fail(AppError::Processing(fmt::format("FFprobe failed: {}", format->error_text())));
  const std::string format_text = trimmed_text(format->output.stdout_text);
  if (auto ms = seconds_text_to_ms(format_text)) co_return *ms;

  std::vector<std::string> stream_args{
      "-v", "error", "-select_streams", "v:0", "-show_entries", "stream=duration", "-of", "csv=p=0"};
  auto stream = co_await run_probe(std::move(stream_args), media, timeout);
  if (!stream)
    co_return fail(AppError::Processing(
        fmt::format("Failed to run ffprobe for stream duration: {}", stream.error().message())));
  // An unsuccessful run or an unparsable duration is passed over here, leaving the packet count to
  // decide.
  if (stream->succeeded())
    if (auto ms = seconds_text_to_ms(trimmed_text(stream->output.stdout_text))) co_return *ms;

  // Counting packets means reading through the whole stream, so this slowest method comes last.
  std::vector<std::string> packets_args{"-v",
                                        "error",
                                        "-count_packets",
                                        "-select_streams",
                                        "v:0",
                                        "-show_entries",
                                        "stream=nb_read_packets,r_frame_rate",
                                        "-of",
                                        "csv=p=0"};
  auto packets = co_await run_probe(std::move(packets_args), media, timeout);
  if (!packets)
    co_return fail(AppError::Processing(
        fmt::format("Failed to run ffprobe for frame count: {}", packets.error().message())));
  if (packets->succeeded()) {
    const std::string text = trimmed_text(packets->output.stdout_text);
    std::vector<std::string_view> fields;
    std::string_view rest(text);
    for (;;) {
      auto comma = rest.find(',');
      fields.push_back(rest.substr(0, comma));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    // The rate is expected first, as a fraction, and the count second. "30/1,450" gives a rate of
    // 30, and 450 / 30 * 1000 is 15000 ms.
    if (fields.size() == 2) {
      auto slash = fields[0].find('/');
      if (slash != std::string_view::npos) {
        auto num = parse_float(fields[0].substr(0, slash));
        auto den = parse_float(fields[0].substr(slash + 1));
        auto count = parse_float(fields[1]);
        if (num && den && count) {
          double rate = *num / *den;
          // A rate of "0/0" yields NaN, which fails this comparison and so ends in the error
          // below.
          if (rate > 0) co_return to_ms(*count / rate * 1000.0);
        }
      }
    }
  }
  co_return fail(AppError::Processing(
      fmt::format("Could not determine video duration. Format duration: '{}', all fallback methods failed",
                  format_text)));
}

runtime::Task<Result<std::string>> probe_format_name(fs::path media, runtime::Duration timeout) {
  std::vector<std::string> args{"-v", "error", "-show_entries", "format=format_name", "-of", "csv=p=0"};
  auto run = co_await run_probe(std::move(args), media, timeout);
  if (!run)
    co_return fail(
        AppError::Processing(fmt::format("Failed to run ffprobe for format: {}", run.error().message())));
  if (!run->succeeded())
    co_return fail(AppError::Processing(fmt::format("FFprobe format probe failed: {}", run->error_text())));
  // Lowercased so that callers can compare without regard to case; empty output is returned as an
  // empty string, not as an error.
  co_return lower(trimmed_text(run->output.stdout_text));
}

// `selector` is an FFprobe stream specifier such as "v:0". A successful run that prints nothing
// means no codec was reported and gives an empty optional, which callers must keep apart from a
// failed probe.
runtime::Task<Result<std::optional<std::string>>> probe_stream_codec(fs::path media, std::string selector,
                                                                     runtime::Duration timeout) {
  std::vector<std::string> args{
      "-v", "error", "-select_streams", selector, "-show_entries", "stream=codec_name", "-of", "csv=p=0"};
  auto run = co_await run_probe(std::move(args), media, timeout);
  if (!run)
    co_return fail(
        AppError::Processing(fmt::format("Failed to run ffprobe for codec: {}", run.error().message())));
  if (!run->succeeded())
    co_return fail(AppError::Processing(fmt::format("FFprobe codec probe failed: {}", run->error_text())));
  std::string codec = trimmed_text(run->output.stdout_text);
  if (codec.empty()) co_return std::optional<std::string>{};
  co_return std::optional<std::string>{std::move(codec)};
}

// The variable must be a whole decimal number, with one leading plus allowed: "90" and "+90" give
// 90, while "-5", " 90", "90s" and a value too large for 64 bits give the default. Zero is
// accepted as it stands.
std::uint64_t resolve_long_threshold_secs() {
  const char* value = std::getenv("VIDEO_LONG_THRESHOLD_SECS");
  if (!value) return kDefaultLongThresholdSecs;
  std::string_view text(value);
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.front() < '0' || text.front() > '9') return kDefaultLongThresholdSecs;
  std::uint64_t out = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  if (ec != std::errc() || end != text.data() + text.size()) return kDefaultLongThresholdSecs;
  return out;
}

}  // namespace vantrel::media
