/*
 * Locates resource files and prepares the data folder for the database. A ResourceLocator is
 * filled once from the environment and the executable's position; its lookups then test paths on
 * disk at each call, resource folder first and working directory second. The permission step and
 * the file reader keep no state and turn system failures into IoError, while a failed lookup is
 * just an empty optional.
 */
#include "db_utils/resources.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

#include "runtime/log.hpp"

namespace fs = std::filesystem;

namespace vantrel::db_utils {
namespace {

std::optional<fs::path> absolute_env(const char* name) {
  const char* v = std::getenv(name);
  // An empty variable counts as unset. A relative path is dropped too, since its meaning would
  // change with the working directory.
  if (!v || !*v) return std::nullopt;
  fs::path p(v);
  if (!p.is_absolute()) return std::nullopt;
  return p;
}

bool exists_file(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

}  // namespace

std::optional<fs::path> executable_dir() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return std::nullopt;
  return exe.parent_path();
}

ResourceLocator ResourceLocator::from_environment() {
  ResourceLocator loc;
  if (const char* dev = std::getenv("VANTREL_DEV_RESOURCES"); dev && std::string_view(dev) == "1")
    loc.use_working_directory = true;
  // An absolute override ends the search at once, even if the folder does not exist; lookups in it
  // then find nothing.
  if (auto env = absolute_env("VANTREL_RESOURCE_DIR")) {
    loc.resource_dir = *env;
    return loc;
  }
  if (auto dir = executable_dir()) {
    fs::path base = *dir;
    // Tries the executable's folder and two levels above it: for /opt/app/bin/tool that is
    // /opt/app/bin, /opt/app and /opt. The first with resources/migrations wins; otherwise
    // resource_dir stays unset.
    for (int up = 0; up < 3 && !base.empty(); ++up) {
      if (exists_file(base / "resources" / "migrations")) {
        loc.resource_dir = base / "resources";
        break;
      }
      // The root is its own parent, so climbing further would test the same folder again.
      if (base == base.parent_path()) break;
      base = base.parent_path();
    }
  }
  return loc;
}

std::optional<fs::path> ResourceLocator::in_resource_dir(const fs::path& relative) const {
  // Joining an absolute path with "/" would replace resource_dir instead of extending it.
  if (!resource_dir || !relative.is_relative()) return std::nullopt;
  fs::path p = *resource_dir / relative;
  if (!exists_file(p)) return std::nullopt;
  return p;
}

std::optional<fs::path> ResourceLocator::in_working_dir(const fs::path& relative) const {
  if (!use_working_directory) return std::nullopt;
  if (!exists_file(relative)) return std::nullopt;
  return relative;
}

std::optional<fs::path> ResourceLocator::find(const fs::path& relative) const {
  if (auto p = in_resource_dir(relative)) return p;
  return in_working_dir(relative);
}

// The data folder holds the user's transcripts and history: owner only (0700 for the folder and
// its backups folder, 0600 for the database and its WAL and shared-memory files).
Status ensure_db_permissions(const fs::path& dir) {
  auto log = log::get("app::db_utils::connection_manager");
  log->info("Ensuring database permissions");
  std::error_code ec;
  auto io = [&](const std::error_code& e) { return fail(AppError::IoError(e.message())); };
  if (!fs::exists(dir, ec)) {
    if (ec) return io(ec);
    log->info("Creating database directory: {}", dir.string());
    fs::create_directories(dir, ec);
    if (ec) return io(ec);
  }
  log->info("Setting permissions for directory: {}", dir.string());
  fs::permissions(dir, kDataFolderMode, fs::perm_options::replace, ec);
  if (ec) return io(ec);
  fs::path backups = dir / "backups";
  // symlink_status does not follow links, so a "backups" symlink is skipped and its target keeps
  // its mode.
  if (fs::is_directory(fs::symlink_status(backups, ec))) {
    log->info("Setting permissions for backups directory: {}", backups.string());
    fs::permissions(backups, kDataFolderMode, fs::perm_options::replace, ec);
    if (ec) return io(ec);
  }
  fs::path db = dir / "appdata.db";
  if (!fs::exists(db, ec)) {
    // A missing file leaves ec clear, so ec set here means the check itself failed. No database
    // yet counts as success.
    if (ec) return io(ec);
    return {};
  }
  log->info("Setting permissions for database file: {}", db.string());
  fs::permissions(db, kDatabaseFileMode, fs::perm_options::replace, ec);
  if (ec) return io(ec);
  for (auto [suffix, label] : {std::pair{"-wal", "WAL"}, std::pair{"-shm", "SHM"}}) {
    fs::path side = dir / (std::string("appdata.db") + suffix);
    if (!fs::exists(side, ec)) {
      if (ec) return io(ec);
      continue;
    }
    log->info("Setting permissions for {} file: {}", label, side.string());
    fs::permissions(side, kDatabaseFileMode, fs::perm_options::replace, ec);
    if (ec) return io(ec);
  }
  return {};
}

Result<std::string> read_text_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(AppError::IoError(std::strerror(errno)));
  std::string out;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first because close may overwrite errno.
      int err = errno;
      ::close(fd);
      return fail(AppError::IoError(std::strerror(err)));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace vantrel::db_utils
