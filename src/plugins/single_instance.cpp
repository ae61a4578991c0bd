#include "plugins/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "framework/app_handle.hpp"
#include "runtime/log.hpp"
#include "utils/fs_utils.hpp"
#include "utils/path_utils.hpp"
#include "utils/unique_fd.hpp"

namespace vantrel::plugins {
namespace {

using utils::UniqueFd;

const log::Logger* logger() { return log::get("app::plugins::single_instance"); }

constexpr std::size_t kMaxMessage = 1 << 20;

// The running instance's one-byte answer to a hand-over.
constexpr char kTaken = 1;
constexpr char kEnding = 2;

using HandOver = SingleInstance::HandOver;

std::mutex& hook_mutex() {
  static std::mutex m;
  return m;
}
std::function<void(HandOver)>& hook() {
  static std::function<void(HandOver)> h;
  return h;
}

void report_hand_over(HandOver outcome) {
  std::function<void(HandOver)> h;
  {
    std::lock_guard lock(hook_mutex());
    h = hook();
  }
  if (h) h(outcome);
}

std::string uid_text(uid_t uid) { return "uid " + std::to_string(uid); }

bool fill_address(const std::string& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return true;
}

// An open folder for the instance socket, with the path it is shown by.
struct Folder {
  std::string path;
  UniqueFd fd;
};

// Why the folder open at `fd` cannot hold the instance files; empty when it can: it is this
// user's and nobody else may write in it (else another user could put a lock or a socket there).
std::string judge_folder(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::strerror(errno);
  if (!S_ISDIR(st.st_mode)) return "it is not a folder";
  if (st.st_uid != ::geteuid()) return "it belongs to " + uid_text(st.st_uid) + ", not to this user (" + uid_text(::geteuid()) + ")";
  if (st.st_mode & (S_IWGRP | S_IWOTH)) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return std::string("its mode ") + mode + " lets other users write in it";
  }
  return {};
}

Result<Folder> judged(std::string path, UniqueFd fd) {
  if (std::string why = judge_folder(fd.get()); !why.empty())
    return fail(AppError::IoError("the instance folder " + path + " is refused: " + why));
  return Folder{std::move(path), std::move(fd)};
}

// A folder named by the user's environment (or the caller); a link to it is followed.
Result<Folder> open_folder(std::string path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) {
    const int err = errno;
    return fail(AppError::IoError("the instance folder " + path + " could not be opened: " + std::strerror(err)));
  }
  return judged(std::move(path), std::move(fd));
}

// The folder `name` in `parent`, made 0700 when missing and never reached through a link.
Result<Folder> open_subfolder(const Folder& parent, const std::string& name) {
  std::string path = parent.path + "/" + name;
  if (::mkdirat(parent.fd.get(), name.c_str(), 0700) != 0 && errno != EEXIST) {
    const int err = errno;
    return fail(AppError::IoError("the instance folder " + path + " could not be created: " + std::strerror(err)));
  }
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

// `given`, else $XDG_RUNTIME_DIR, else (also when the runtime folder is refused: another user's
// folder left behind by su, or a shared one like /tmp) "<cache>/<identifier>/instance".
Result<Folder> instance_folder(const std::string& given, const std::string& identifier) {
  if (!given.empty()) return open_folder(given);
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (!runtime || *runtime != '/') {
    auto folder = cache_instance_folder(identifier);
    if (!folder) return fail(AppError::IoError(folder.error().message() + " (XDG_RUNTIME_DIR is not set)"));
    return folder;
  }
  auto folder = open_folder(runtime);
  if (folder) return folder;
  const std::string refused = folder.error().message();
  auto fallback = cache_instance_folder(identifier);
  if (!fallback) return fail(AppError::IoError(refused + "; " + fallback.error().message()));
  logger()->warn("{}; the instance socket lies in {} instead", refused, fallback->path);
  return fallback;
}

// The data folder, made as the database's start makes it when missing: the folders above it as
// usual, the folder itself 0700. It is the user's own; a link to it is followed, as everywhere.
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
  if (::fstat(fd.get(), &st) != 0 || st.st_uid != ::geteuid())
    return fail(AppError::IoError("the data folder " + path + " is refused: it does not belong to this user (" +
                                  uid_text(::geteuid()) + ")"));
  return Folder{path, std::move(fd)};
}

// Why the file open at `fd` may not be trusted as this user's own; empty when it may.
std::string judge_own_file(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::strerror(errno);
  if (!S_ISREG(st.st_mode)) return "it is not a regular file";
  if (st.st_uid != ::geteuid()) return "it belongs to " + uid_text(st.st_uid) + ", not to this user";
  if (st.st_mode & (S_IWGRP | S_IWOTH)) return "other users may write in it";
  return {};
}

// The address of `path`, reached through the open folder `folder_fd` when the path is longer
// than an address holds; false when even that is too long.
bool address_of(const std::string& path, int folder_fd, const std::string& name, sockaddr_un& addr) {
  return fill_address(path, addr) ||
         fill_address("/proc/self/fd/" + std::to_string(folder_fd) + "/" + name, addr);
}

// Where the holder of the lock listens, as it wrote in the data folder.
struct Listener {
  std::string path;
  UniqueFd folder;  // the judged folder of the socket; the address may go through it
  sockaddr_un addr{};
  std::string problem;  // why it cannot be reached from here; empty: it may be
};

// The listener named by "<data folder>/instance.json": none while the file is missing or does not
// read as whole (its holder has not listened yet); an error when the file is not one this start
// may trust. Only reads.
Result<std::optional<Listener>> read_listener(const Folder& data) {
  const std::string file = data.path + "/" + kInstanceAddressName;
  UniqueFd fd(::openat(data.fd.get(), kInstanceAddressName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    const int err = errno;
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
  auto json = nlohmann::json::parse(text, nullptr, false);
  if (!json.is_object() || !json.contains("socket") || !json["socket"].is_string()) return std::optional<Listener>();
  Listener out;
  out.path = json["socket"].get<std::string>();
  const std::size_t slash = out.path.find_last_of('/');
  const std::string name = slash == std::string::npos ? std::string() : out.path.substr(slash + 1);
  if (out.path.empty() || out.path.front() != '/' || name.empty() || name == "." || name == "..")
    return fail(AppError::IoError("the instance address " + file + " names no socket path: " + out.path));
  // The folder is judged as the holder judged it; one this start cannot use is no listener for
  // now (the holder may be about to write where it listens today).
  auto folder = open_folder(slash == 0 ? std::string("/") : out.path.substr(0, slash));
  if (!folder) {
    out.problem = folder.error().message();
    return std::optional<Listener>(std::move(out));
  }
  out.folder = std::move(folder->fd);
  if (!address_of(out.path, out.folder.get(), name, out.addr))
    out.problem = "the instance socket name is too long for a local socket address: " + name;
  return std::optional<Listener>(std::move(out));
}

// Replaces "<data folder>/instance.json" with the socket's path, under the lock.
Status write_listener(const Folder& data, const std::string& socket_path) {
  const std::string part = std::string(kInstanceAddressName) + ".part";
  const std::string file = data.path + "/" + kInstanceAddressName;
  ::unlinkat(data.fd.get(), part.c_str(), 0);  // one left by a holder that died while writing
  UniqueFd fd(::openat(data.fd.get(), part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  const std::string text = nlohmann::json{{"socket", socket_path}, {"pid", ::getpid()}}.dump() + "\n";
  bool written = static_cast<bool>(fd);
  for (std::size_t done = 0; written && done < text.size();) {
    const ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    written = n > 0;
    if (written) done += static_cast<std::size_t>(n);
  }
  if (!written || ::renameat(data.fd.get(), part.c_str(), data.fd.get(), kInstanceAddressName) != 0) {
    const int err = errno;
    ::unlinkat(data.fd.get(), part.c_str(), 0);
    return fail(AppError::IoError("the instance address " + file + " could not be written: " + std::strerror(err)));
  }
  return {};
}

// What a try to hand over found on the socket.
enum class Reached { nobody, handed_over, ending, other_user, unanswered };

using Clock = std::chrono::steady_clock;

// The time left until `deadline` as a poll timeout (at least 0, rounded up).
int poll_ms(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

// Waits until `fd` is ready for `events` or the deadline has come; false at the deadline.
bool wait_ready(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, poll_ms(deadline));
    if (n < 0 && errno == EINTR) continue;
    return n > 0;
  }
}

// Sends the hand-over to the listener on `addr`, only when that listener runs as this user: one
// of another user learns nothing of the start (no arguments, no folder). Every step is cut at
// `deadline`: the socket never blocks (a listener whose queue is full is nobody for now).
Reached hand_over(const sockaddr_un& addr, const std::string& message, uid_t& peer_uid, Clock::time_point deadline) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return Reached::nobody;
  int connected = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  if (connected != 0 && errno == EINPROGRESS) {
    int err = 0;
    socklen_t len = sizeof err;
    if (!wait_ready(fd.get(), POLLOUT, deadline)) return Reached::unanswered;
    connected = ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0 ? 0 : -1;
  }
  if (connected != 0) return Reached::nobody;  // nobody listens, or its queue is full (EAGAIN)
  ucred peer{};
  socklen_t len = sizeof peer;
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0) peer.uid = static_cast<uid_t>(-1);
  peer_uid = peer.uid;
  if (peer.uid != ::geteuid()) return Reached::other_user;
  for (std::size_t done = 0; done < message.size();) {
    const ssize_t n = ::send(fd.get(), message.data() + done, message.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!wait_ready(fd.get(), POLLOUT, deadline)) return Reached::unanswered;
      continue;
    }
    if (n <= 0) return Reached::nobody;
    done += static_cast<std::size_t>(n);
  }
  ::shutdown(fd.get(), SHUT_WR);
  // The running instance's answer. A connection that ends without one (the instance ended while
  // the start was queued on its socket) took nothing: the start asks again.
  const bool in_time = wait_ready(fd.get(), POLLIN, deadline);
  // At the deadline the start stops reading first: an answer sent before that still counts (the
  // running instance took the start), and one sent after it fails there, so that instance never
  // takes a start that has given up.
  if (!in_time) ::shutdown(fd.get(), SHUT_RD);
  char ack = 0;
  ssize_t n = 0;
  do n = ::recv(fd.get(), &ack, 1, 0);
  while (n < 0 && errno == EINTR);
  if (n != 1) return in_time ? Reached::nobody : Reached::unanswered;
  if (ack == kTaken) return Reached::handed_over;
  if (ack == kEnding) return Reached::ending;
  return Reached::nobody;
}

}  // namespace

SingleInstance::~SingleInstance() { stop(); }

void SingleInstance::set_hand_over_hook(std::function<void(HandOver)> h) {
  std::lock_guard lock(hook_mutex());
  hook() = std::move(h);
}

Result<std::pair<SingleInstance::Role, std::shared_ptr<SingleInstance>>> SingleInstance::acquire(
    const std::string& identifier, const std::vector<std::string>& args, const std::string& cwd,
    const InstancePlaces& places) {
  // The socket's folder first: a start that could not listen safely ends before it makes
  // anything in the data folder.
  auto folder = instance_folder(places.socket_folder, identifier);
  if (!folder) return fail(folder.error());
  auto data = open_data_folder(places.data_folder);
  if (!data) return fail(data.error());
  const std::string lock_path = data->path + "/" + kInstanceLockName;

  // The running instance holds an exclusive lock on the file in the data folder for as long as
  // it runs; only the holder removes and binds its socket and writes where it listens, so two
  // starts on one data folder never both run. A start that does not get the lock hands over to
  // where the holder says it listens; while it says nothing yet, or nobody listens there, the
  // start asks again.
  UniqueFd lock_fd(::openat(data->fd.get(), kInstanceLockName, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock_fd) {
    const int err = errno;
    return fail(AppError::IoError("the instance lock " + lock_path + " could not be opened: " +
                                  (err == ELOOP ? std::string("it is a symbolic link") : std::strerror(err))));
  }
  if (std::string why = judge_own_file(lock_fd.get()); !why.empty())
    return fail(AppError::IoError("the instance lock " + lock_path + " is refused: " + why));
  std::string message = nlohmann::json{{"args", args}, {"cwd", cwd}}.dump();
  // A holder that ends refuses the hand-over: from its first refusal on, the start waits for the
  // lock, asking again now and then (the lock may go to another start that then listens).
  const auto deadline = Clock::now() + places.hand_over_wait;
  std::optional<Clock::time_point> ending_since;
  std::string reached_path;  // where the holder said it listens, for the message
  std::string problem;       // why that place cannot be used from here
  bool unanswered = false;
  auto next_ask = Clock::now();
  for (;;) {
    if (::flock(lock_fd.get(), LOCK_EX | LOCK_NB) == 0) break;
    if (errno == EINTR) continue;
    if (const int err = errno; err != EWOULDBLOCK)
      return fail(AppError::IoError("the instance lock " + lock_path + " could not be taken: " + std::strerror(err)));
    const auto until = ending_since ? *ending_since + places.ending_wait : deadline;
    if (Clock::now() >= until) {
      if (ending_since)
        return fail(AppError::IoError("the running instance holds " + lock_path + " and is still ending after " +
                                      std::to_string(places.ending_wait.count()) + " ms"));
      return fail(AppError::IoError(
          "the running instance holds " + lock_path + " but " +
          (reached_path.empty() ? std::string("says nowhere that it listens")
                                : (unanswered ? "does not answer on " : "cannot be reached on ") + reached_path) +
          " within " + std::to_string(places.hand_over_wait.count()) +
          " ms (is it stopped, or running on another machine that shares this data folder?)" +
          (problem.empty() ? std::string() : ": " + problem)));
    }
    if (Clock::now() >= next_ask) {
      auto listener = read_listener(*data);
      if (!listener) return fail(listener.error());
      Reached reached = Reached::nobody;
      uid_t peer = 0;
      if (*listener) {
        reached_path = (*listener)->path;
        problem = (*listener)->problem;
        if (problem.empty()) reached = hand_over((*listener)->addr, message, peer, until);
      }
      report_hand_over(reached == Reached::handed_over  ? HandOver::handed_over
                       : reached == Reached::ending     ? HandOver::ending
                       : reached == Reached::unanswered ? HandOver::unanswered
                                                        : HandOver::nobody);
      if (reached == Reached::other_user)
        return fail(AppError::IoError("the instance socket " + reached_path + " is served by " + uid_text(peer) +
                                      ", not by this user (" + uid_text(::geteuid()) + "); nothing was handed over to it"));
      if (reached == Reached::handed_over) return std::pair{Role::handed_over, std::shared_ptr<SingleInstance>()};
      if (reached == Reached::unanswered) unanswered = true;
      const auto now = Clock::now();
      if (reached == Reached::ending && !ending_since) {
        ending_since = now;
        logger()->info("The running instance is ending; this start waits for it (at most {} ms) and then runs",
                       places.ending_wait.count());
      }
      next_ask = now + (ending_since ? std::chrono::milliseconds(250) : std::chrono::milliseconds(0));
    }
    // The holder is about to listen, or to end.
    std::this_thread::sleep_for(std::min<Clock::duration>(std::chrono::milliseconds(20),
                                                          std::max<Clock::duration>(until - Clock::now(), {})));
  }

  // The primary. Its socket's name is its data folder's own, so that primaries of two data
  // folders sharing a socket folder never take each other's socket.
  struct stat data_st {};
  if (::fstat(data->fd.get(), &data_st) != 0) return fail(AppError::IoError("the data folder " + data->path + ": " + std::strerror(errno)));
  char ids[64];
  std::snprintf(ids, sizeof ids, "-%llx-%llx", static_cast<unsigned long long>(data_st.st_dev),
                static_cast<unsigned long long>(data_st.st_ino));
  const std::string name = identifier + "-" + std::to_string(::getuid()) + ids + ".instance";
  const std::string path = folder->path + "/" + name;
  // A socket address holds 107 bytes of path. A longer path is bound and reached through the
  // descriptor of its folder, which is the folder judged above.
  sockaddr_un addr;
  if (!address_of(path, folder->fd.get(), name, addr))
    return fail(AppError::IoError("the instance socket name is too long for a local socket address: " + name));
  if (path.size() >= sizeof addr.sun_path)
    logger()->info("The instance socket path {} is {} bytes, more than a local socket address holds ({}); it is "
                   "bound and reached as {}",
                   path, path.size(), sizeof addr.sun_path - 1, addr.sun_path);
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) {
    const int err = errno;
    return fail(AppError::IoError(std::string("no local socket: ") + std::strerror(err)));
  }
  ::unlinkat(folder->fd.get(), name.c_str(), 0);  // under the lock: a socket left by an ended instance
  mode_t old = ::umask(0077);
  int bound = ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::umask(old);
  if (bound != 0 || ::listen(fd.get(), 16) != 0) {
    const int err = errno;
    return fail(AppError::IoError("the instance socket could not be set up: " + path + ": " + std::strerror(err)));
  }
  if (auto written = write_listener(*data, path); !written) {
    ::unlinkat(folder->fd.get(), name.c_str(), 0);
    return fail(written.error());
  }
  auto self = std::shared_ptr<SingleInstance>(new SingleInstance());
  self->path_ = path;
  self->lock_path_ = lock_path;
  self->listen_fd_ = fd.release();
  self->lock_fd_ = lock_fd.release();
  self->data_fd_ = data->fd.release();
  if (::pipe2(self->wake_, O_CLOEXEC) != 0) return fail(AppError::IoError("no pipe"));
  return std::pair{Role::primary, self};
}

void SingleInstance::serve(framework::AppHandle app, SecondInstanceCallback callback) {
  int listen_fd = listen_fd_;
  int wake = wake_[0];
  auto worker = std::make_shared<std::thread>([listen_fd, wake, app, callback, taking = taking_] {
    for (;;) {
      pollfd fds[2] = {{listen_fd, POLLIN, 0}, {wake, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents) return;
      int client = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      ucred peer{};
      socklen_t len = sizeof peer;
      if (::getsockopt(client, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || peer.uid != ::geteuid()) {
        ::close(client);  // only the same user may hand over
        continue;
      }
      std::string text;
      char buf[4096];
      for (;;) {
        pollfd p{client, POLLIN, 0};
        if (::poll(&p, 1, 2000) <= 0) break;
        ssize_t n = ::recv(client, buf, sizeof buf, 0);
        if (n <= 0) break;
        text.append(buf, static_cast<std::size_t>(n));
        if (text.size() > kMaxMessage) break;
      }
      // The answer and the hand-over to the event loop happen together, before or after the
      // program's end begins, never across it.
      std::lock_guard guard(taking->mutex);
      const char ack = taking->ending ? kEnding : kTaken;
      const bool answered = ::send(client, &ack, 1, MSG_NOSIGNAL) == 1;
      ::close(client);
      if (taking->ending) {
        logger()->info("A further start was told that this instance is ending");
        continue;
      }
      if (!answered) {
        // The start gave up before it was taken (it was queued while this instance could not
        // answer) and has ended with its message: nothing to do for it.
        logger()->info("A further start had given up before it was taken; it is ignored");
        continue;
      }
      auto message = nlohmann::json::parse(text, nullptr, false);
      std::vector<std::string> args;
      std::string cwd;
      if (message.is_object()) {
        if (message.contains("args") && message["args"].is_array())
          for (const auto& a : message["args"])
            if (a.is_string()) args.push_back(a.get<std::string>());
        if (message.contains("cwd") && message["cwd"].is_string()) cwd = message["cwd"].get<std::string>();
      }
      app.run_on_event_loop([app, callback, args = std::move(args), cwd = std::move(cwd)]() mutable {
        if (callback) callback(app, std::move(args), std::move(cwd));
      });
    }
  });
  thread_holder_ = worker;
}

void SingleInstance::refuse_hand_overs() {
  std::lock_guard guard(taking_->mutex);
  if (taking_->ending) return;
  taking_->ending = true;
  logger()->info("The program is ending: a further start now waits for it instead of handing over");
}

void SingleInstance::close() { stop(); }

void SingleInstance::stop_serving() {
  if (wake_[1] >= 0) {
    char c = 1;
    (void)::write(wake_[1], &c, 1);
  }
  if (thread_holder_ && thread_holder_->joinable()) thread_holder_->join();
  thread_holder_.reset();
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    // Still under the lock: no later start has bound the socket or written the address yet.
    if (data_fd_ >= 0) ::unlinkat(data_fd_, kInstanceAddressName, 0);
    ::unlink(path_.c_str());
    listen_fd_ = -1;
  }
}

void SingleInstance::stop() {
  stop_serving();
  if (lock_fd_ >= 0) {
    ::close(lock_fd_);  // releases the lock; the lock file stays for the next start
    lock_fd_ = -1;
  }
  if (data_fd_ >= 0) ::close(data_fd_);
  data_fd_ = -1;
  for (int& fd : wake_) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
}

Status SingleInstancePlugin::setup(const framework::AppHandle& app) {
  if (!instance_) return {};
  logger()->debug("Listening for further starts on {}", instance_->socket_path());
  instance_->serve(app, callback_);
  return {};
}

}  // namespace vantrel::plugins
