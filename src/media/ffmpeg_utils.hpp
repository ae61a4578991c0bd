#pragma once
// The one way to the FFmpeg and FFprobe programs: finding them, preparing their commands,
// checking that both run, and the three FFprobe questions (duration, container format, stream
// codec). Every failure is a Processing error.
//
// Every run is bounded (kSidecarRunTimeout by default): a hung program is killed and reported
// as a failure, so no caller waits for ever on a broken installation.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "error/app_error.hpp"
#include "runtime/process.hpp"
#include "runtime/task.hpp"

namespace vantrel::media {

inline constexpr std::chrono::seconds kSidecarRunTimeout{10};
inline constexpr std::uint64_t kDefaultLongThresholdSecs = 120;

// VANTREL_{NAME}_PATH (trimmed, not checked), else "{name}-aarch64-apple-darwin" then "{name}"
// beside the executable, then the same in "<exe dir>/../Resources", else the bare name (looked
// up on PATH when started).
std::filesystem::path resolve_binary_path(std::string_view name);
// The same lookup from a given folder in place of the executable's own (none: no folder looked in).
std::filesystem::path resolve_binary_path(std::string_view name, const std::optional<std::filesystem::path>& program_dir);

// Options for the resolved program: no arguments, inherited environment, working directory and
// streams; the child is not killed when its handle is dropped.
runtime::ProcessOptions ffmpeg_command();
runtime::ProcessOptions ffprobe_command();

// FFmpeg, then FFprobe, each run with "-version". "FFmpeg is not available (expected at {})." /
// "FFprobe is not available (expected at {})." when one cannot be started, fails or does not end
// within `timeout`.
runtime::Task<Status> verify_sidecars_available(runtime::Duration timeout = kSidecarRunTimeout);

// Duration in milliseconds: the format duration, else the first video stream's duration, else
// its packet count over its frame rate.
runtime::Task<Result<std::int64_t>> probe_duration_ms(std::filesystem::path media,
                                                      runtime::Duration timeout = kSidecarRunTimeout);
// The container format name, trimmed and lower-cased ("matroska,webm").
runtime::Task<Result<std::string>> probe_format_name(std::filesystem::path media,
                                                     runtime::Duration timeout = kSidecarRunTimeout);
// The codec name of the selected stream ("v:0"), none when FFprobe prints nothing.
runtime::Task<Result<std::optional<std::string>>> probe_stream_codec(
    std::filesystem::path media, std::string selector, runtime::Duration timeout = kSidecarRunTimeout);

// VIDEO_LONG_THRESHOLD_SECS as an unsigned decimal (an optional leading "+"), else 120.
std::uint64_t resolve_long_threshold_secs();

// Seconds as a decimal floating-point text to milliseconds, truncated toward zero, saturating;
// NaN gives 0. None when the whole text is not a number.
std::optional<std::int64_t> seconds_text_to_ms(std::string_view text);

}  // namespace vantrel::media
