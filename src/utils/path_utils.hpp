#pragma once
// File-name sanitising, canonicalisation and the application's own directories.

#include <filesystem>
#include <string>
#include <string_view>

#include "error/app_error.hpp"
#include "runtime/task.hpp"

namespace vantrel::utils {

inline constexpr std::string_view kAppIdentifier = "com.vantrel";

// Any text as one safe file-name component (at most 60 bytes, never empty).
std::string sanitize_filename(std::string_view name);

// The canonical absolute form of an existing path (links, "." and ".." resolved).
// FileSystemError "Failed to canonicalize path {}: {}".
Result<std::string> normalize_path(std::string_view path);

// The per-user local data directory of the application (the database, the instance lock, the
// logs): $XDG_DATA_HOME/com.vantrel, else <home>/.local/share/com.vantrel, the home being $HOME,
// else the home of the user's account entry; relative values are ignored. Not created.
// FileSystemError "no home directory known" when no home is known.
Result<std::filesystem::path> app_local_data_dir();

// app_local_data_dir(), created when missing.
// FileSystemError "Could not determine app local data directory: {}" or the creation error.
runtime::Task<Result<std::string>> get_app_data_root_dir();

// The user's cache folder: $XDG_CACHE_HOME, else ~/.cache ($HOME, else the home of the user's
// account entry); relative values are ignored. Not created. FileSystemError "no home directory
// known" when neither is known.
Result<std::string> user_cache_dir();

// The application's temporary folder, in a folder of this user alone, never the shared /tmp:
// $XDG_RUNTIME_DIR, else $XDG_CACHE_HOME, else ~/.cache (relative values ignored), joined with
// "com.vantrel/temp" and created on every call. "com.vantrel" and "temp" are made 0700; each is
// opened without following links and judged through its descriptor: it must belong to this user
// (one of ours with a wider mode is narrowed to 0700; one of another user, a link or a file is
// refused). FileSystemError "Failed to create application temp directory {}: {}".
runtime::Task<Result<std::string>> get_app_temp_dir();

}  // namespace vantrel::utils
