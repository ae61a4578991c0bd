#pragma once
// File-system helpers of the file commands: existence, directory creation, the home directory,
// the project containment check, and the descriptor-based file operations that act on a
// ResolvedPath (see beneath.hpp). The *_at operations block; run them via runtime::blocking.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <sys/stat.h>

#include "error/app_error.hpp"
#include "runtime/task.hpp"
#include "utils/beneath.hpp"

namespace vantrel::utils {

// Metadata of `path` (links followed) can be read. Never fails.
runtime::Task<bool> path_exists(std::string path);
// mkdir -p; an existing directory is success.
// FileSystemError "Failed to create directory {}: {}".
runtime::Task<Status> create_directory(std::string path);
// Blocking mkdir -p; 0 or the errno (EEXIST when a level is not a directory, ENAMETOOLONG beyond
// kMaxDirectoryDepth levels or PATH_MAX bytes).
int make_directories(std::string_view path);
// The same for the folders above `path`; `path` itself is made 0700 (the owner's alone) when
// missing. 0 or the errno.
int make_private_directory(std::string_view path);

// The user's home directory, canonical. FileSystemError "Could not determine home directory".
Result<std::string> get_home_directory();

// Whether `path` (relative paths taken against the project) resolves inside the project
// directory without links leading out. InvalidPath with the texts of ProjectRoot::resolve.
Status ensure_path_within_project(std::string_view project, std::string_view path);

// ---- operations on a resolved location (blocking) ----
SysResult<struct stat> stat_at(const ResolvedPath& p, bool follow_links);
// The largest file read_file_content_command reads (32 MiB): the whole text travels to the page
// in one reply.
inline constexpr std::size_t kMaxReadFileBytes = 32u << 20;
// read_file_at's, replace_file_at's and append_file_at's error for a pipe, a device or a socket
// (not an errno value).
inline constexpr int kNotRegularFile = -1;
// The whole file as bytes; the final component is opened without following links and without
// blocking. Only a regular file is read: EISDIR for a directory, kNotRegularFile for anything
// else; EFBIG when it holds more than `max_bytes`.
SysResult<std::string> read_file_at(const ResolvedPath& p, std::size_t max_bytes = kMaxReadFileBytes);
// The text of a read_file_at error.
std::string read_error_text(int err, std::size_t max_bytes = kMaxReadFileBytes);
// Replaces the file with `content`: written to a temporary file in the same folder, synced,
// then renamed over the target, so a failure leaves the old file intact. An existing regular
// file that this user may not write (or whose mode has no write bit) is refused with EACCES; one
// with other hard links is rewritten in place (truncated, written, synced), so that the links
// keep sharing it. An existing entry that is not a regular file (a pipe, a socket, a device) is
// left as it is and refused with kNotRegularFile; a directory with EISDIR. The caller holds the
// file's write lock.
int replace_file_at(const ResolvedPath& p, std::string_view content);
// The text of a replace_file_at error.
std::string write_error_text(int err);
int remove_file_at(const ResolvedPath& p);
// Removes a directory entry and, for a directory, all of its content (links are removed, never
// followed).
int remove_tree_at(int dir_fd, const std::string& name);
// mkdir of the final component; an existing directory is success.
int make_directory_at(const ResolvedPath& p);
// Appends all of `bytes` (created with 0666 less the umask when missing, never truncated).
// Only a regular file is written: an existing pipe, socket or device is left as it is and
// refused at once with kNotRegularFile, a directory with EISDIR, a link with ELOOP (the error
// texts are write_error_text's). On failure `step` says which step failed: 'o' open, 'w' write;
// a write that fails part-way (ENOSPC) is cut back to the file's length before it.
int append_file_at(int dir_fd, const std::string& name, std::string_view bytes, char* step);

// A fresh name for a temporary sibling of `name` (".<prefix>.vantrel-<hex>").
std::string temporary_sibling_name(std::string_view name);

// Where a recording chunk may be appended: beneath the application's data folder, or beneath
// the ".vantrel" output folder directly inside a project directory (the first ".vantrel"
// component of the path; the project is what comes before it, and must be more than "/").
// Relative paths are taken against the current directory; ".." is refused.
// SecurityError "Path is outside the recording output folders: {}".
struct RecordingTarget {
  std::string root;         // the folder the path must stay beneath
  std::string relative;     // the path beneath it (".vantrel/…" for a project)
  bool in_project = false;  // `root` is a project directory, which must exist already
};
Result<RecordingTarget> recording_target(std::string_view path, std::string_view app_data_root);

// Appends `bytes` to `path` under the file's write lock from FILE_LOCK_MANAGER, creating the
// file and the folders below the output folder's root when needed; everything is opened beneath
// that root's descriptor (links never lead out), and a project directory is never created.
// InternalError "FileLockManager not initialized"; FileSystemError "Project directory does not
// exist: {}", "Failed to create directory {}: {}", "Failed to open file {}: {}", "Failed to write
// to file {}: {}". `bytes` must stay alive until the task completes.
runtime::Task<Status> append_bytes_to_file(std::string path, std::string_view bytes, std::string app_data_root);

}  // namespace vantrel::utils
