/*
 * Lists the files of a directory tree as paths relative to its root, and judges by name whether a
 * file is binary. get_all_non_ignored_files checks the directory, collect_files sets up the
 * ignored and visited sets, and collect_files_recursive fills one shared output vector. readdir
 * promises no order, so sorting and removing duplicates happen only after the walk, and
 * collect_files alone returns raw order. Directories that cannot be resolved or opened are logged
 * and skipped, so a successful result may be partial.
 */
#include "utils/file_discovery_utils.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "runtime/log.hpp"
#include "utils/constants.hpp"
#include "utils/path_text.hpp"
#include "utils/text_utils.hpp"

namespace vantrel::utils {
namespace {

const log::Logger* logger() { return log::get("app::utils::file_discovery_utils"); }

const char* const kIgnoredNames[] = {".git",  "node_modules", "target",   "dist",       "build",         ".vscode",
                                     ".idea", "__pycache__",  ".pytest_cache", ".mypy_cache", "venv",     ".venv",
                                     "env",   ".env",         ".next",    ".nuxt",      "coverage",      ".coverage",
                                     ".tox",  ".eggs",        ".DS_Store", "Thumbs.db"};

}  // namespace

void collect_files_recursive(const std::string& root, const std::string& current,
                             const std::unordered_set<std::string>& ignored,
                             std::unordered_set<std::string>& visited, std::vector<std::string>& out) {
  char buf[PATH_MAX];
  if (::realpath(current.c_str(), buf) == nullptr) {
    logger()->debug("Skipping non-canonicalizable path {}: {}", current, std::generic_category().message(errno));
    return;
  }
  // Keyed by canonical path, so a directory reached under a second spelling is not walked twice.
  if (!visited.insert(buf).second) return;
  // O_NOFOLLOW refuses a subdirectory that was replaced by a link after its parent's fstatat saw a
  // directory.
  int fd = ::open(current.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  DIR* dir = fd >= 0 ? ::fdopendir(fd) : nullptr;
  if (!dir) {
    logger()->debug("Skipping unreadable directory {}: {}", current, std::generic_category().message(errno));
    // fdopendir takes over the descriptor only on success, where closedir releases it; on failure
    // it must be closed here.
    if (fd >= 0) ::close(fd);
    return;
  }
  // Descent waits until this directory is closed, so a deep tree does not hold one open descriptor
  // per level.
  std::vector<std::string> subdirs;
  while (dirent* ent = ::readdir(dir)) {
    std::string_view name = ent->d_name;
    // The dot test also drops "." and "..", without which the recursion would revisit this
    // directory and climb to its parent.
    if (name.empty() || name.front() == '.' || !is_valid_utf8(name)) continue;
    if (ignored.contains(std::string(name)) || name.ends_with(".egg-info")) continue;
    struct stat st {};
    if (::fstatat(::dirfd(dir), ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    std::string entry = path_join(current, name);
    if (S_ISREG(st.st_mode)) {
      if (auto rel = path_strip_prefix(entry, root); rel && !rel->empty()) out.push_back(*rel);
    } else if (S_ISDIR(st.st_mode)) {
      subdirs.push_back(std::move(entry));
    }
  }
  ::closedir(dir);
  for (const auto& sub : subdirs) collect_files_recursive(root, sub, ignored, visited, out);
}

std::vector<std::string> collect_files(std::string_view root) {
  std::unordered_set<std::string> ignored(std::begin(kIgnoredNames), std::end(kIgnoredNames));
  std::unordered_set<std::string> visited;
  std::vector<std::string> out;
  std::string r(root);
  collect_files_recursive(r, r, ignored, visited, out);
  return out;
}

// Compares the first differing component, and if there is none the shorter path goes first, so "a"
// precedes "a/b". A plain string comparison would put "a-b" before "a/b", because '-' is a smaller
// byte than '/'.
bool path_component_less(std::string_view a, std::string_view b) {
  auto ca = path_components(a);
  auto cb = path_components(b);
  std::size_t n = std::min(ca.size(), cb.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (ca[i].kind != cb[i].kind) return ca[i].kind < cb[i].kind;
    if (ca[i].text != cb[i].text) return ca[i].text < cb[i].text;
  }
  return ca.size() < cb.size();
}

Result<std::vector<std::string>> get_all_non_ignored_files(std::string_view directory) {
  struct stat st {};
  std::string dir(directory);
  if (directory.find('\0') != std::string_view::npos || ::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return fail(AppError::FileSystemError("Path is not a directory: " + dir));
  auto files = collect_files(dir);
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return path_component_less(a, b); });
  // std::unique removes only neighbouring equals, so it depends on the sort above.
  files.erase(std::unique(files.begin(), files.end()), files.end());
  logger()->info("Discovered {} files in {}", files.size(), dir);
  return files;
}

bool is_binary_file_fast(std::string_view path) {
  auto ext = path_extension(path);
  // A path without an extension counts as not binary.
  if (!ext) return false;
  return BINARY_EXTENSIONS.contains(ascii_lower(to_utf8_lossy(*ext)));
}

}  // namespace vantrel::utils
