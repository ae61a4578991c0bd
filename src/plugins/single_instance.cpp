#include "plugins/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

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

bool write_all(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// An open folder for the instance files, with the path it is shown by.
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
  if (!cache) return fail(AppError::IoError("no cache folder for the instance lock: " + cache.error().message()));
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
  logger()->warn("{}; the instance lock lies in {} instead", refused, fallback->path);
  return fallback;
}

// What a try to hand over found on the socket.
enum class Reached { nobody, handed_over, ending, other_user };

// Sends the hand-over to the listener on `addr`, only when that listener runs as this user: one
// of another user learns nothing of the start (no arguments, no folder).
Reached hand_over(const sockaddr_un& addr, const std::string& message, uid_t& peer_uid) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return Reached::nobody;
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return Reached::nobody;
  ucred peer{};
  socklen_t len = sizeof peer;
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0) peer.uid = static_cast<uid_t>(-1);
  peer_uid = peer.uid;
  if (peer.uid != ::geteuid()) return Reached::other_user;
  if (!write_all(fd.get(), message)) return Reached::nobody;
  ::shutdown(fd.get(), SHUT_WR);
  // The running instance's answer. A connection that ends without one (the instance ended while
  // the start was queued on its socket) took nothing: the start asks again.
  char ack = 0;
  pollfd p{fd.get(), POLLIN, 0};
  if (::poll(&p, 1, 5000) <= 0 || ::recv(fd.get(), &ack, 1, 0) != 1) return Reached::nobody;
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
    std::string socket_folder, std::chrono::milliseconds ending_wait) {
  auto folder = instance_folder(socket_folder, identifier);
  if (!folder) return fail(folder.error());
  const std::string name = identifier + "-" + std::to_string(::getuid()) + ".instance";
  const std::string lock_name = name + ".lock";
  const std::string path = folder->path + "/" + name;
  const std::string lock_path = path + ".lock";
  std::string message = nlohmann::json{{"args", args}, {"cwd", cwd}}.dump();
  // A socket address holds 107 bytes of path. A longer path is bound and reached through the
  // descriptor of its folder, which is the folder judged above.
  sockaddr_un addr;
  if (!fill_address(path, addr)) {
    const std::string short_form = "/proc/self/fd/" + std::to_string(folder->fd.get()) + "/" + name;
    if (!fill_address(short_form, addr))
      return fail(AppError::IoError("the instance socket name is too long for a local socket address: " + name));
    logger()->info("The instance socket path {} is {} bytes, more than a local socket address holds ({}); it is "
                   "bound and reached as {}",
                   path, path.size(), sizeof addr.sun_path - 1, short_form);
  }

  // The running instance holds an exclusive lock on the file beside the socket for as long as it
  // runs; only the holder removes and binds the socket, so two starts never both bind it. A start
  // that does not get the lock hands over; when the holder has not listened yet it asks again.
  UniqueFd lock_fd(::openat(folder->fd.get(), lock_name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock_fd) {
    const int err = errno;
    return fail(AppError::IoError("the instance lock " + lock_path + " could not be opened: " +
                                  (err == ELOOP ? std::string("it is a symbolic link") : std::strerror(err))));
  }
  struct stat lock_st {};
  if (::fstat(lock_fd.get(), &lock_st) != 0 || !S_ISREG(lock_st.st_mode) || lock_st.st_uid != ::geteuid())
    return fail(AppError::IoError("the instance lock " + lock_path + " is refused: it is not a file of this user"));
  // A holder that ends refuses the hand-over: from its first refusal on, the start waits for the
  // lock, asking again now and then (the lock may go to another start that then listens).
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  std::optional<Clock::time_point> ending_since;
  auto next_ask = Clock::now();
  for (;;) {
    if (::flock(lock_fd.get(), LOCK_EX | LOCK_NB) == 0) break;
    if (errno == EINTR) continue;
    if (const int err = errno; err != EWOULDBLOCK)
      return fail(AppError::IoError("the instance lock " + lock_path + " could not be taken: " + std::strerror(err)));
    const auto now = Clock::now();
    if (now >= next_ask) {
      uid_t peer = 0;
      Reached reached = hand_over(addr, message, peer);
      report_hand_over(reached == Reached::handed_over ? HandOver::handed_over
                       : reached == Reached::ending    ? HandOver::ending
                                                       : HandOver::nobody);
      if (reached == Reached::other_user)
        return fail(AppError::IoError("the instance socket " + path + " is served by " + uid_text(peer) +
                                      ", not by this user (" + uid_text(::geteuid()) + "); nothing was handed over to it"));
      if (reached == Reached::handed_over) return std::pair{Role::handed_over, std::shared_ptr<SingleInstance>()};
      if (reached == Reached::ending && !ending_since) {
        ending_since = now;
        logger()->info("The running instance is ending; this start waits for it (at most {} ms) and then runs",
                       ending_wait.count());
      }
      next_ask = now + (ending_since ? std::chrono::milliseconds(250) : std::chrono::milliseconds(0));
    }
    if (ending_since ? now - *ending_since > ending_wait : now > deadline)
      return fail(AppError::IoError(ending_since ? "the running instance holds " + lock_path + " and is still ending after " +
                                                       std::to_string(ending_wait.count()) + " ms"
                                                 : "the running instance holds " + lock_path + " but does not answer on " + path));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the holder is about to listen, or to end
  }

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
  auto self = std::shared_ptr<SingleInstance>(new SingleInstance());
  self->path_ = path;
  self->listen_fd_ = fd.release();
  self->lock_fd_ = lock_fd.release();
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
      (void)::send(client, &ack, 1, MSG_NOSIGNAL);
      ::close(client);
      if (taking->ending) {
        logger()->info("A further start was told that this instance is ending");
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
    ::unlink(path_.c_str());  // still under the lock: no later start has bound it yet
    listen_fd_ = -1;
  }
}

void SingleInstance::stop() {
  stop_serving();
  if (lock_fd_ >= 0) {
    ::close(lock_fd_);  // releases the lock; the lock file stays for the next start
    lock_fd_ = -1;
  }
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
