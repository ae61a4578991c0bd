#pragma once
// Resolution of paths beneath a root directory without letting links lead out of it.
//
// A ProjectRoot holds a descriptor of the canonical root. resolve() turns a path (absolute, or
// relative to the root) into a ResolvedPath: a descriptor of the directory that holds the final
// component plus that component's name. The file operations then act on that descriptor, so the
// object that was checked is the object that is used: a directory swapped for a link after the
// check cannot redirect a write outside the root. Intermediate components are resolved with
// openat2(RESOLVE_BENEATH) where the kernel has it, otherwise by a component walk with
// O_NOFOLLOW that follows only relative links and never climbs above the root. Absolute links
// are refused in both modes.

#include <expected>
#include <string>
#include <string_view>

#include "error/app_error.hpp"
#include "utils/unique_fd.hpp"

namespace vantrel::utils {

// The most directory levels a path may have when folders are created for it (make_directories,
// ProjectRoot::open_directory with creation); deeper paths fail with ENAMETOOLONG ("File name too
// long") before anything is made. Creation walks the levels one after the other, never recursing.
inline constexpr std::size_t kMaxDirectoryDepth = 256;

// What happens when the final component is a symbolic link.
enum class FinalLink {
  Follow,  // act on the link's target (which must exist and lie beneath the root)
  Keep,    // act on the link itself (delete, move)
};

struct ResolvedPath {
  UniqueFd dir;          // O_PATH descriptor of the directory holding the final component
  std::string name;      // the final component; empty when the path names a directory itself
  std::string absolute;  // real location of the directory joined with name (lock key source)
};

// errno-valued results of the low-level operations.
template <typename T>
using SysResult = std::expected<T, int>;

class ProjectRoot {
 public:
  // InvalidPath "Invalid project directory {}: {}" when the directory cannot be opened.
  static Result<ProjectRoot> open(std::string_view project);

  const std::string& canonical() const noexcept { return canonical_; }
  int fd() const noexcept { return fd_.get(); }

  // The path checked against the root. InvalidPath errors quote `path` as given:
  // "Path '{}' is outside the project directory",
  // "Cannot validate path '{}' - parent directory does not exist or is inaccessible",
  // "Cannot validate path '{}' - no parent directory", "Path '{}' is a dangling symbolic link",
  // "Path contains a NUL character".
  Result<ResolvedPath> resolve(std::string_view path, FinalLink final_link) const;

  // A directory beneath the root (relative path), the missing levels created when `create`
  // (at most kMaxDirectoryDepth levels).
  SysResult<UniqueFd> open_directory(std::string_view relative, bool create) const;

 private:
  UniqueFd fd_;
  std::string canonical_;
};

// The same shape for a path used as given (no containment): the parent opened normally.
// FileSystemError for an embedded NUL or a parent that cannot be opened (errno in the message).
SysResult<ResolvedPath> locate_plain(std::string_view path);

// Opens `relative` beneath `root_fd` (O_PATH plus `flags`), links followed only while they stay
// beneath. Returns the errno on failure (EXDEV or ELOOP when resolution would leave the root).
SysResult<UniqueFd> open_beneath(int root_fd, std::string_view relative, int flags);

// The real path of an open descriptor (through /proc/self/fd).
SysResult<std::string> fd_path(int fd);

// Test seam: use the component walk even where openat2 exists.
void set_force_component_walk(bool on) noexcept;
bool openat2_supported() noexcept;

}  // namespace vantrel::utils
