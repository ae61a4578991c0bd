#pragma once
// The settings both analysis roads read from the environment at every use, the chunk length
// chosen from the measured bit rate, and the chunk folders: their names and their removal.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vantrel::video {

inline constexpr std::uint64_t kMiB = 1'048'576;
inline constexpr std::uint64_t kDefaultMaxUploadMb = 90;
inline constexpr std::uint64_t kDefaultTargetChunkMb = 85;
inline constexpr std::uint32_t kDefaultMinChunkSecs = 15;
inline constexpr std::uint32_t kDefaultMaxChunkSecs = 120;

// The variable trimmed of white space at both ends; none when it is missing, not UTF-8 or blank.
std::optional<std::string> env_string(const char* name);
// An unsigned decimal taken as it stands: digits with at most one leading "+", fitting the type.
// Anything else (missing, empty, blanks, a sign "-", other characters, overflow) gives the default.
std::uint64_t env_u64(const char* name, std::uint64_t fallback);
std::uint32_t env_u32(const char* name, std::uint32_t fallback);
// The same rule on a text.
std::optional<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max);

struct UploadLimits {
  std::uint64_t limit = 0;   // bytes one request may carry
  std::uint64_t target = 0;  // bytes a chunk should stay below: at least 1 MiB under the limit
};
// From VIDEO_ANALYSIS_MAX_UPLOAD_MB (90) and VIDEO_ANALYSIS_TARGET_CHUNK_MB (85), saturating.
UploadLimits upload_limits();

struct ChunkBounds {
  std::uint32_t min = kDefaultMinChunkSecs;
  std::uint32_t max = kDefaultMaxChunkSecs;
};
// VIDEO_ANALYSIS_MIN_CHUNK_SECS and VIDEO_ANALYSIS_MAX_CHUNK_SECS.
ChunkBounds chunk_bounds();

// Limits a length to [min, max]; when min is above max the minimum wins (std::clamp has no
// valid range then).
std::uint32_t bound_length(std::uint64_t length, ChunkBounds bounds);

// The chunk length in whole seconds from the file size, the duration and the target size: the
// length at the measured bit rate that keeps a chunk at the target, kept within the bounds. Without
// a usable size, duration or target, the larger bound.
std::uint32_t chunk_length_secs(std::uint64_t size_bytes, std::int64_t duration_ms, std::uint64_t target_bytes,
                                ChunkBounds bounds);

// VANTREL_FORCE_CHUNKING is "true" (any case) or "1", after trimming.
bool force_chunking();

// A folder-name component from an outside identifier: the identifier itself when it is made of
// A-Z a-z 0-9 "_" "-" only, otherwise its hash (32 hexadecimal digits).
std::string safe_name_component(std::string_view id);

// Removes a chunk folder with everything in it, but only a real directory (not a link) whose
// canonical parent is the canonical `root` (the program's temporary folder). A folder that does not
// exist is left alone. Returns the refusal or failure text; empty on success or when nothing was
// there.
std::string remove_chunk_folder(const std::filesystem::path& folder, const std::filesystem::path& root);

}  // namespace vantrel::video
