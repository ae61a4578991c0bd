#include "video/remux.hpp"

#include <system_error>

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
}  // namespace

Result<fs::path> remux_temp_path(const std::string& input) {
  if (!utils::is_valid_utf8(input)) return fail(AppError::Processing("Invalid video path"));
  const fs::path path(input);
  if (input.empty() || !path.has_filename() || path == path.root_path())
    return fail(AppError::Processing("Cannot determine parent directory"));
  const fs::path parent = path.parent_path();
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
  options.args = {"-y", "-i", ffmpeg_file_arg(path), "-c", "copy", "-fflags", "+genpts", ffmpeg_file_arg(*temp)};
  options.kill_on_drop = true;
  options.end_with_parent = true;
  auto run = co_await runtime::run_and_capture(std::move(options), kFfmpegRunBound);
  if (!run) co_return fail(AppError::Processing("Failed to run ffmpeg for remuxing: " + run.error().message()));
  if (run->timed_out || !run->status.success()) {
    auto remove = [t = *temp] {
      std::error_code ec;
      fs::remove(t, ec);
    };
    co_await runtime::blocking(std::move(remove));
    co_return fail(AppError::Processing("FFmpeg remuxing failed: " + utils::to_utf8_lossy(run->stderr_text)));
  }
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
  if (!co_await runtime::blocking(std::move(exists)))
    co_return std::unexpected("Video file does not exist: " + path);
  auto done = co_await remux_video_in_place(path);
  if (!done) co_return std::unexpected("Failed to remux video: " + done.error().display());
  logger()->info("Successfully remuxed video file: {}", path);
  co_return std::expected<void, std::string>{};
}

}  // namespace vantrel::video
