#include "video/chunking.hpp"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <memory>
#include <sstream>
#include <system_error>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "media/ffmpeg_utils.hpp"
#include "runtime/log.hpp"
#include "runtime/process.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sync.hpp"
#include "utils/text_utils.hpp"
#include "video/segment_list.hpp"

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
                                         const std::optional<std::string>& segment_list,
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
                        std::string("1")})
    args.push_back(std::move(a));
  if (segment_list)
    for (std::string a : {std::string("-segment_list"), *segment_list, std::string("-segment_list_type"), std::string("csv")})
      args.push_back(std::move(a));
  args.push_back(output_pattern);
  return args;
}

bool is_chunk_file_name(std::string_view name, std::string_view extension) {
  return utils::is_valid_utf8(name) && name.size() >= 6 && name.starts_with("chunk_") && name.ends_with(extension);
}

namespace {

const log::Logger* logger() { return log::get("app::video::chunking"); }

struct Listing {
  std::vector<fs::path> paths;
  std::string error;
  std::optional<SegmentList> times;  // none: no list, or one that cannot be read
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

// The segment list's text, none when it is not a file that can be read.
std::optional<std::string> read_segment_list(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(path, ec))) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad() || text.fail()) return std::nullopt;
  return std::move(text).str();
}

// The segment list's times; the list is removed once read, so the folder holds the chunks alone.
std::optional<SegmentList> take_segment_list(const fs::path& path) {
  const std::optional<std::string> text = read_segment_list(path);
  std::error_code ec;
  fs::remove(path, ec);
  if (!text) return std::nullopt;
  return parse_segment_list(*text);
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

// Each chunk's length in ms: its record in the segment list, else FFprobe's measure of the file;
// 0 where neither tells. Only the chunks the list gives no times for cost a probe.
runtime::Task<std::vector<std::int64_t>> chunk_lengths(const Listing& listing) {
  std::vector<std::int64_t> lengths(listing.paths.size(), 0);
  std::vector<fs::path> unlisted;
  std::vector<std::size_t> unlisted_at;
  for (std::size_t i = 0; i < listing.paths.size(); ++i) {
    const std::string name = listing.paths[i].filename().string();
    if (listing.times) {
      if (auto it = listing.times->find(name); it != listing.times->end()) {
        lengths[i] = it->second.end_ms - it->second.start_ms;
        continue;
      }
    }
    unlisted.push_back(listing.paths[i]);
    unlisted_at.push_back(i);
  }
  if (unlisted.empty()) co_return lengths;

  logger()->info("The segment list gave no times for {} of {} chunks; measuring them with FFprobe",
                 unlisted.size(), listing.paths.size());
  auto ex = co_await asio::this_coro::executor;
  auto probes = asio::co_spawn(asio::make_strand(ex), measure_all(std::move(unlisted)), asio::use_awaitable);
  const std::vector<std::int64_t> measured = co_await std::move(probes);
  for (std::size_t k = 0; k < unlisted_at.size(); ++k) lengths[unlisted_at[k]] = measured[k];
  co_return lengths;
}

}  // namespace

runtime::Task<Result<std::vector<VideoChunk>>> split_video_into_chunks(std::string input, fs::path output_dir,
                                                                       std::uint32_t segment_secs,
                                                                       std::optional<float> reencode_fps) {
  // A list left in the folder by an earlier split must never pass for this one's: it is removed
  // first, and when it cannot be, FFmpeg writes none and every chunk is measured.
  const fs::path list_path = output_dir / kSegmentListName;
  struct Prepared {
    std::string error;
    bool list_cleared = false;
  };
  auto make_dir = [output_dir, list_path]() -> Prepared {
    std::error_code ec;
    fs::create_directories(output_dir, ec);
    if (ec) return {ec.message(), false};
    fs::remove(list_path, ec);
    return {std::string(), !ec};
  };
  const Prepared prepared = co_await runtime::blocking(std::move(make_dir));
  if (!prepared.error.empty()) co_return fail(AppError::Processing("Failed to create chunk directory: " + prepared.error));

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
  std::optional<std::string> list_arg;
  if (prepared.list_cleared) list_arg = ffmpeg_file_arg(list_path);
  options.args = split_arguments(input_arg, container, segment_secs, fps, list_arg, ffmpeg_file_arg(pattern));
  options.kill_on_drop = true;
  options.end_with_parent = true;
  auto run = co_await runtime::run_and_capture(std::move(options), kFfmpegRunBound);
  if (!run) co_return fail(AppError::Processing("Failed to run ffmpeg: " + run.error().message()));
  if (run->timed_out || !run->status.success())
    co_return fail(AppError::Processing("FFmpeg segmentation failed: " + utils::to_utf8_lossy(run->stderr_text)));

  // Only now, after FFmpeg ended well, is the list complete; a failed or cancelled run never
  // gets here, and its partial list stays in the folder for the caller to remove with the chunks.
  auto list = [output_dir, container, list_path, with_list = list_arg.has_value()] {
    Listing listing = list_chunks(output_dir, container);
    if (with_list) listing.times = take_segment_list(list_path);
    return listing;
  };
  Listing listing = co_await runtime::blocking(std::move(list));
  if (!listing.error.empty()) co_return fail(AppError::Processing(listing.error));

  // Each range is the chunk's own length; a chunk nothing could time counts with the nominal
  // length, so the ranges still follow one another.
  const std::int64_t nominal = static_cast<std::int64_t>(segment_secs) * 1000;
  const std::vector<std::int64_t> measured = co_await chunk_lengths(listing);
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
