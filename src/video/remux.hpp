#pragma once
// Remuxing a finished screen recording in place: FFmpeg copies its streams with regenerated
// timestamps into "<stem>_remuxed_temp.<ext>" beside it, which then replaces the original. The
// original is never touched before that final rename, so every failure leaves it as it was.

#include <expected>
#include <filesystem>
#include <string>

#include "error/app_error.hpp"
#include "runtime/task.hpp"

namespace vantrel::video {

// The temporary file beside `input`: /r/clip.webm -> /r/clip_remuxed_temp.webm, clip ->
// clip_remuxed_temp.webm. Processing "Invalid video path", "Cannot determine parent directory",
// "Invalid temp path".
Result<std::filesystem::path> remux_temp_path(const std::string& input);

// Processing errors: the path errors above, "Failed to run ffmpeg for remuxing: {}", "FFmpeg
// remuxing failed: {}" (temporary file deleted), "Failed to replace original file with remuxed
// version: {}" (temporary file kept).
runtime::Task<Status> remux_video_in_place(std::string path);

// The command body: null, or "Video file does not exist: {}" / "Failed to remux video: {}".
runtime::Task<std::expected<void, std::string>> remux_video_command(std::string path);

}  // namespace vantrel::video
