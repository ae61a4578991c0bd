#pragma once
// Cutting a video into consecutive chunk files with FFmpeg's segment muxer. The streams are copied
// into an MP4 or a WebM container chosen from FFprobe's view of the input; a recording of less than
// one frame per second is re-encoded to H.264 at its own frame rate instead.
//
// Stream copy can cut only at key frames, so the chunks are rarely as long as asked: each chunk's
// range is its real length, and the starts are the sums of the chunks before it. The ranges
// therefore follow one another without gaps and never end before they start. The lengths come
// from the segment list FFmpeg writes while it cuts (segment_list.hpp); only a chunk the list gives
// no times for is measured with FFprobe, and one that neither can time counts with the nominal
// length.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/app_error.hpp"
#include "runtime/task.hpp"

namespace vantrel::video {

struct VideoChunk {
  std::size_t index = 0;
  std::filesystem::path path;
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
  friend bool operator==(const VideoChunk&, const VideoChunk&) = default;
};

// A local path as FFmpeg and FFprobe must read it: "file:" and the absolute path, so that a name
// such as "concat:a|b" or "http://x" is never taken for a protocol.
std::string ffmpeg_file_arg(const std::filesystem::path& path);

// "webm" when the format name contains "webm" or the codec is exactly vp8, vp9 or av1; else "mp4".
std::string_view choose_container(std::string_view format_name, const std::optional<std::string>& codec);

// The shortest decimal text that reads back as the same float, without ".0" on whole numbers.
std::string float_text(float value);

// FFmpeg's arguments for one split (input, list and output already in their FFmpeg form); with a
// segment list, FFmpeg writes it as a CSV list.
std::vector<std::string> split_arguments(const std::string& input, std::string_view container,
                                         std::uint32_t segment_secs, std::optional<float> reencode_fps,
                                         const std::optional<std::string>& segment_list,
                                         const std::string& output_pattern);

// A chunk file of this container: a UTF-8 name of at least 6 bytes starting with "chunk_" and
// ending with the extension.
bool is_chunk_file_name(std::string_view name, std::string_view extension);

// Splits `input` into `output_dir` (created when missing; files already there that match are listed
// too). `reencode_fps` below 1.0 re-encodes at that rate into MP4 without probing the input.
// Failures are Processing errors; chunk files written before a failure stay for the caller, and so
// does the partial segment list (kSegmentListName in `output_dir`), which is never read then.
runtime::Task<Result<std::vector<VideoChunk>>> split_video_into_chunks(std::string input,
                                                                       std::filesystem::path output_dir,
                                                                       std::uint32_t segment_secs,
                                                                       std::optional<float> reencode_fps);

// How long an FFmpeg run that cuts or copies a whole recording may take before it is killed.
inline constexpr std::chrono::hours kFfmpegRunBound{6};

}  // namespace vantrel::video
