#pragma once
// Where the database layer finds its files: the resource directory holding migrations/ (the
// schema, the migration rules and their scripts). Its data directory (appdata.db, the legacy
// store, backups) is utils::app_local_data_dir().

#include <filesystem>
#include <optional>
#include <string_view>

#include "error/app_error.hpp"

namespace vantrel::db_utils {

// The resource lookup. Resource files are installed beside the program; the working directory
// is consulted only when `use_working_directory` is set (development runs from a source tree).
struct ResourceLocator {
  std::optional<std::filesystem::path> resource_dir;
  bool use_working_directory = false;

  // VANTREL_RESOURCE_DIR when set, else the first "resources" folder holding migrations/ found
  // in the program's folder or one of its two parents; VANTREL_DEV_RESOURCES=1 enables the
  // working directory.
  static ResourceLocator from_environment();

  // `relative` under the resource directory, when it is known and the file exists there.
  std::optional<std::filesystem::path> in_resource_dir(const std::filesystem::path& relative) const;
  // `relative` under the working directory, when enabled and the file exists there.
  std::optional<std::filesystem::path> in_working_dir(const std::filesystem::path& relative) const;
  // The first of the two that exists.
  std::optional<std::filesystem::path> find(const std::filesystem::path& relative) const;
};

// The program's own folder (from /proc/self/exe), when it can be read.
std::optional<std::filesystem::path> executable_dir();

// The modes of the data folder (and its backups folder) and of the database files: the owner's
// alone, since they hold the user's transcripts and history (earlier releases used 0775 / 0664).
inline constexpr std::filesystem::perms kDataFolderMode = std::filesystem::perms(0700);
inline constexpr std::filesystem::perms kDatabaseFileMode = std::filesystem::perms(0600);

// Sets the data directory and its "backups" folder (when present) to 0700 and appdata.db with its
// -wal and -shm side files (each only when present, the side files only when the database
// exists) to 0600, creating the directory when missing. The first failing call returns IoError
// with the system's text.
Status ensure_db_permissions(const std::filesystem::path& dir);

// Reads a whole file as text; IoError with the system's text on failure.
Result<std::string> read_text_file(const std::filesystem::path& path);

}  // namespace vantrel::db_utils
