/*
 * Turns a recording into a stream-copied file beside it and renames that over the original once
 * the copy is known to be worth keeping. The command checks that the file exists, hands the work
 * to the in-place function and chooses the log level from the error it returns. The in-place
 * function runs FFmpeg first, then FFprobe, and renames last, so a result found to be empty is
 * deleted before it can replace anything. Its file system calls go through runtime::blocking.
 */
#include "video/remux.hpp"

#include <optional>
#include <system_error>
#include <vector>

#include "media/ffmpeg_utils.hpp"
#include "runtime/log.hpp"
#include "runtime/process.hpp"
#include "runtime/runtime.hpp"
#include "utils/text_utils.hpp"
#include "video/chunking.hpp"

namespace vantrel::video {

namespace fs = std::filesystem;

namespace {
const log::Logger* logger() { return log::get("app::commands::ffmpeg_commands"); }

// Whether the file holds no stream: FFprobe reads it and lists none, or cannot read it at all.
// None when FFprobe cannot be run or does not finish, so nothing is claimed about the file then.
runtime::Task<std::optional<bool>> holds_no_stream(std::string path) {
  runtime::ProcessOptions options = media::ffprobe_command();
  // With "csv=p=0" FFprobe prints bare stream indexes without a section name, so blank output
  // means that no stream was listed.
  options.args = {"-v", "error", "-show_entries", "stream=index", "-of", "csv=p=0", ffmpeg_file_arg(path)};
  options.stdin_mode = runtime::Stdio::null;
  auto run = co_await runtime::run_and_capture(std::move(options), media::kSidecarRunTimeout);
  // A timeout is tested before the exit status, so a probe cut short is not mistaken for an
  // unreadable file.
  if (!run || run->timed_out) co_return std::nullopt;
  if (!run->status.success()) co_return true;
  co_return utils::trim_unicode_whitespace(utils::to_utf8_lossy(run->stdout_text)).empty();
}
}  // namespace

std::string last_lines(std::string_view text, std::size_t count) {
  const std::string whole = utils::to_utf8_lossy(text);
  // The collected lines are views into `whole`, which therefore has to live until they are joined.
  std::vector<std::string_view> lines;
  std::string_view rest(whole);
  while (!rest.empty()) {
    // A "\r\n" pair yields an empty piece between its two characters, which the blank test drops.
    const auto end = rest.find_first_of("\r\n");
    const std::string_view line = rest.substr(0, end);
    if (!utils::trim_unicode_whitespace(line).empty()) lines.push_back(line);
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  std::string out;
  // With 8 lines and a count of 6, first is 2 and the two oldest lines are left out; with fewer
  // lines than the count, it starts at 0.
  const std::size_t first = lines.size() > count ? lines.size() - count : 0;
  for (std::size_t i = first; i < lines.size(); ++i) {
    if (!out.empty()) out += '\n';
    out += lines[i];
  }
  return out;
}

Result<fs::path> remux_temp_path(const std::string& input) {
  if (!utils::is_valid_utf8(input)) return fail(AppError::Processing("Invalid video path"));
  const fs::path path(input);
  if (input.empty() || !path.has_filename() || path == path.root_path())
    return fail(AppError::Processing("Cannot determine parent directory"));
  const fs::path parent = path.parent_path();
  // Only the last extension is split off: a.tar.gz gives a.tar and .gz, hence
  // a.tar_remuxed_temp.gz. A name such as .webm is all stem and takes the default extension.
  std::string stem = path.stem().string();
  std::string extension = path.extension().string();
  if (!extension.empty()) extension.erase(0, 1);
  if (stem.empty() || !utils::is_valid_utf8(stem)) stem = "video";
  if (extension.empty() || !utils::is_valid_utf8(extension)) extension = "webm";
  fs::path temp = parent / (stem + "_remuxed_temp." + extension);
  if (!utils::is_valid_utf8(temp.string())) return fail(AppError::Processing("Invalid temp path"));
  return temp;
}

runtime::Task<Status> remux_video_in_place(std::string path) {
  auto temp = remux_temp_path(path);
  if (!temp) co_return fail(std::move(temp).error());

  runtime::ProcessOptions options = media::ffmpeg_command();
  // The -y overwrites a temporary file left by an earlier run, for instance after a failed rename.
  // FFmpeg picks the output container from the temporary name's extension.
  options.args = {"-hide_banner", "-y", "-i", ffmpeg_file_arg(path), "-c", "copy", "-fflags", "+genpts",
                  ffmpeg_file_arg(*temp)};
  options.kill_on_drop = true;
  options.end_with_parent = true;
  auto run = co_await runtime::run_and_capture(std::move(options), kFfmpegRunBound);
  if (!run) co_return fail(AppError::Processing("Failed to run ffmpeg for remuxing: " + run.error().message()));
  // The closure owns a copy of the path. A failed deletion is ignored, so the caller still gets
  // the error that led here.
  auto remove_temp = [t = *temp] {
    std::error_code ec;
    fs::remove(t, ec);
  };
  if (run->timed_out || !run->status.success()) {
    co_await runtime::blocking(std::move(remove_temp));
    // Stays empty after a timeout, which is then reported as a plain FFmpeg failure without
    // probing the recording.
    std::optional<bool> no_stream;
    if (!run->timed_out) no_stream = co_await holds_no_stream(path);
    if (no_stream == true) co_return fail(AppError::Processing(std::string(kNoStreamMessage)));
    co_return fail(AppError::Processing("FFmpeg remuxing failed: " + last_lines(run->stderr_text, kRemuxErrorLines)));
  }
  // A recording that holds only its container's header (a fragmented MP4 before its first
  // fragment) is copied without complaint into a file without any stream. That file never
  // replaces the recording, which then stays as it was written.
  const std::optional<bool> copied_nothing = co_await holds_no_stream(temp->string());
  // Only a definite "no stream" stops the remux; when FFprobe gave no answer, the copy is still
  // used.
  if (copied_nothing == true) {
    co_await runtime::blocking(std::move(remove_temp));
    co_return fail(AppError::Processing(std::string(kNoStreamMessage)));
  }
  // Source and target share a folder, so the rename needs no copy between file systems. An empty
  // string stands for success.
  auto rename = [from = *temp, to = fs::path(path)]() -> std::string {
    std::error_code ec;
    fs::rename(from, to, ec);
    return ec ? ec.message() : std::string();
  };
  const std::string renamed = co_await runtime::blocking(std::move(rename));
  if (!renamed.empty())
    co_return fail(AppError::Processing("Failed to replace original file with remuxed version: " + renamed));
  co_return Status{};
}

runtime::Task<std::expected<void, std::string>> remux_video_command(std::string path) {
  logger()->info("Remuxing video file: {}", path);
  auto exists = [path] {
    std::error_code ec;
    return fs::exists(fs::path(path), ec);
  };
  // A path whose existence cannot be determined also counts as missing, because the error code is
  // dropped.
  if (!co_await runtime::blocking(std::move(exists))) {
    logger()->warn("Failed to remux video file {}: it does not exist", path);
    co_return std::unexpected("Video file does not exist: " + path);
  }
  auto done = co_await remux_video_in_place(path);
  if (!done) {
    // A file without a stream is a recording that caught nothing, which the page lists as such:
    // not a failure of the re-mux.
    if (done.error().message() == kNoStreamMessage)
      logger()->info("Not remuxing video file {}: {}; it is kept as it was written", path, kNoStreamMessage);
    else
      logger()->warn("Failed to remux video file {}: {}", path, done.error().message());
    co_return std::unexpected("Failed to remux video: " + done.error().display());
  }
  logger()->info("Successfully remuxed video file: {}", path);
  co_return std::expected<void, std::string>{};
}

}  // namespace vantrel::video
