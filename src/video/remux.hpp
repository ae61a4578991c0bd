#pragma once
// Remuxing a finished screen recording in place: FFmpeg copies its streams with regenerated
// timestamps into "<stem>_remuxed_temp.<ext>" beside it, which then replaces the original. The
// original is never touched before that final rename, so every failure leaves it as it was.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "error/app_error.hpp"
#include "runtime/task.hpp"

namespace vantrel::video {

// The temporary file beside `input`: /r/clip.webm -> /r/clip_remuxed_temp.webm, clip ->
// clip_remuxed_temp.webm. Processing "Invalid video path", "Cannot determine parent directory",
// "Invalid temp path".
Result<std::filesystem::path> remux_temp_path(const std::string& input);

// The message of a remux that failed on a file in which FFprobe finds no stream (or that it cannot
// read at all), or whose result holds no stream: such a file holds nothing to play or analyse.
// The page looks for this text.
inline constexpr std::string_view kNoStreamMessage = "The recording holds no audio or video stream";

// How many of FFmpeg's last lines of error output a failed remux reports.
inline constexpr std::size_t kRemuxErrorLines = 6;

// The last `count` lines of a program's error output that are not blank (with \r also ending a
// line), joined by "\n"; invalid UTF-8 replaced.
std::string last_lines(std::string_view text, std::size_t count);

// Processing errors: the path errors above, "Failed to run ffmpeg for remuxing: {}", "FFmpeg
// remuxing failed: {}" with FFmpeg's last lines (temporary file deleted), kNoStreamMessage
// instead of that when the file holds no stream, kNoStreamMessage also when FFmpeg succeeded but
// its result holds no stream (temporary file deleted, the original kept), "Failed to replace
// original file with remuxed version: {}" (temporary file kept).
runtime::Task<Status> remux_video_in_place(std::string path);

// The command body: null, or "Video file does not exist: {}" / "Failed to remux video: {}". A
// failure is logged as a warning; a file without a stream (kNoStreamMessage), which the page lists
// as such, is a handled case and logged as information.
runtime::Task<std::expected<void, std::string>> remux_video_command(std::string path);

}  // namespace vantrel::video
