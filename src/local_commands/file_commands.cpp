/*
 * Carries out file requests: naming output files, appending, reading, writing, deleting, moving
 * and listing. Most commands first turn the path text into a resolved location, an open folder
 * plus a final name, and then act on that location. Blocking work is largely sent through
 * utils::offload, whose lambdas borrow the coroutine's locals by reference and are awaited at once
 * so that those stay alive. Write, delete and move take locks from the shared lock manager before
 * changing anything and hold them until the command returns. Failures come back as values, usually
 * with a prefix naming the command.
 */
#include "local_commands/file_commands.hpp"

#include <cerrno>
#include <chrono>
#include <climits>
#include <ctime>
#include <system_error>

#include <fcntl.h>
#include <sodium.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "runtime/log.hpp"
#include "runtime/runtime.hpp"
#include "utils/offload.hpp"
#include "utils/beneath.hpp"
#include "utils/file_discovery_utils.hpp"
#include "utils/file_lock_manager.hpp"
#include "utils/fs_utils.hpp"
#include "utils/path_text.hpp"
#include "utils/path_utils.hpp"
#include "utils/text_utils.hpp"

namespace vantrel::local_commands {
namespace {

using utils::FinalLink;
using utils::ResolvedPath;

const log::Logger* logger() { return log::get("app::commands::file_system_commands"); }
std::string err_text(int e) { return std::generic_category().message(e); }

// The result is a FileSystemError whatever the inner kind was; the inner error survives only as
// text.
AppError wrap(std::string_view what, const AppError& inner) {
  return AppError::FileSystemError(std::string(what) + inner.display());
}

// Each random byte gives two digits, high half first: 0xA7 becomes "a7". For an odd count the low
// half of the last byte is dropped.
std::string random_hex(std::size_t digits) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  while (out.size() < digits) {
    unsigned char b = 0;
    randombytes_buf(&b, 1);
    out += hex[b >> 4];
    if (out.size() < digits) out += hex[b & 15];
  }
  return out;
}

// Resolves `path` for a command: beneath the project when one is given (refusals as
// SecurityError "Invalid path: {}"), otherwise as given.
Result<ResolvedPath> locate(const std::string& path, const std::optional<std::string>& project, FinalLink final_link) {
  // The root is opened anew for each call, and both a bad root and a refused path come back as
  // SecurityError.
  if (project) {
    auto root = utils::ProjectRoot::open(*project);
    if (!root) return fail(AppError::SecurityError("Invalid path: " + root.error().display()));
    auto r = root->resolve(path, final_link);
    if (!r) return fail(AppError::SecurityError("Invalid path: " + r.error().display()));
    return std::move(*r);
  }
  // Without a project final_link has no effect, and the error is an errno value turned into text.
  auto r = utils::locate_plain(path);
  if (!r) return fail(AppError::FileSystemError("Cannot open the folder of " + path + ": " + err_text(r.error())));
  return std::move(*r);
}

// Reports under the shown path but reads the disk through the full one. When stat fails, the
// result is either nothing or an entry with just path and name, depending on require_exists.
std::optional<models::ProjectFileInfo> describe(const std::string& shown, const std::string& full, bool require_exists) {
  models::ProjectFileInfo info;
  info.path = utils::to_utf8_lossy(shown);
  info.name = utils::to_utf8_lossy(utils::path_file_name(shown).value_or(""));
  struct stat st {};
  if (::stat(full.c_str(), &st) != 0) {
    if (require_exists) return std::nullopt;
    return info;
  }
  // Directories and other special files keep the default size.
  if (S_ISREG(st.st_mode)) info.size = static_cast<std::uint64_t>(st.st_size);
  // Milliseconds since the epoch: 1700000000 s and 123456789 ns give 1700000000123. Times before
  // the epoch leave the field at its default.
  if (st.st_mtim.tv_sec >= 0)
    info.modified_at = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
  info.is_binary = utils::is_binary_file_fast(full);
  return info;
}

}  // namespace

// ---------------------------------------------------------------- recording output files

Task<Result<std::string>> create_unique_filepath_command(std::string request_id, std::string session_name,
                                                          std::string extension,
                                                          std::optional<std::string> project_directory,
                                                          std::optional<std::string> target_dir_name) {
  logger()->info("Creating unique file path for request={}, session={}, ext={}", request_id, session_name, extension);
  // The name may have several parts, such as "a/b", but it must stay below the base folder, so
  // absolute names and ".." parts are refused. A NUL would cut the path short in system calls.
  if (target_dir_name) {
    bool bad = target_dir_name->empty() || utils::path_is_absolute(*target_dir_name) ||
               target_dir_name->find('\0') != std::string::npos;
    for (const auto& c : utils::path_components(*target_dir_name))
      bad = bad || c.kind == utils::ComponentKind::ParentDir;
    if (bad) co_return fail(AppError::ValidationError("Invalid target directory name: " + *target_dir_name));
  }
  // A slash would turn the end of the file name into a further folder level.
  if (extension.find('/') != std::string::npos || extension.find('\0') != std::string::npos)
    co_return fail(AppError::ValidationError("Invalid file extension: " + extension));
  // Existence is tested before absoluteness, so a relative path that does not exist is reported as
  // missing.
  if (project_directory) {
    struct stat st {};
    if (project_directory->find('\0') != std::string::npos || ::stat(project_directory->c_str(), &st) != 0)
      co_return fail(AppError::FileSystemError("Project directory does not exist: " + *project_directory));
    if (!utils::path_is_absolute(*project_directory))
      co_return fail(AppError::ValidationError("Project directory must be an absolute path: " + *project_directory));
  }

  std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  // The stamp takes 19 characters plus the terminator for a four-digit year.
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d_%H-%M-%S", &local);
  // The parts are joined with underscores, and trailing ones are stripped afterwards, so an empty
  // request id does not leave a run of them before the extension.
  std::string base = std::string(stamp) + "_" + utils::sanitize_filename(session_name) + "_" +
                     std::string(utils::utf8_prefix(request_id, 8)) + "_";
  while (!base.empty() && base.back() == '_') base.pop_back();

  std::string dir;
  // Output goes under the project's .vantrel folder when a project is given, otherwise under the
  // application data root.
  if (project_directory) {
    dir = utils::path_join(utils::path_join(*project_directory, ".vantrel"), target_dir_name.value_or("output_files"));
  } else {
    auto root = co_await utils::get_app_data_root_dir();
    if (!root) co_return fail(wrap("Failed to create unique file path: ", root.error()));
    dir = utils::path_join(*root, target_dir_name.value_or("output_files"));
  }
  if (!co_await utils::path_exists(dir)) {
    if (auto made = co_await utils::create_directory(dir); !made)
      co_return fail(wrap("Failed to create unique file path: ", made.error()));
  }

  // Only the folder is created here; the file itself is left to whoever uses the returned path.
  std::string candidate = utils::path_join(dir, base + "." + extension);
  if (co_await utils::path_exists(candidate)) {
    logger()->info("Output path already exists, adding a unique suffix");
    int tries = 0;
    while (co_await utils::path_exists(candidate)) {
      // Up to ten random suffixes are tried. If the tenth is taken too, the nanosecond clock
      // supplies the suffix and the loop ends without another look.
      if (tries == 10) {
        auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
        long long count = ns.count() < 0 ? 0 : ns.count();
        candidate = utils::path_join(dir, base + "_" + std::to_string(count) + "." + extension);
        break;
      }
      candidate = utils::path_join(dir, base + "_" + random_hex(6) + "." + extension);
      ++tries;
    }
  }
  co_return utils::to_utf8_lossy(candidate);
}

// Undoes percent encoding and returns nothing for malformed input. For "a%20b" the percent sign at
// index 1 reads '2' and '0', adds byte 32, and the index skips to 3 before the loop moves on to
// 'b'. A plus sign is kept as it is.
std::optional<std::string> decode_file_path_header(std::string_view value) {
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    auto c = static_cast<unsigned char>(value[i]);
    // The raw header may hold only tabs and printable ASCII; other bytes have to arrive
    // percent-encoded.
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return std::nullopt;
    if (c != '%') {
      out += static_cast<char>(c);
      continue;
    }
    // Two more characters must follow the percent sign, so a value ending in "%4" is refused.
    if (i + 2 >= value.size()) return std::nullopt;
    auto hexval = [](char h) -> int {
      if (h >= '0' && h <= '9') return h - '0';
      if (h >= 'a' && h <= 'f') return h - 'a' + 10;
      if (h >= 'A' && h <= 'F') return h - 'A' + 10;
      return -1;
    };
    int hi = hexval(value[i + 1]), lo = hexval(value[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  // Checked on the decoded bytes, because %00 or a broken multi-byte sequence shows up only after
  // decoding.
  if (out.find('\0') != std::string::npos || !utils::is_valid_utf8(out)) return std::nullopt;
  return out;
}

// The body is borrowed through a pointer and must outlive the task. Null means no raw body was
// sent and is an error, while an empty body is accepted.
Task<Status> append_binary_file_raw_command(std::optional<std::string> x_file_path,
                                            const std::vector<std::uint8_t>* raw_body) {
  // A header with unprintable bytes is treated like an absent one and reported as missing; one
  // that is printable but cannot be decoded, or decodes to nothing, is reported as invalid.
  bool visible = x_file_path.has_value();
  if (visible)
    for (unsigned char c : *x_file_path) visible = visible && (c == '\t' || (c >= 0x20 && c <= 0x7E));
  if (!visible) co_return fail(AppError::ValidationError("Missing x-file-path header"));
  if (!raw_body) co_return fail(AppError::ValidationError("Expected raw binary body"));
  auto path = decode_file_path_header(*x_file_path);
  if (!path || path->empty()) co_return fail(AppError::ValidationError("Invalid x-file-path header"));
  logger()->info("Appending to binary file (raw): {} ({} bytes)", *path, raw_body->size());
  auto root = co_await utils::get_app_data_root_dir();
  if (!root) co_return fail(wrap("Failed to append to binary file: ", root.error()));
  // A view of the request bytes without a copy, valid because the append is awaited before
  // returning.
  std::string_view bytes(reinterpret_cast<const char*>(raw_body->data()), raw_body->size());
  auto st = co_await utils::append_bytes_to_file(*path, bytes, *root);
  if (!st) co_return fail(wrap("Failed to append to binary file: ", st.error()));
  co_return Status{};
}

// ---------------------------------------------------------------- file content

Task<Result<std::string>> read_file_content_command(std::string path, std::optional<std::string> project_directory,
                                                     std::optional<std::string> /*encoding*/) {
  logger()->info("Reading file content: {}", path);
  auto awaited = co_await utils::offload([&]() -> Result<std::string> {
    // Location errors go back unchanged, so a refused project path stays a SecurityError instead
    // of becoming a read failure.
    auto loc = locate(path, project_directory, FinalLink::Follow);
    if (!loc) return fail(loc.error());
    auto content = utils::read_file_at(*loc);
    // Placeholder that both failing branches replace; the successful branch returns before it is
    // used.
    AppError inner = AppError::FileSystemError("");
    if (!content) {
      inner = AppError::FileSystemError("Failed to read file " + path + ": " + utils::read_error_text(content.error()));
    } else if (!utils::is_valid_utf8(*content)) {
      inner = AppError::FileSystemError("Failed to read file " + path + ": stream did not contain valid UTF-8");
    } else {
      return std::move(*content);
    }
    return fail(wrap("Failed to read file: ", inner));
  });
  co_return std::move(awaited);
}

Task<Status> write_file_content_command(std::string path, std::string content,
                                        std::optional<std::string> project_directory) {
  logger()->info("Writing file content: {}", path);
  // Holds the resolved target. It is filled before locking when a project is given, and otherwise
  // inside the locked section, after the parent folders have been made.
  std::optional<ResolvedPath> checked;
  if (project_directory) {
    auto loc = co_await utils::offload([&] { return locate(path, project_directory, FinalLink::Follow); });
    if (!loc) co_return fail(loc.error());
    checked.emplace(std::move(*loc));
  }
  auto manager = utils::file_lock_manager();
  if (!manager) co_return fail(wrap("Failed to write file: ", AppError::InternalError("FileLockManager not initialized")));
  // The lock key is the resolved absolute path when there is one, otherwise the path text as the
  // caller gave it.
  std::string lock_path = checked ? checked->absolute : path;
  auto guard = co_await manager->acquire(lock_path, utils::LockMode::Write);
  if (!guard) co_return fail(wrap("Failed to write file: ", guard.error()));
  auto awaited = co_await utils::offload([&]() -> Status {
    if (!checked) {
      // A bare file name has no parent to create. With a project this whole block is skipped, so
      // missing folders are not made here.
      if (auto parent = utils::path_parent(path); parent && !parent->empty()) {
        if (int e = utils::make_directories(*parent); e != 0)
          return fail(wrap("Failed to write file: ",
                           AppError::FileSystemError("Failed to create directory " + *parent + ": " + err_text(e))));
      }
      // Must follow the folder creation, since locating a plain path opens its folder.
      auto loc = locate(path, std::nullopt, FinalLink::Follow);
      if (!loc) return fail(wrap("Failed to write file: ", loc.error()));
      checked.emplace(std::move(*loc));
      // A link as the final component: write where it points.
      if (auto st = utils::stat_at(*checked, false); st && S_ISLNK(st->st_mode)) {
        char buf[PATH_MAX];
        // If the link cannot be followed, for example because it dangles, the location keeps
        // naming the link itself.
        if (::realpath(path.c_str(), buf) != nullptr) {
          auto target = utils::locate_plain(buf);
          if (target) checked.emplace(std::move(*target));
        }
      }
    }
    if (int e = utils::replace_file_at(*checked, content); e != 0)
      return fail(wrap("Failed to write file: ", AppError::FileSystemError("Failed to write file " + path + ": " + utils::write_error_text(e))));
    return {};
  });
  co_return std::move(awaited);
}

// Works on the final name without following it, so a link is removed rather than the file it
// points to. A missing file counts as success, which makes repeated deletes harmless.
Task<Status> delete_file_command(std::string path, std::optional<std::string> project_directory) {
  logger()->info("Deleting file: {}", path);
  auto loc = co_await utils::offload([&] { return locate(path, project_directory, FinalLink::Keep); });
  if (!loc) co_return fail(loc.error());
  // This look does follow links, so a link to a directory is refused just like a directory.
  auto followed = utils::stat_at(*loc, true);
  if (!followed) co_return Status{};  // missing (or a dangling link): nothing to do
  if (S_ISDIR(followed->st_mode))
    co_return fail(wrap("Failed to delete file: ", AppError::FileSystemError("Path is a directory, not a file: " + path)));
  auto manager = utils::file_lock_manager();
  if (!manager) co_return fail(wrap("Failed to delete file: ", AppError::InternalError("FileLockManager not initialized")));
  // Taken on the resolved path and held until the removal has finished.
  auto guard = co_await manager->acquire(loc->absolute, utils::LockMode::Write);
  if (!guard) co_return fail(wrap("Failed to delete file: ", guard.error()));
  int e = co_await utils::offload([&] { return utils::remove_file_at(*loc); });
  if (e != 0)
    co_return fail(wrap("Failed to delete file: ", AppError::FileSystemError("Failed to remove file " + path + ": " + err_text(e))));
  co_return Status{};
}

Task<Status> create_directory_command(std::string path, std::optional<std::string> project_directory) {
  logger()->info("Creating directory: {}", path);
  // Without a project the shared helper does the work; with one, the folder is made relative to
  // the location resolved beneath the project root.
  if (!project_directory) {
    auto made = co_await utils::create_directory(path);
    if (!made) co_return fail(wrap("Failed to create directory: ", made.error()));
    co_return Status{};
  }
  auto awaited = co_await utils::offload([&]() -> Status {
    auto loc = locate(path, project_directory, FinalLink::Follow);
    if (!loc) return fail(loc.error());
    if (int e = utils::make_directory_at(*loc); e != 0)
      return fail(wrap("Failed to create directory: ",
                       AppError::FileSystemError("Failed to create directory " + path + ": " + err_text(e))));
    return {};
  });
  co_return std::move(awaited);
}

Task<Status> move_file_command(std::string source_path, std::string destination_path,
                               std::optional<std::string> project_directory, std::optional<bool> overwrite_arg) {
  logger()->info("Moving file from {} to {}", source_path, destination_path);
  // Unlike the other commands, a move has no variant without a project.
  if (!project_directory) co_return fail(AppError::ValidationError("Project directory is required for move operations"));
  const bool overwrite = overwrite_arg.value_or(false);
  // Gives failures from here on the same prefix and turns them into FileSystemError, even those
  // that begin as NotFoundError or InvalidPath.
  auto failed = [](const AppError& inner) { return fail(wrap("Failed to move file: ", inner)); };

  struct Ends {
    ResolvedPath src, dst;
  };
  auto ends = co_await utils::offload([&]() -> Result<Ends> {
    // One opened root serves both ends, so source and destination are resolved against the same
    // folder.
    auto root = utils::ProjectRoot::open(*project_directory);
    if (!root) return fail(root.error());
    auto src = root->resolve(source_path, FinalLink::Keep);
    // The case is recognised by the wording of the error message, so changing "does not exist" in
    // the resolver changes which error appears here.
    if (!src) {
      // A source that does not exist is reported as such before anything else.
      if (src.error().message().find("does not exist") != std::string::npos)
        return fail(AppError::NotFoundError("Source path does not exist: " + source_path));
      return fail(src.error());
    }
    // Does not follow links, so a dangling link is still a source that can be moved.
    if (!utils::stat_at(*src, false)) return fail(AppError::NotFoundError("Source path does not exist: " + source_path));
    auto dst = root->resolve(destination_path, FinalLink::Keep);
    if (!dst) return fail(dst.error());
    // An empty final name means the path resolved to the project root itself.
    if (src->name.empty()) return fail(AppError::InvalidPath("Cannot move the project directory itself"));
    if (dst->name.empty()) return fail(AppError::InvalidPath("Destination path has no parent directory"));
    return Ends{std::move(*src), std::move(*dst)};
  });
  if (!ends) co_return failed(ends.error());
  auto& [src, dst] = *ends;

  const bool same = src.absolute == dst.absolute;
  // For example, /p/a cannot go to /p/a/b, because the target would lie inside the folder being
  // moved.
  if (!same && utils::path_starts_with(dst.absolute, src.absolute))
    co_return failed(AppError::FileSystemError("Cannot move a directory into itself: " + source_path + " -> " + destination_path));
  // The reverse case: moving /p/a/b onto /p/a would set aside the very folder that holds the
  // source.
  if (!same && utils::path_starts_with(src.absolute, dst.absolute))
    co_return failed(AppError::FileSystemError("Cannot overwrite a directory that contains the source: " + destination_path));

  auto manager = utils::file_lock_manager();
  if (!manager) co_return failed(AppError::InternalError("FileLockManager not initialized"));
  const bool dst_exists = static_cast<bool>(utils::stat_at(dst, false));
  // An existing destination is locked by its own path, a new one through its parent: for a missing
  // /p/out/b.txt the key is /p/out.
  std::string second_key = dst_exists ? dst.absolute : utils::path_parent(dst.absolute).value_or("/");
  auto locks = co_await manager->acquire_pair(src.absolute, second_key);
  if (!locks) co_return failed(locks.error());

  auto awaited = co_await utils::offload([&]() -> Status {
    // Looked at again because the destination may have appeared or gone while the locks were
    // awaited.
    const bool exists_now = static_cast<bool>(utils::stat_at(dst, false));
    if (exists_now && !overwrite)
      return failed(AppError::FileSystemError("Destination path already exists and overwrite is not specified"));
    // Comes after the overwrite check, so moving a path onto itself without overwrite still
    // reports that the destination exists.
    if (same) return {};  // moved onto itself: nothing changes
    if (!exists_now) {
      // RENAME_NOREPLACE has the kernel refuse the rename if the destination appeared after the
      // look above, so nothing is replaced unnoticed.
      if (::renameat2(src.dir.get(), src.name.c_str(), dst.dir.get(), dst.name.c_str(), RENAME_NOREPLACE) != 0) {
        int e = errno;
        if (e == EEXIST && !overwrite)
          return failed(AppError::FileSystemError("Destination path already exists and overwrite is not specified"));
        return failed(AppError::FileSystemError("Failed to move from " + source_path + " to " + destination_path + ": " + err_text(e)));
      }
      return {};
    }
    // Overwrite: the old destination is set aside first and removed only after the move
    // succeeded, so a failed move leaves it in place.
    std::string backup = utils::temporary_sibling_name(dst.name);
    // The backup is a sibling in the same folder, so setting it aside is a plain rename without
    // copying.
    if (::renameat(dst.dir.get(), dst.name.c_str(), dst.dir.get(), backup.c_str()) != 0)
      return failed(AppError::FileSystemError("Failed to remove existing file " + destination_path + ": " + err_text(errno)));
    if (::renameat2(src.dir.get(), src.name.c_str(), dst.dir.get(), dst.name.c_str(), RENAME_NOREPLACE) != 0) {
      // Saved first, because the rename that puts the old destination back may change errno.
      int e = errno;
      ::renameat(dst.dir.get(), backup.c_str(), dst.dir.get(), dst.name.c_str());
      return failed(AppError::FileSystemError("Failed to move from " + source_path + " to " + destination_path + ": " + err_text(e)));
    }
    // The move has already succeeded at this point, so a leftover backup is only logged.
    if (int e = utils::remove_tree_at(dst.dir.get(), backup); e != 0)
      logger()->warn("Could not remove the replaced destination {}: {}", destination_path, err_text(e));
    return {};
  });
  co_return std::move(awaited);
}

// ---------------------------------------------------------------- project files

Task<std::expected<std::vector<models::ProjectFileInfo>, std::string>> list_project_files_command(
    std::string project_directory) {
  logger()->info("Listing project files in directory: {}", project_directory);
  auto awaited = co_await utils::offload([&]() -> std::expected<std::vector<models::ProjectFileInfo>, std::string> {
    char buf[PATH_MAX];
    // The NUL test comes first because realpath would see only the text before it; such a path is
    // reported with the text for EINVAL.
    if (project_directory.find('\0') != std::string::npos || ::realpath(project_directory.c_str(), buf) == nullptr)
      return std::unexpected("Failed to resolve project directory path '" + project_directory +
                             "': " + err_text(project_directory.find('\0') != std::string::npos ? EINVAL : errno));
    std::string canonical = buf;
    logger()->info("Canonical path: {}", canonical);
    auto files = utils::get_all_non_ignored_files(canonical);
    if (!files) return std::unexpected(files.error().display());
    std::vector<models::ProjectFileInfo> out;
    for (const auto& rel : *files) {
      // Entries carry the path relative to the project. A file that vanished between the listing
      // and this look is left out.
      if (auto info = describe(rel, utils::path_join(canonical, rel), true)) out.push_back(std::move(*info));
    }
    logger()->info("Found {} project files", out.size());
    return out;
  });
  co_return std::move(awaited);
}

Task<std::expected<std::vector<models::ProjectFileInfo>, std::string>> get_files_metadata_command(
    std::vector<std::string> file_paths, std::optional<std::string> project_directory) {
  logger()->info("Getting metadata for {} files", file_paths.size());
  auto awaited = co_await utils::offload([&]() -> std::expected<std::vector<models::ProjectFileInfo>, std::string> {
    std::optional<std::string> root;
    if (project_directory) {
      char buf[PATH_MAX];
      if (project_directory->find('\0') != std::string::npos || ::realpath(project_directory->c_str(), buf) == nullptr)
        return std::unexpected("Failed to resolve project directory: " + err_text(errno));
      root = buf;
    }
    std::vector<models::ProjectFileInfo> out;
    // Gives one entry per requested path in the same order, duplicates included, so callers can
    // match results by position.
    for (const auto& p : file_paths) {
      // With root /p, "/p/src/a.c" is read as given and shown as "src/a.c", while "src/a.c" is
      // read from /p/src/a.c and shown as given. Absolute paths outside the root are shown in
      // full.
      std::string full = p, shown = p;
      if (utils::path_is_absolute(p)) {
        if (root)
          if (auto rest = utils::path_strip_prefix(p, *root)) shown = *rest;
      } else if (root) {
        full = utils::path_join(*root, p);
      }
      struct stat st {};
      // Files that cannot be examined still get an entry, holding only path and name.
      if (full.find('\0') != std::string::npos || ::stat(full.c_str(), &st) != 0) {
        models::ProjectFileInfo info;
        info.path = utils::to_utf8_lossy(shown);
        info.name = utils::to_utf8_lossy(utils::path_file_name(shown).value_or(""));
        out.push_back(std::move(info));
        continue;
      }
      // The result can be dereferenced directly because describe returns a value whenever
      // existence is not required, even if the file has vanished since the check above.
      out.push_back(*describe(shown, full, false));
    }
    logger()->info("Retrieved metadata for {} files", out.size());
    return out;
  });
  co_return std::move(awaited);
}

}  // namespace vantrel::local_commands
