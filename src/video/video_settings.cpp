/*
 * Reads the analysis settings from the environment and turns them into byte limits, chunk lengths
 * and folder decisions. Numbers pass through one strict parser and fall back to the given default,
 * while products that would overflow stick at the largest value. The upload target feeds the chunk
 * length calculation as an argument, and a target of zero there selects the larger bound. Nothing
 * is cached between calls.
 */
#include "video/video_settings.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <system_error>

#include "utils/hash_utils.hpp"
#include "utils/text_utils.hpp"

namespace vantrel::video {

namespace fs = std::filesystem;

namespace {

// The view points into the environment's own storage, so it must be used before the variable is
// changed.
std::optional<std::string_view> raw_env(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  std::string_view text(value);
  if (!utils::is_valid_utf8(text)) return std::nullopt;
  return text;
}

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  // Dividing first detects the overflow without causing it, and the test for zero keeps the
  // division valid.
  if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) return std::numeric_limits<std::uint64_t>::max();
  return a * b;
}

}  // namespace

std::optional<std::string> env_string(const char* name) {
  auto text = raw_env(name);
  if (!text) return std::nullopt;
  std::string_view trimmed = utils::trim_unicode_whitespace(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::optional<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tests the next step before taking it. With a max of 255, 25 followed by 5 passes because 25
    // is not above 250 / 10, while 25 followed by 6 fails because 249 / 10 is 24.
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::uint64_t env_u64(const char* name, std::uint64_t fallback) {
  // Uses the untrimmed value on purpose of the strict rule: "90 " with a trailing blank gives the
  // fallback.
  auto text = raw_env(name);
  if (!text) return fallback;
  return parse_unsigned(*text, std::numeric_limits<std::uint64_t>::max()).value_or(fallback);
}

std::uint32_t env_u32(const char* name, std::uint32_t fallback) {
  auto text = raw_env(name);
  if (!text) return fallback;
  auto value = parse_unsigned(*text, std::numeric_limits<std::uint32_t>::max());
  return value ? static_cast<std::uint32_t>(*value) : fallback;
}

UploadLimits upload_limits() {
  UploadLimits out;
  out.limit = saturating_mul(env_u64("VIDEO_ANALYSIS_MAX_UPLOAD_MB", kDefaultMaxUploadMb), kMiB);
  const std::uint64_t wished = saturating_mul(env_u64("VIDEO_ANALYSIS_TARGET_CHUNK_MB", kDefaultTargetChunkMb), kMiB);
  // With the defaults the limit is 94371840 bytes, the ceiling is 89 MiB and the target stays at
  // 85 MiB. A limit of 1 MiB or less gives a target of 0 instead of wrapping around.
  const std::uint64_t below_limit = out.limit > kMiB ? out.limit - kMiB : 0;
  out.target = std::min(wished, below_limit);
  return out;
}

ChunkBounds chunk_bounds() {
  return ChunkBounds{env_u32("VIDEO_ANALYSIS_MIN_CHUNK_SECS", kDefaultMinChunkSecs),
                     env_u32("VIDEO_ANALYSIS_MAX_CHUNK_SECS", kDefaultMaxChunkSecs)};
}

std::uint32_t bound_length(std::uint64_t length, ChunkBounds bounds) {
  if (bounds.min > bounds.max) return bounds.min;
  return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(length, bounds.min, bounds.max));
}

std::uint32_t chunk_length_secs(std::uint64_t size_bytes, std::int64_t duration_ms, std::uint64_t target_bytes,
                                ChunkBounds bounds) {
  const std::uint32_t larger = std::max(bounds.min, bounds.max);
  // These inputs leave no bit rate to measure or no size to aim at, and would otherwise lead to a
  // meaningless division.
  if (size_bytes == 0 || duration_ms < 1 || target_bytes == 0) return larger;
  // A recording shorter than one second is counted as one second, which keeps the measured rate
  // from being inflated.
  const double seconds = std::max(static_cast<double>(duration_ms) / 1000.0, 1.0);
  const double bit_rate = static_cast<double>(size_bytes) * 8.0 / seconds;
  if (!(bit_rate > 0.0)) return larger;
  // Example: 100 MiB over 100 s is 8388608 bits a second, so a target of 85 MiB gives 85 s, inside
  // the default bounds. Rounding down keeps the estimate from passing the target.
  double raw = std::floor(static_cast<double>(target_bytes) * 8.0 / bit_rate);
  raw = std::max(raw, static_cast<double>(bounds.min));
  // Capped before the cast, since converting a double that does not fit the integer type is
  // undefined.
  const std::uint64_t whole = raw >= static_cast<double>(std::numeric_limits<std::uint32_t>::max())
                                  ? std::numeric_limits<std::uint32_t>::max()
                                  : static_cast<std::uint64_t>(raw);
  return bound_length(whole, bounds);
}

bool force_chunking() {
  auto value = env_string("VANTREL_FORCE_CHUNKING");
  if (!value) return false;
  if (*value == "1") return true;
  // Only a four-character value can match, and just ASCII letters are lowered, so the result does
  // not depend on the locale.
  if (value->size() != 4) return false;
  std::string lower;
  for (char c : *value) lower.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
  return lower == "true";
}

std::string safe_name_component(std::string_view id) {
  // Dots and path separators are not in the accepted set, so an identifier such as ".." or "a/b"
  // is hashed instead of being used as a path.
  const bool plain = !id.empty() && std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
  return plain ? std::string(id) : utils::hash_string(id);
}

std::string remove_chunk_folder(const fs::path& folder, const fs::path& root) {
  const fs::path name = folder.filename();
  // A path ending in a separator has an empty file name and is refused here too.
  if (name.empty() || name == "." || name == "..") return "refusing to delete " + folder.string() + ": no folder name";
  std::error_code ec;
  // Looks at the entry itself without following it, so a link to a directory fails the directory
  // test below.
  const auto status = fs::symlink_status(folder, ec);
  if (ec || status.type() == fs::file_type::not_found) return {};
  if (status.type() != fs::file_type::directory) return "not a directory: " + folder.string();
  // Only the parent is resolved. Resolving the whole path would follow the last component as well.
  const fs::path parent = fs::canonical(folder.parent_path().empty() ? fs::path(".") : folder.parent_path(), ec);
  if (ec) return "cannot resolve the parent of " + folder.string() + ": " + ec.message();
  const fs::path expected = fs::canonical(root, ec);
  if (ec) return "cannot resolve the temporary folder " + root.string() + ": " + ec.message();
  // Equality admits direct children of the root only: root/a passes, root/a/b and the root itself
  // do not.
  if (parent != expected) return "refusing to delete " + folder.string() + ": it is not inside " + expected.string();
  // Deletes through the resolved parent that was just compared, not through the path as given.
  fs::remove_all(parent / name, ec);
  if (ec) return ec.message();
  return {};
}

}  // namespace vantrel::video
