#include "video/chunking.hpp"

#include <algorithm>
#include <charconv>
#include <memory>
#include <system_error>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "media/ffmpeg_utils.hpp"
#include "runtime/process.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sync.hpp"
#include "utils/text_utils.hpp"

namespace vantrel::video {

namespace fs = std::filesystem;
namespace asio = boost::asio;

std::string ffmpeg_file_arg(const fs::path& path) {
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec);
  if (ec) absolute = path;
  return "file:" + absolute.lexically_normal().string();
}

std::string_view choose_container(std::string_view format_name, const std::optional<std::string>& codec) {
  if (format_name.find("webm") != std::string_view::npos) return "webm";
  if (codec && (*codec == "vp8" || *codec == "vp9" || *codec == "av1")) return "webm";
  return "mp4";
}

std::string float_text(float value) {
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  if (ec != std::errc()) return "0";
  return std::string(buffer, end);
}

std::vector<std::string> split_arguments(const std::string& input, std::string_view container,
                                         std::uint32_t segment_secs, std::optional<float> reencode_fps,
                                         const std::string& output_pattern) {
  std::vector<std::string> args = {"-y", "-i", input};
  if (reencode_fps) {
    for (std::string a : {std::string("-vf"), "fps=" + float_text(*reencode_fps), std::string("-c:v"),
                          std::string("libx264"), std::string("-preset"), std::string("veryfast"), std::string("-crf"),
                          std::string("28"), std::string("-g"), std::string("60"), std::string("-an")})
      args.push_back(std::move(a));
  } else {
    for (const char* a : {"-c", "copy", "-map", "0"}) args.emplace_back(a);
  }
  for (std::string a : {std::string("-f"), std::string("segment"), std::string("-segment_format"), std::string(container),
                        std::string("-segment_time"), std::to_string(segment_secs), std::string("-reset_timestamps"),
                        std::string("1"), output_pattern})
    args.push_back(std::move(a));
  return args;
}

bool is_chunk_file_name(std::string_view name, std::string_view extension) {
  return utils::is_valid_utf8(name) && name.size() >= 6 && name.starts_with("chunk_") && name.ends_with(extension);
}

namespace {

struct Listing {
  std::vector<fs::path> paths;
  std::string error;
};

Listing list_chunks(const fs::path& dir, const std::string& extension) {
  Listing out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    out.error = "Failed to read chunk directory: " + ec.message();
    return out;
  }
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) {
      out.error = "Failed to read directory entry: " + ec.message();
      return out;
    }
    const std::string name = it->path().filename().string();
    if (is_chunk_file_name(name, extension)) out.paths.push_back(it->path());
  }
  if (ec) {
    out.error = "Failed to read directory entry: " + ec.message();
    return out;
  }
  std::stable_sort(out.paths.begin(), out.paths.end());
  return out;
}

// FFprobe's duration of one chunk, at most kProbesAtOnce of them at a time.
constexpr std::size_t kProbesAtOnce = 4;

runtime::Task<std::int64_t> measure(fs::path chunk, std::shared_ptr<runtime::AsyncSemaphore> permits) {
  auto permit = co_await permits->acquire();
  auto measured = co_await media::probe_duration_ms(ffmpeg_file_arg(chunk));
  co_return measured ? *measured : 0;
}

// The measured durations in chunk order (0 where FFprobe could not tell); the probes run side by
// side, and a cancellation of the caller ends them all before this returns.
runtime::Task<std::vector<std::int64_t>> measure_all(std::vector<fs::path> paths) {
  if (paths.empty()) co_return std::vector<std::int64_t>{};
  auto strand = co_await asio::this_coro::executor;
  auto permits = std::make_shared<runtime::AsyncSemaphore>(kProbesAtOnce);
  using Op = decltype(asio::co_spawn(strand, measure(fs::path(), permits), asio::deferred));
  std::vector<Op> ops;
  for (auto& path : paths) ops.push_back(asio::co_spawn(strand, measure(std::move(path), permits), asio::deferred));
  auto group = asio::experimental::make_parallel_group(std::move(ops));
  auto wait = std::move(group).async_wait(asio::experimental::wait_for_one_error(), asio::use_awaitable);
  auto [order, errors, durations] = co_await std::move(wait);
  (void)order;
  for (auto& error : errors)
    if (error) std::rethrow_exception(error);
  co_return durations;
}

}  // namespace

runtime::Task<Result<std::vector<VideoChunk>>> split_video_into_chunks(std::string input, fs::path output_dir,
                                                                       std::uint32_t segment_secs,
                                                                       std::optional<float> reencode_fps) {
  auto make_dir = [output_dir]() -> std::string {
    std::error_code ec;
    fs::create_directories(output_dir, ec);
    return ec ? ec.message() : std::string();
  };
  const std::string made = co_await runtime::blocking(std::move(make_dir));
  if (!made.empty()) co_return fail(AppError::Processing("Failed to create chunk directory: " + made));

  const std::string input_arg = ffmpeg_file_arg(input);
  std::optional<float> fps;
  std::string container = "mp4";
  if (reencode_fps && *reencode_fps < 1.0f) {
    fps = reencode_fps;
  } else {
    auto format = co_await media::probe_format_name(input_arg);
    if (!format) co_return fail(std::move(format).error());
    auto codec = co_await media::probe_stream_codec(input_arg, "v:0");
    if (!codec) co_return fail(std::move(codec).error());
    container = std::string(choose_container(*format, *codec));
  }

  const fs::path pattern = output_dir / ("chunk_%05d." + container);
  if (!utils::is_valid_utf8(pattern.string())) co_return fail(AppError::Processing("Invalid chunk path"));

  runtime::ProcessOptions options = media::ffmpeg_command();
  options.args = split_arguments(input_arg, container, segment_secs, fps, ffmpeg_file_arg(pattern));
  options.kill_on_drop = true;
  options.end_with_parent = true;
  auto run = co_await runtime::run_and_capture(std::move(options), kFfmpegRunBound);
  if (!run) co_return fail(AppError::Processing("Failed to run ffmpeg: " + run.error().message()));
  if (run->timed_out || !run->status.success())
    co_return fail(AppError::Processing("FFmpeg segmentation failed: " + utils::to_utf8_lossy(run->stderr_text)));

  auto list = [output_dir, container] { return list_chunks(output_dir, container); };
  Listing listing = co_await runtime::blocking(std::move(list));
  if (!listing.error.empty()) co_return fail(AppError::Processing(listing.error));

  // Each range is the chunk's own measured length; a chunk FFprobe cannot measure counts with the
  // nominal length, so the ranges still follow one another.
  const std::int64_t nominal = static_cast<std::int64_t>(segment_secs) * 1000;
  auto ex = co_await asio::this_coro::executor;
  auto probes = asio::co_spawn(asio::make_strand(ex), measure_all(listing.paths), asio::use_awaitable);
  const std::vector<std::int64_t> measured = co_await std::move(probes);
  std::vector<VideoChunk> chunks;
  std::int64_t start = 0;
  for (std::size_t i = 0; i < listing.paths.size(); ++i) {
    std::int64_t length = measured[i] > 0 ? measured[i] : nominal;
    if (length <= 0) length = 1;
    VideoChunk chunk;
    chunk.index = i;
    chunk.path = listing.paths[i];
    chunk.start_ms = start;
    chunk.end_ms = start + length;
    start = chunk.end_ms;
    chunks.push_back(std::move(chunk));
  }
  co_return chunks;
}

}  // namespace vantrel::video
