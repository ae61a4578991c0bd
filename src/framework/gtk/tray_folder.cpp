/*
 * Finds a place for the tray's icon files, clears out what ended processes left there and makes a
 * fresh folder for this one. The process id in the folder name links the steps: creation writes
 * it, and the cleanup reads it back to ask the system whether its owner still runs. The base
 * folder is passed in as text, and an empty one means no usable location was found.
 */
#include "framework/gtk/tray_folder.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace vantrel::framework::gtk {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPrefix = "vantrel-tray-";

std::string absolute_env(const char* name) {
  // A relative value is treated like an unset one, since its meaning would change with the working
  // directory.
  const char* v = std::getenv(name);
  if (!v || *v != '/') return {};
  return v;
}

// The pid in "vantrel-tray-<pid>" or "vantrel-tray-<pid>-<suffix>"; 0 for any other name.
pid_t pid_of(std::string_view name) {
  if (!name.starts_with(kPrefix)) return 0;
  name.remove_prefix(kPrefix.size());
  std::string_view digits = name.substr(0, name.find('-'));
  // For "vantrel-tray-812-a1B2c3" the digits are "812". Empty digits, trailing letters, a number
  // too large for pid_t and 0 itself all give 0, which matters because kill with 0 or a negative
  // number addresses process groups.
  if (digits.empty()) return 0;
  pid_t pid = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  if (ec != std::errc() || end != digits.data() + digits.size() || pid <= 0) return 0;
  return pid;
}

}  // namespace

std::string tray_folder_base() {
  if (auto runtime = absolute_env("XDG_RUNTIME_DIR"); !runtime.empty()) return runtime;
  if (auto cache = absolute_env("XDG_CACHE_HOME"); !cache.empty()) return cache;
  if (auto home = absolute_env("HOME"); !home.empty()) return home + "/.cache";
  return {};
}

std::size_t remove_dead_tray_folders(const std::string& base) {
  std::size_t removed = 0;
  std::error_code ec;
  for (fs::directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const pid_t pid = pid_of(name);
    if (pid == 0 || pid == ::getpid()) continue;
    struct stat st {};
    // lstat does not follow links, so a symbolic link with a matching name is skipped and its
    // target left alone.
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) continue;
    // Signal 0 sends nothing and only checks for the process. ESRCH alone proves that it is gone;
    // EPERM means it runs under another user.
    if (::kill(pid, 0) == 0 || errno != ESRCH) continue;  // still running (or not ours to ask)
    std::error_code gone;
    // On failure remove_all returns the largest possible count, which is also above 0, so the
    // error code has to be tested too.
    if (fs::remove_all(it->path(), gone) > 0 && !gone) ++removed;
  }
  return removed;
}

Result<std::string> make_tray_folder(const std::string& base) {
  if (base.empty()) return fail(AppError::IoError("no folder for the tray icon (neither XDG_RUNTIME_DIR nor HOME is set)"));
  std::error_code ec;
  if (!fs::exists(base, ec)) {
    fs::create_directories(base, ec);
    if (ec) return fail(AppError::IoError("the folder " + base + " could not be created: " + ec.message()));
    // Applies to a base folder made just now; one that already existed keeps its permissions.
    fs::permissions(base, fs::perms::owner_all, fs::perm_options::replace, ec);
  }
  std::string tmpl = base + "/" + std::string(kPrefix) + std::to_string(::getpid()) + "-XXXXXX";
  // mkdtemp replaces the six X in place, so tmpl holds the real path afterwards.
  if (!::mkdtemp(tmpl.data()))
    return fail(AppError::IoError("the tray icon folder could not be made in " + base + ": " + std::strerror(errno)));
  return tmpl;
}

}  // namespace vantrel::framework::gtk
