/*
 * Finds, opens and vets the folders and the address file through which starts on one data folder
 * meet. Folders are opened first and judged on the open descriptor, and that same descriptor
 * travels on in a Folder, so later steps work on the folder that was checked even if its path is
 * swapped meanwhile. The holder's side writes the address file and checks that it still names its
 * socket; a starting process reads it and gets an address ready for connecting. Failures come back
 * as errors that name the path, while an address file that is missing or not yet usable is
 * reported apart from them, so that the caller can ask again.
 */
#include "plugins/single_instance_places.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/json.hpp"
#include "runtime/log.hpp"
#include "utils/fs_utils.hpp"
#include "utils/path_utils.hpp"

namespace vantrel::plugins::instance {
namespace {

using utils::UniqueFd;

const log::Logger* logger() { return log::get("app::plugins::single_instance"); }

// The length test keeps room for the terminating NUL: with Linux's 108-byte sun_path a path of 107
// bytes fits and one of 108 is turned down.
bool fill_address(const std::string& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return true;
}

// Why the folder open at `fd` cannot hold the instance files; empty when it can: it is this
// user's and nobody else may write in it (else another user could put a lock or a socket there).
std::string judge_folder(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::strerror(errno);
  if (!S_ISDIR(st.st_mode)) return "it is not a folder";
  if (st.st_uid != ::geteuid()) return "it belongs to " + uid_text(st.st_uid) + ", not to this user (" + uid_text(::geteuid()) + ")";
  // Only the write bits for group and others matter: 0755 passes, since others can merely read,
  // while 0775 leaves S_IWGRP set and is refused.
  if (st.st_mode & (S_IWGRP | S_IWOTH)) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return std::string("its mode ") + mode + " lets other users write in it";
  }
  return {};
}

// Takes over the descriptor and gives it back inside the Folder only when judge_folder has nothing
// to say. The path serves for messages and for building further paths; the check itself never
// looks it up again.
Result<Folder> judged(std::string path, UniqueFd fd) {
  if (std::string why = judge_folder(fd.get()); !why.empty())
    return fail(AppError::IoError("the instance folder " + path + " is refused: " + why));
  return Folder{std::move(path), std::move(fd)};
}

// The folder `name` in `parent`, made 0700 when missing and never reached through a link.
Result<Folder> open_subfolder(const Folder& parent, const std::string& name) {
  std::string path = parent.path + "/" + name;
  // A folder that exists already is no error here: whatever stands under that name, perhaps made
  // by another start a moment ago, still has to pass the open and the judgement below. An existing
  // folder keeps its mode, so one left at 0775 is refused, not repaired.
  if (::mkdirat(parent.fd.get(), name.c_str(), 0700) != 0 && errno != EEXIST) {
    const int err = errno;
    return fail(AppError::IoError("the instance folder " + path + " could not be created: " + std::strerror(err)));
  }
  // Opening relative to the parent's descriptor ties the lookup to the parent already held, and
  // O_NOFOLLOW makes a link in the last component fail instead of leading elsewhere.
  UniqueFd fd(::openat(parent.fd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    const int err = errno;
    if (err == ELOOP || err == ENOTDIR)
      return fail(AppError::IoError("the instance folder " + path + " is refused: it is a link or not a folder"));
    return fail(AppError::IoError("the instance folder " + path + " could not be opened: " + std::strerror(err)));
  }
  return judged(std::move(path), std::move(fd));
}

// "<cache>/<identifier>/instance", made when missing.
Result<Folder> cache_instance_folder(const std::string& identifier) {
  auto cache = utils::user_cache_dir();
  if (!cache) return fail(AppError::IoError("no cache folder for the instance socket: " + cache.error().message()));
  struct stat st {};
  // Only a missing folder is made here; any other stat failure falls through to the open below,
  // which reports it.
  if (::stat(cache->c_str(), &st) != 0 && errno == ENOENT) {
    // A new user's cache folder: made here, for the owner alone.
    if (int e = utils::make_directories(*cache); e != 0)
      return fail(AppError::IoError("the instance folder " + *cache + " could not be created: " + std::strerror(e)));
    ::chmod(cache->c_str(), 0700);
  }
  // The cache folder itself need only be this user's: a umask of 002 leaves it group-writable,
  // and the two folders below it, this user's alone and never reached through a link, are what
  // keeps others out.
  UniqueFd base_fd(::open(cache->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!base_fd) {
    const int err = errno;
    return fail(AppError::IoError("the instance folder " + *cache + " could not be opened: " + std::strerror(err)));
  }
  struct stat base_st {};
  if (::fstat(base_fd.get(), &base_st) != 0 || base_st.st_uid != ::geteuid())
    return fail(AppError::IoError("the instance folder " + *cache + " is refused: it does not belong to this user"));
  auto base = Result<Folder>(Folder{*cache, std::move(base_fd)});
  auto app = open_subfolder(*base, identifier);
  if (!app) return fail(app.error());
  return open_subfolder(*app, "instance");
}

}  // namespace

std::string uid_text(uid_t uid) { return "uid " + std::to_string(uid); }

Result<Folder> open_folder(std::string path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) {
    const int err = errno;
    return fail(AppError::IoError("the instance folder " + path + " could not be opened: " + std::strerror(err)));
  }
  return judged(std::move(path), std::move(fd));
}

// The order of choice is the given folder, then XDG_RUNTIME_DIR, then the cache folder. A given
// folder that is refused ends the search with its error: there is no fallback from an explicit
// choice.
Result<Folder> instance_folder(const std::string& given, const std::string& identifier) {
  if (!given.empty()) return open_folder(given);
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  // An empty or relative value is treated like an unset one and goes to the cache folder without a
  // warning.
  if (!runtime || *runtime != '/') {
    auto folder = cache_instance_folder(identifier);
    if (!folder) return fail(AppError::IoError(folder.error().message() + " (XDG_RUNTIME_DIR is not set)"));
    return folder;
  }
  auto folder = open_folder(runtime);
  if (folder) return folder;
  // Kept because the reason is needed either way: in the warning when the cache folder works, or
  // joined with the second error when both places fail.
  const std::string refused = folder.error().message();
  auto fallback = cache_instance_folder(identifier);
  if (!fallback) return fail(AppError::IoError(refused + "; " + fallback.error().message()));
  logger()->warn("{}; the instance socket lies in {} instead", refused, fallback->path);
  return fallback;
}

Result<Folder> open_data_folder(const std::string& path) {
  if (path.empty() || path.front() != '/')
    return fail(AppError::IoError("the data folder \"" + path + "\" is not an absolute path"));
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) {
    if (int e = utils::make_private_directory(path); e != 0)
      return fail(AppError::IoError("the data folder " + path + " could not be created: " + std::strerror(e)));
  }
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) {
    const int err = errno;
    return fail(AppError::IoError("the data folder " + path + " could not be opened: " + std::strerror(err)));
  }
  // Asked again on the descriptor, because the earlier stat looked at the path, which may have
  // been missing or may name another folder by now.
  if (::fstat(fd.get(), &st) != 0 || st.st_uid != ::geteuid())
    return fail(AppError::IoError("the data folder " + path + " is refused: it does not belong to this user (" +
                                  uid_text(::geteuid()) + ")"));
  return Folder{path, std::move(fd)};
}

// Returns why the open file cannot be relied on, or an empty string when it can. Being readable by
// others is no obstacle: 0644 passes, 0664 does not.
std::string judge_own_file(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::strerror(errno);
  if (!S_ISREG(st.st_mode)) return "it is not a regular file";
  if (st.st_uid != ::geteuid()) return "it belongs to " + uid_text(st.st_uid) + ", not to this user";
  if (st.st_mode & (S_IWGRP | S_IWOTH)) return "other users may write in it";
  return {};
}

// When the full path is too long, the address goes through the folder's open descriptor instead:
// with descriptor 7 the prefix "/proc/self/fd/7/" takes 16 bytes, which leaves 91 for the name.
// Such an address works only in this process and only while folder_fd stays open.
bool address_of(const std::string& path, int folder_fd, const std::string& name, sockaddr_un& addr) {
  return fill_address(path, addr) ||
         fill_address("/proc/self/fd/" + std::to_string(folder_fd) + "/" + name, addr);
}

// Has three kinds of outcome, which take_lock_or_hand_over treats differently. An error ends the
// start at once; an empty optional means no listener is known yet and it asks again; a Listener
// whose problem is set is also retried, and the problem is quoted if the time runs out.
Result<std::optional<Listener>> read_listener(const Folder& data) {
  const std::string file = data.path + "/" + kInstanceAddressName;
  // O_NONBLOCK keeps the open from hanging if a FIFO lies under this name; judge_own_file then
  // refuses it as not a regular file.
  UniqueFd fd(::openat(data.fd.get(), kInstanceAddressName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    const int err = errno;
    // The holder takes the lock before it writes this file and removes the file before it releases
    // the lock, so a missing file is an ordinary state.
    if (err == ENOENT) return std::optional<Listener>();
    return fail(AppError::IoError("the instance address " + file + " could not be read: " +
                                  (err == ELOOP ? std::string("it is a symbolic link") : std::strerror(err))));
  }
  if (std::string why = judge_own_file(fd.get()); !why.empty())
    return fail(AppError::IoError("the instance address " + file + " is refused: " + why));
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    if (text.size() > 65536) return std::optional<Listener>();
  }
  auto json = runtime::json::parse(text);
  if (!json || !json->is_object() || !json->contains("socket")) return std::optional<Listener>();
  auto socket = runtime::json::bytes_of((*json)["socket"]);
  if (!socket) return std::optional<Listener>();
  Listener out;
  out.path = std::move(*socket);
  // For "/run/user/1000/a.instance" the last slash is at 14, giving the folder "/run/user/1000"
  // and the name "a.instance".
  const std::size_t slash = out.path.find_last_of('/');
  const std::string name = slash == std::string::npos ? std::string() : out.path.substr(slash + 1);
  if (out.path.empty() || out.path.front() != '/' || name.empty() || name == "." || name == "..")
    return fail(AppError::IoError("the instance address " + file + " names no socket path: " + out.path));
  // The folder is judged as the holder judged it; one this start cannot use is no listener for
  // now (the holder may be about to write where it listens today).
  auto folder = open_folder(slash == 0 ? std::string("/") : out.path.substr(0, slash));
  // The address stays unfilled here, so a caller must look at problem before it uses addr.
  if (!folder) {
    out.problem = folder.error().message();
    return std::optional<Listener>(std::move(out));
  }
  // The Listener keeps the folder open because addr may lead through this very descriptor.
  out.folder = std::move(folder->fd);
  if (!address_of(out.path, out.folder.get(), name, out.addr))
    out.problem = "the instance socket name is too long for a local socket address: " + name;
  return std::optional<Listener>(std::move(out));
}

// Writes the text to a ".part" file beside the target and renames it over the old one, so a reader
// finds either the former address or the whole new one, never half of it.
Status write_listener(int data_fd, const std::string& data_path, const std::string& socket_path) {
  const std::string part = std::string(kInstanceAddressName) + ".part";
  const std::string file = data_path + "/" + kInstanceAddressName;
  ::unlinkat(data_fd, part.c_str(), 0);  // one left by a holder that died while writing
  // O_EXCL accepts only a file made by this call, which is why a leftover has to be unlinked
  // first. Mode 0600 lets the result pass judge_own_file when it is read.
  UniqueFd fd(::openat(data_fd, part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  // The socket's path is bytes (a home folder named in Latin-1, say): kept as they are.
  const std::string text =
      runtime::json::to_text(runtime::json::Value{{"socket", runtime::json::bytes_value(socket_path)}}) + "\n";
  bool written = static_cast<bool>(fd);
  // A write may take fewer bytes than asked, so the loop goes on from where it stopped; it is
  // skipped altogether when the open failed.
  for (std::size_t done = 0; written && done < text.size();) {
    const ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    written = n > 0;
    if (written) done += static_cast<std::size_t>(n);
  }
  if (!written || ::renameat(data_fd, part.c_str(), data_fd, kInstanceAddressName) != 0) {
    const int err = errno;
    ::unlinkat(data_fd, part.c_str(), 0);
    return fail(AppError::IoError("the instance address " + file + " could not be written: " + std::strerror(err)));
  }
  return {};
}

// Answers false for whatever keeps the file from being read as this socket's address, be it
// missing, a link, oversized or malformed, rather than reporting an error: to the holder all of
// these equally mean that the file has to be written again.
bool names_listener(int data_fd, const std::string& socket_path) {
  UniqueFd fd(::openat(data_fd, kInstanceAddressName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd || !judge_own_file(fd.get()).empty()) return false;
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    if (text.size() > 65536) return false;
  }
  auto json = runtime::json::parse(text);
  if (!json || !json->is_object()) return false;
  const auto it = json->find("socket");
  // Compares the decoded bytes, not the JSON text, so a path that is not UTF-8 and was stored in
  // hexadecimal still matches.
  return it != json->end() && runtime::json::bytes_of(*it) == socket_path;
}

}  // namespace vantrel::plugins::instance
