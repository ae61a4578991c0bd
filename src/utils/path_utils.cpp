/*
 * Finds the application's per-user folders from environment variables or the account entry,
 * creates them on request, and turns text into file names or canonical paths. A failed lookup is
 * returned as an error before anything is created. The temporary folder takes a stricter route
 * than the data folder: each application level is opened, its owner checked and its mode narrowed
 * through a descriptor before the next level is made inside it. That blocking work goes to the
 * pool through offload.
 */
#include "utils/path_utils.hpp"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <system_error>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "runtime/runtime.hpp"
#include "utils/offload.hpp"
#include "utils/fs_utils.hpp"
#include "utils/path_text.hpp"
#include "utils/text_utils.hpp"
#include "utils/unique_fd.hpp"

namespace vantrel::utils {
namespace {

// Scans left to right into a new string and never rereads what it wrote, so replacing ".." by "_"
// in "..." gives "_.". `from` must not be empty: an empty text matches everywhere and i would not
// advance.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    if (s.compare(i, from.size(), from) == 0) {
      out += to;
      i += from.size();
    } else {
      out += s[i++];
    }
  }
  s = std::move(out);
}

// $XDG_RUNTIME_DIR, else the user's cache folder: folders of this user alone.
Result<std::string> app_temp_base_dir() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime && *runtime && path_is_absolute(runtime)) return std::string(runtime);
  return user_cache_dir();
}

// Makes `base` (with its parents), then each of `names` beneath the previous one, 0700 and owned
// by this user. An empty text on success, else what went wrong.
std::string make_private_directories(const std::string& base, std::initializer_list<std::string_view> names) {
  if (int e = make_directories(base); e != 0) return std::generic_category().message(e);
  // O_PATH is enough for a folder used only as the starting point of mkdirat and openat, and needs
  // no read permission on it. A link at the base is followed, unlike one at the levels below.
  UniqueFd dir(::open(base.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return std::generic_category().message(errno);
  for (std::string_view name_view : names) {
    const std::string name(name_view);
    // EEXIST is accepted because the checks below decide whether the existing entry may be used.
    if (::mkdirat(dir.get(), name.c_str(), 0700) != 0 && errno != EEXIST) return std::generic_category().message(errno);
    // Opened without following a link, then judged through the descriptor: what is checked is
    // what the next level is made in.
    UniqueFd next(::openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) {
      if (errno == ELOOP || errno == ENOTDIR) return name + " is not a directory of its own (a link or a file)";
      return std::generic_category().message(errno);
    }
    struct stat st {};
    if (::fstat(next.get(), &st) != 0) return std::generic_category().message(errno);
    // The owner is judged before the mode is touched, so another user's folder is refused
    // unchanged even when this process would be able to alter it.
    if (st.st_uid != ::geteuid()) return name + " belongs to another user";
    // The mask takes in the set-id and sticky bits too, so 02700 counts as different from 0700.
    if ((st.st_mode & 07777) != 0700 && ::fchmod(next.get(), 0700) != 0)
      return name + " cannot be made private: " + std::generic_category().message(errno);
    dir = std::move(next);
  }
  return {};
}

// The value of the environment variable `name` when it is an absolute path.
std::optional<std::string> absolute_env(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !*value || !path_is_absolute(value)) return std::nullopt;
  return std::string(value);
}

// The user's home: $HOME when absolute, else the home of the user's account entry (a service or
// a `sudo -i`-less start may have no HOME).
Result<std::string> home_dir() {
  if (auto home = absolute_env("HOME")) return *home;
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && path_is_absolute(pw->pw_dir))
    return std::string(pw->pw_dir);
  return fail(AppError::FileSystemError("no home directory known"));
}

// Device names reserved by Windows, in upper case because sanitize_filename compares them with an
// upper-cased copy.
constexpr std::string_view kReservedNames[] = {
    "CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7",
    "COM8", "COM9", "LPT1", "LPT2", "LPT3", "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9"};

}  // namespace

Result<std::string> user_cache_dir() {
  if (auto cache = absolute_env("XDG_CACHE_HOME")) return *cache;
  auto home = home_dir();
  if (!home) return fail(home.error());
  return path_join(*home, ".cache");
}

std::string sanitize_filename(std::string_view name) {
  std::string s(name);
  replace_all(s, "..", "_");
  replace_all(s, "~", "_");
  replace_all(s, "$", "_");
  // Trimming comes before the character replacement, so outer tabs and line breaks vanish while
  // inner ones become "_".
  s = std::string(trim_unicode_whitespace(s));
  // The explicit length keeps the embedded NUL in the set; without it the view would end there and
  // miss the line breaks and the tab.
  for (char c : std::string_view("/\\:*?\"<>|\0\r\n\t", 14)) {
    for (char& ch : s)
      if (ch == c) ch = '_';
  }
  // The remaining control characters are removed, not replaced. The cast matters where char is
  // signed: bytes of UTF-8 sequences would be negative there and compare below 0x20.
  std::erase_if(s, [](char c) {
    auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7F;
  });
  const std::string upper = ascii_upper(s);
  for (std::string_view reserved : kReservedNames) {
    // A reserved name counts alone or before a dot: "con.txt" becomes "_con.txt", while "console"
    // is left as it is.
    if (upper == reserved || (upper.starts_with(reserved) && upper.size() > reserved.size() &&
                              upper[reserved.size()] == '.')) {
      s.insert(s.begin(), '_');
      break;
    }
  }
  std::size_t b = s.find_first_not_of(". ");
  if (b == std::string::npos) {
    s.clear();
  } else {
    std::size_t e = s.find_last_not_of(". ");
    s = s.substr(b, e - b + 1);
  }
  if (s.empty()) return "unnamed";
  // The cut falls between characters: a three-byte character starting at offset 59 is dropped
  // whole, leaving 59 bytes.
  return std::string(utf8_prefix(s, 60));
}

Result<std::string> normalize_path(std::string_view path) {
  auto fail_with = [&](int err) {
    return fail(AppError::FileSystemError(
        "Failed to canonicalize path " + std::string(path) + ": " + std::generic_category().message(err)));
  };
  // realpath takes a C string and would stop at an embedded NUL, resolving a shorter path than the
  // one given.
  if (path.find('\0') != std::string_view::npos) return fail_with(EINVAL);
  std::string p(path.empty() ? "" : std::string(path));
  char buf[PATH_MAX];
  // An empty path is not special here: realpath reports it as ENOENT.
  if (::realpath(p.c_str(), buf) == nullptr) return fail_with(errno);
  return std::string(buf);
}

Result<std::filesystem::path> app_local_data_dir() {
  if (auto data = absolute_env("XDG_DATA_HOME")) return std::filesystem::path(*data) / kAppIdentifier;
  auto home = home_dir();
  if (!home) return fail(home.error());
  return std::filesystem::path(*home) / ".local" / "share" / kAppIdentifier;
}

runtime::Task<Result<std::string>> get_app_data_root_dir() {
  auto dir = app_local_data_dir();
  if (!dir)
    co_return fail(AppError::FileSystemError("Could not determine app local data directory: " + dir.error().message()));
  const std::string path = dir->string();
  // create_directory accepts an existing folder, so one that appears between the check and the
  // creation does no harm.
  if (!co_await path_exists(path)) {
    if (auto made = co_await create_directory(path); !made) co_return fail(made.error());
  }
  co_return path;
}

runtime::Task<Result<std::string>> get_app_temp_dir() {
  auto base = app_temp_base_dir();
  if (!base)
    co_return fail(AppError::FileSystemError("Failed to create application temp directory com.vantrel/temp: " +
                                             base.error().message()));
  std::string dir = path_join(*base, "com.vantrel/temp");
  // Capturing `base` by reference works because this coroutine keeps it alive while it awaits the
  // result. The owner and mode checks run again on each call, even when both folders exist.
  std::string why = co_await utils::offload([&] { return make_private_directories(*base, {kAppIdentifier, "temp"}); });
  if (!why.empty()) co_return fail(AppError::FileSystemError("Failed to create application temp directory " + dir + ": " + why));
  co_return dir;
}

}  // namespace vantrel::utils
