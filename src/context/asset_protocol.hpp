#pragma once
// The local asset scheme's request handler: a function of the request path and its Range header
// that the desktop host wires to the "asset" scheme.
//
//   403  the path lies outside the asset scope (judged by the canonical path of the file that
//        would be served, before anything is opened), or it is not a usable absolute path
//   404  a missing file, or something that is not a regular file, inside the scope (only
//        regular files are opened, and without blocking)
//   200  the whole file
//   206  one byte range (several requested ranges are served as the one range covering them),
//        with Content-Range
//   416  a Range header none of whose ranges lies inside the file, with "Content-Range: bytes */size"
// A Range header that does not parse is ignored (200).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "context/asset_scope.hpp"
#include "error/app_error.hpp"

namespace vantrel::context {

// An open file and the part of it that is the response body; move-only, closes the file.
class FileSlice {
 public:
  FileSlice() = default;
  FileSlice(int fd, std::uint64_t offset, std::uint64_t length) : fd_(fd), offset_(offset), length_(length) {}
  FileSlice(FileSlice&& other) noexcept;
  FileSlice& operator=(FileSlice&& other) noexcept;
  FileSlice(const FileSlice&) = delete;
  FileSlice& operator=(const FileSlice&) = delete;
  ~FileSlice();

  // Gives up the descriptor without closing it.
  int release() noexcept { return std::exchange(fd_, -1); }

  bool empty() const noexcept { return fd_ < 0 || length_ == 0; }
  int fd() const noexcept { return fd_; }
  std::uint64_t offset() const noexcept { return offset_; }
  std::uint64_t length() const noexcept { return length_; }
  // Reads up to `max` bytes at `at` (relative to the slice); fewer at its end.
  Result<std::vector<std::uint8_t>> read(std::uint64_t at, std::size_t max) const;
  // The whole slice (for small bodies and tests; stream large ones with read()).
  Result<std::vector<std::uint8_t>> read_all() const;

 private:
  int fd_ = -1;
  std::uint64_t offset_ = 0;
  std::uint64_t length_ = 0;
};

struct AssetResponse {
  int status = 404;
  std::vector<std::pair<std::string, std::string>> headers;
  FileSlice body;

  // The value of a header (case-insensitive name), or std::nullopt.
  std::optional<std::string> header(std::string_view name) const;
};

// `request_path` is the percent-encoded path of the asset URL ("/%2Fhome%2Fu%2Fclip.mp4" or
// "/home/u/clip.mp4"); `range` the Range header when the request has one.
AssetResponse handle_asset_request(const AssetScope& scope, std::string_view request_path,
                                   std::optional<std::string_view> range);

// The Content-Type served for a file name (media and image types; others application/octet-stream).
std::string_view asset_content_type(std::string_view file_name);

}  // namespace vantrel::context
