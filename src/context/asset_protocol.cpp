/*
 * Answers one request for a local file. handle_asset_request decodes the path, lets the asset
 * scope judge where it leads, opens the file, judges the opened object again and builds the
 * status, headers and body. The body is a FileSlice that owns the descriptor, so contents are read
 * only when a caller asks for them. The order matters: scope before stat, stat before open, and
 * the second scope check before any header is built from the file. The helpers share no state;
 * everything travels through arguments and results.
 */
#include "context/asset_protocol.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <charconv>
#include <cstring>
#include <filesystem>

#include <fmt/core.h>

#include "runtime/log.hpp"

namespace vantrel::context {

namespace fs = std::filesystem;

// The source is left with -1, so its destructor closes nothing and the descriptor has exactly one
// owner.
FileSlice::FileSlice(FileSlice&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), offset_(other.offset_), length_(other.length_) {}

// The descriptor held so far is closed before the other one is taken over. Without the self check,
// assigning a slice to itself would close the file it goes on using.
FileSlice& FileSlice::operator=(FileSlice&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    offset_ = other.offset_;
    length_ = other.length_;
  }
  return *this;
}

FileSlice::~FileSlice() {
  if (fd_ >= 0) ::close(fd_);
}

// pread takes an explicit position and leaves the file offset alone, so reads may come in any
// order. A slice without a file, or a position at or past its end, yields an empty vector rather
// than an error.
Result<std::vector<std::uint8_t>> FileSlice::read(std::uint64_t at, std::size_t max) const {
  std::vector<std::uint8_t> out;
  if (fd_ < 0 || at >= length_) return out;
  // The minimum is taken in 64 bits before narrowing, and the check above keeps the subtraction
  // from wrapping. With length 1000, at 900 and max 4096, 100 bytes are wanted.
  std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(max, length_ - at));
  out.resize(want);
  std::size_t got = 0;
  while (got < want) {
    ssize_t n = ::pread(fd_, out.data() + got, want - got, static_cast<off_t>(offset_ + at + got));
    if (n < 0) {
      // A signal interrupted the call before it read anything; the same part is tried again.
      if (errno == EINTR) continue;
      return fail(AppError::IoError(fmt::format("Failed to read asset: {}", std::strerror(errno))));
    }
    // The file ended before the slice did, for example because it was shortened after the open.
    // The caller gets the bytes read so far.
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return out;
}

Result<std::vector<std::uint8_t>> FileSlice::read_all() const { return read(0, static_cast<std::size_t>(length_)); }

std::optional<std::string> AssetResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k.size() != name.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < k.size(); ++i)
      if (std::tolower(static_cast<unsigned char>(k[i])) != std::tolower(static_cast<unsigned char>(name[i]))) same = false;
    if (same) return v;
  }
  return std::nullopt;
}

std::string_view asset_content_type(std::string_view file_name) {
  // Only the text after the last dot counts, in lower case: "a.b.MP4" is looked up as "mp4". A
  // name ending in a dot gives an empty extension and falls through to the default.
  std::size_t dot = file_name.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  std::string ext;
  for (char c : file_name.substr(dot + 1)) ext += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {"mp4", "video/mp4"},   {"m4v", "video/mp4"},      {"webm", "video/webm"},     {"mov", "video/quicktime"},
      {"mkv", "video/x-matroska"}, {"ogv", "video/ogg"}, {"mp3", "audio/mpeg"},      {"wav", "audio/wav"},
      {"m4a", "audio/mp4"},   {"ogg", "audio/ogg"},      {"oga", "audio/ogg"},       {"opus", "audio/opus"},
      {"flac", "audio/flac"}, {"aac", "audio/aac"},      {"png", "image/png"},       {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"}, {"gif", "image/gif"},      {"webp", "image/webp"},     {"avif", "image/avif"},
      {"bmp", "image/bmp"},   {"ico", "image/x-icon"},   {"svg", "image/svg+xml"},
  };
  for (const auto& [e, type] : kTypes)
    if (e == ext) return type;
  return "application/octet-stream";
}

namespace {

const log::Logger* logger() { return log::get("app::context::asset_protocol"); }

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::optional<std::string> percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      // Two digits must follow the percent sign: "%4" fails here because 0 + 2 reaches its size of
      // 2, while "%41" has size 3 and passes.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = hex(s[i + 1]), lo = hex(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += s[i];
    }
  }
  // A NUL byte would end the path early in C calls such as stat and open, so the name judged and
  // the name opened could differ.
  if (out.find('\0') != std::string::npos) return std::nullopt;
  return out;
}

AssetResponse status_only(int status) {
  AssetResponse r;
  r.status = status;
  r.headers.emplace_back("Content-Length", "0");
  return r;
}

AssetResponse refused(std::string_view path) {
  logger()->error("asset protocol not configured to allow the path: {}", path);
  return status_only(403);
}

struct ByteRange {
  std::uint64_t first;
  std::uint64_t last;  // inclusive
};

// A value too large for 64 bits also returns false, which makes parse_range ignore the whole
// header instead of clamping the number.
bool parse_number(std::string_view s, std::uint64_t& out) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc{} && end == s.data() + s.size();
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// handle_asset_request turns these into 200, 416 and 206, in this order.
enum class RangeOutcome { ignore, unsatisfiable, range };

// One covering range of the satisfiable ranges of "bytes=…".
RangeOutcome parse_range(std::string_view header, std::uint64_t size, ByteRange& out) {
  header = trim(header);
  std::size_t eq = header.find('=');
  if (eq == std::string_view::npos) return RangeOutcome::ignore;
  std::string unit;
  for (char c : trim(header.substr(0, eq))) unit += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (unit != "bytes") return RangeOutcome::ignore;
  std::string_view specs = header.substr(eq + 1);
  bool any = false;
  bool satisfiable = false;
  ByteRange cover{0, 0};
  std::size_t pos = 0;
  // The bound is inclusive so that an empty list or a trailing comma yields one last empty item,
  // which is skipped; after the final item pos is set past the size to end the loop.
  while (pos <= specs.size()) {
    std::size_t comma = specs.find(',', pos);
    std::string_view wanted = trim(specs.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos));
    pos = comma == std::string_view::npos ? specs.size() + 1 : comma + 1;
    if (wanted.empty()) continue;
    std::size_t dash = wanted.find('-');
    if (dash == std::string_view::npos) return RangeOutcome::ignore;
    std::string_view a = trim(wanted.substr(0, dash)), b = trim(wanted.substr(dash + 1));
    ByteRange r{};
    // A missing first number asks for the end of the file: "-500" of 2000 bytes becomes 1500 to
    // 1999, and a suffix longer than the file becomes the whole file.
    if (a.empty()) {
      std::uint64_t suffix = 0;
      if (!parse_number(b, suffix)) return RangeOutcome::ignore;
      // Set before the range is tested against the file, so a well-formed range that selects no
      // bytes leads to unsatisfiable, not to ignore.
      any = true;
      if (suffix == 0 || size == 0) continue;
      r = {size - std::min(suffix, size), size - 1};
    } else {
      std::uint64_t first = 0, last = 0;
      if (!parse_number(a, first)) return RangeOutcome::ignore;
      if (b.empty()) {
        // An open end such as "100-" is cut down to the last byte below.
        last = UINT64_MAX;
      } else if (!parse_number(b, last) || last < first) {
        return RangeOutcome::ignore;
      }
      any = true;
      // This also skips every range of an empty file, so size - 1 below cannot wrap.
      if (first >= size) continue;
      r = {first, std::min(last, size - 1)};
    }
    // The first usable range seeds the cover; the initial zero would otherwise pull its start to
    // 0. "100-199,500-599" of 1000 bytes ends as 100 to 599.
    if (!satisfiable) cover = r;
    cover.first = std::min(cover.first, r.first);
    cover.last = std::max(cover.last, r.last);
    satisfiable = true;
  }
  if (!any) return RangeOutcome::ignore;
  if (!satisfiable) return RangeOutcome::unsatisfiable;
  out = cover;
  return RangeOutcome::range;
}

// Whether the open file is reached inside the scope: its real path (from the descriptor) is
// judged; without /proc, the object at `canonical` must be the one that was opened.
bool opened_within_scope(const AssetScope& scope, int fd, const fs::path& canonical, const struct stat& opened) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char buf[PATH_MAX];
  ssize_t n = ::readlink(link, buf, sizeof buf);
  // readlink adds no terminator, so the length is passed along. A completely filled buffer may
  // hold a cut-off path and is left to the comparison below.
  if (n > 0 && static_cast<std::size_t>(n) < sizeof buf) return scope.contains_canonical(std::string(buf, static_cast<std::size_t>(n)));
  // Device and inode together identify a file. The caller has already had the scope accept
  // `canonical`, so if that path still names the opened object, the earlier verdict holds for it.
  struct stat at_path{};
  return ::stat(canonical.c_str(), &at_path) == 0 && at_path.st_dev == opened.st_dev && at_path.st_ino == opened.st_ino;
}

}  // namespace

AssetResponse handle_asset_request(const AssetScope& scope, std::string_view request_path,
                                   std::optional<std::string_view> range) {
  auto decoded = percent_decode(request_path);
  if (!decoded) return refused(request_path);
  std::string path = std::move(*decoded);
  // "/%2Fhome%2F…" decodes to "//home/…".
  while (path.size() > 1 && path[0] == '/' && path[1] == '/') path.erase(0, 1);
  // The scope judges absolute paths only, so an empty or relative one is refused before it is
  // resolved.
  if (path.empty() || path[0] != '/') return refused(path);

  // The scope is judged on where the path leads before anything is opened: a file outside it is
  // never touched, whatever it is.
  auto resolved = canonical_beneath_existing(fs::path(path));
  if (!resolved || !scope.contains_canonical(resolved->string())) return refused(path);
  const fs::path canonical = std::move(*resolved);
  struct stat found{};
  if (::stat(canonical.c_str(), &found) != 0) return status_only(errno == ENOENT || errno == ENOTDIR ? 404 : 403);
  // Only regular files are served; pipes, devices and sockets are not opened at all.
  if (!S_ISREG(found.st_mode)) return status_only(404);

  // Non-blocking, so that a file swapped for a pipe since the look-up cannot stall the open.
  int fd = ::open(canonical.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW);
  if (fd < 0) {
    int err = errno;
    if (err == ELOOP) return refused(path);  // swapped for a link since the look-up
    return status_only(err == ENOENT || err == ENOTDIR ? 404 : 403);
  }
  // From here the slice owns the descriptor, and every early return closes it. The length stays 0
  // because the size is not settled yet.
  FileSlice file(fd, 0, 0);
  struct stat opened{};
  if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) return status_only(404);
  // The object that was opened must itself lie in the scope (a folder on the way may have been
  // swapped for a link between the look-up and the open).
  if (!opened_within_scope(scope, fd, canonical, opened)) return refused(path);
  // Served files block no reader: leave non-blocking mode for the reads.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);

  // The size comes from the open descriptor, not from the earlier stat, so ranges and lengths
  // describe the file that is served.
  const auto size = static_cast<std::uint64_t>(opened.st_size);
  AssetResponse r;
  // The name after links are resolved decides the type, so a link takes the extension of its
  // target.
  r.headers.emplace_back("Content-Type", std::string(asset_content_type(canonical.filename().string())));
  r.headers.emplace_back("Accept-Ranges", "bytes");
  r.headers.emplace_back("X-Content-Type-Options", "nosniff");

  ByteRange br{};
  RangeOutcome outcome = range ? parse_range(*range, size, br) : RangeOutcome::ignore;
  // The body stays empty here, and `file` closes the descriptor on return.
  if (outcome == RangeOutcome::unsatisfiable) {
    r.status = 416;
    r.headers.emplace_back("Content-Range", fmt::format("bytes */{}", size));
    r.headers.emplace_back("Content-Length", "0");
    return r;
  }
  if (outcome == RangeOutcome::range) {
    r.status = 206;
    // Both ends are inclusive: 100 to 599 is 500 bytes.
    std::uint64_t length = br.last - br.first + 1;
    r.headers.emplace_back("Content-Range", fmt::format("bytes {}-{}/{}", br.first, br.last, size));
    r.headers.emplace_back("Content-Length", std::to_string(length));
    // release() hands the descriptor over; otherwise `file` would close it on return and leave the
    // body with a dead number.
    r.body = FileSlice(file.release(), br.first, length);
  } else {
    r.status = 200;
    r.headers.emplace_back("Content-Length", std::to_string(size));
    r.body = FileSlice(file.release(), 0, size);
  }
  return r;
}

}  // namespace vantrel::context
