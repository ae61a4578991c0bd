#include "plugins/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include "framework/app_handle.hpp"
#include "plugins/single_instance_hand_over.hpp"
#include "plugins/single_instance_places.hpp"
#include "runtime/log.hpp"
#include "utils/path_text.hpp"
#include "utils/unique_fd.hpp"

namespace vantrel::plugins {
namespace {

using utils::UniqueFd;

const log::Logger* logger() { return log::get("app::plugins::single_instance"); }

}  // namespace

SingleInstance::~SingleInstance() { stop(); }

Result<std::pair<SingleInstance::Role, std::shared_ptr<SingleInstance>>> SingleInstance::acquire(
    const std::string& identifier, const std::vector<std::string>& args, const std::string& cwd,
    const InstancePlaces& places) {
  // The socket's folder first: a start that could not listen safely ends before it makes
  // anything in the data folder.
  auto folder = instance::instance_folder(places.socket_folder, identifier);
  if (!folder) return fail(folder.error());
  auto data = instance::open_data_folder(places.data_folder);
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
  if (std::string why = instance::judge_own_file(lock_fd.get()); !why.empty())
    return fail(AppError::IoError("the instance lock " + lock_path + " is refused: " + why));
  auto took = instance::take_lock_or_hand_over(*data, lock_fd.get(), lock_path, instance::hand_over_message(args, cwd),
                                               places);
  if (!took) return fail(took.error());
  if (!*took) return std::pair{Role::handed_over, std::shared_ptr<SingleInstance>()};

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
  if (!instance::address_of(path, folder->fd.get(), name, addr))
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
  if (auto written = instance::write_listener(data->fd.get(), data->path, path); !written) {
    ::unlinkat(folder->fd.get(), name.c_str(), 0);
    return fail(written.error());
  }
  auto self = std::shared_ptr<SingleInstance>(new SingleInstance());
  self->path_ = path;
  self->data_path_ = data->path;
  self->listen_fd_ = fd.release();
  self->lock_fd_ = lock_fd.release();
  self->data_fd_ = data->fd.release();
  if (::pipe2(self->wake_, O_CLOEXEC) != 0) return fail(AppError::IoError("no pipe"));
  return std::pair{Role::primary, self};
}


namespace {

// Reads one hand-over from `client`: its text, or none when it is longer than a hand-over may be.
std::optional<std::string> read_hand_over(int client) {
  std::string text;
  char buf[4096];
  for (;;) {
    pollfd p{client, POLLIN, 0};
    if (::poll(&p, 1, 2000) <= 0) break;
    ssize_t n = ::recv(client, buf, sizeof buf, 0);
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    if (text.size() > instance::kMaxMessage) return std::nullopt;
  }
  return text;
}

// Keeps the data folder saying where this instance listens, and this instance holding its lock,
// whatever happens to them while it runs: the address file is written again whenever it does not
// name this instance (removed, moved away, overwritten in place, renamed over by a sync tool); a
// lock file removed, or the whole data folder removed or moved away and made again, is locked
// again (or the log says why it cannot be) and the address written there. Runs on the serve
// thread alone; `data_fd` and `lock_fd` are the instance's own and follow the folder.
class HomeKeeper {
 public:
  HomeKeeper(int& data_fd, int& lock_fd, std::string data_path, std::string socket_path)
      : data_fd_(data_fd), lock_fd_(lock_fd), data_path_(std::move(data_path)), socket_path_(std::move(socket_path)),
        name_(utils::path_file_name(data_path_).value_or("")), parent_(utils::path_parent(data_path_).value_or("/")) {}

  // Watches from now on (a change from then on is noticed), then looks once.
  void start() {
    watch_ = UniqueFd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!watch_ || !watch_folder()) {
      logger()->warn("The data folder {} is not watched ({}): a removed or changed {} stays so while this instance runs",
                     data_path_, std::strerror(errno), kInstanceAddressName);
      watch_ = {};
      return;
    }
    look();
  }

  int fd() const { return watch_.get(); }
  // How long the serve thread may wait before it calls look() again: while the data folder is
  // gone, a second (the folder above it may be gone too, and so unwatched), else for ever.
  int timeout_ms() const { return watch_ && gone_ && !given_up_ ? 1000 : -1; }

  // After the watch has told something.
  void on_events() {
    alignas(inotify_event) char events[4096];
    bool relevant = false;
    for (;;) {
      const ssize_t n = ::read(watch_.get(), events, sizeof events);
      if (n <= 0) break;
      for (char* at = events; at < events + n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(at);
        const std::string_view name = e->len ? std::string_view(e->name) : std::string_view();
        if (e->wd == parent_wd_) {
          if (name == name_) relevant = true;
        } else if (name.empty() || name == kInstanceAddressName || name == kInstanceLockName) {
          relevant = true;  // the folder itself (removed, moved away), or one of the instance's files
        }
        at += sizeof(inotify_event) + e->len;
      }
    }
    if (relevant) look();
  }

  void look() {
    if (given_up_) return;
    struct stat held {}, at {};
    if (::fstat(data_fd_, &held) != 0) return;
    auto present = [&] { return ::stat(data_path_.c_str(), &at) == 0 && S_ISDIR(at.st_mode); };
    if (!present()) {
      // Watched from now on for the folder's return (looked for once more, as it may have come
      // back before the watch); while the folder above is gone too, the timeout looks.
      watch_parent();
      if (!present()) {
        if (!gone_)
          logger()->warn("The data folder {} is gone (removed or moved away); this instance takes its lock again once "
                         "it is made again",
                         data_path_);
        gone_ = true;
        return;
      }
    }
    gone_ = false;
    if (parent_wd_ >= 0) {
      ::inotify_rm_watch(watch_.get(), parent_wd_);
      parent_wd_ = -1;
    }
    if (at.st_dev != held.st_dev || at.st_ino != held.st_ino) {
      if (refused_ && refused_->first == at.st_dev && refused_->second == at.st_ino) return;  // said already
      move_to_new_folder(at);
      return;
    }
    struct stat lock_held {}, lock_at {};
    if (::fstat(lock_fd_, &lock_held) == 0 &&
        (::fstatat(data_fd_, kInstanceLockName, &lock_at, AT_SYMLINK_NOFOLLOW) != 0 ||
         lock_at.st_dev != lock_held.st_dev || lock_at.st_ino != lock_held.st_ino)) {
      // The lock file was removed (or replaced): a later start would lock the new one and run
      // beside this instance. This instance locks it first, or learns that one did.
      auto lock = lock_in(data_fd_, data_path_);
      if (!lock) {
        // The folder may be being removed (its files first, then itself): nothing can be made in
        // it any more, and what to wait for is the folder's return, not a lock to give up on.
        struct stat folder_now {};
        if (::fstat(data_fd_, &folder_now) == 0 && folder_now.st_nlink == 0) {
          look();
          return;
        }
        logger()->warn("The instance lock {}/{} was removed and cannot be taken again: {}", data_path_, kInstanceLockName,
                       lock.error().message());
        given_up_ = true;
        return;
      }
      ::close(lock_fd_);
      lock_fd_ = lock->release();
      logger()->info("The instance lock {}/{} was removed; this instance holds it again", data_path_, kInstanceLockName);
    }
    if (instance::names_listener(data_fd_, socket_path_)) return;
    if (auto written = instance::write_listener(data_fd_, data_path_, socket_path_); !written)
      logger()->warn("{}", written.error().message());
    else
      logger()->info("The instance address {}/{} was gone or no longer named this instance; it is written again",
                     data_path_, kInstanceAddressName);
  }

 private:
  // Takes the lock in the folder open at `folder_fd`: this user's regular file, never a link.
  static Result<UniqueFd> lock_in(int folder_fd, const std::string& folder_path) {
    UniqueFd lock(::openat(folder_fd, kInstanceLockName, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!lock) return fail(AppError::IoError(folder_path + "/" + kInstanceLockName + ": " + std::strerror(errno)));
    if (std::string why = instance::judge_own_file(lock.get()); !why.empty())
      return fail(AppError::IoError(folder_path + "/" + kInstanceLockName + " is refused: " + why));
    int taken;
    do taken = ::flock(lock.get(), LOCK_EX | LOCK_NB);
    while (taken != 0 && errno == EINTR);
    if (taken != 0) {
      const int err = errno;
      if (err == EWOULDBLOCK) return fail(AppError::IoError(kHeldByAnother));
      return fail(AppError::IoError(std::string("the file system does not lock files (") + std::strerror(err) + ")"));
    }
    return lock;
  }

  void move_to_new_folder(const struct stat& at) {
    auto folder = instance::open_data_folder(data_path_);
    Result<UniqueFd> lock = folder ? lock_in(folder->fd.get(), data_path_) : Result<UniqueFd>(fail(folder.error()));
    if (!lock) {
      logger()->warn("The data folder {} was made again, but this instance cannot hold its lock there: {}", data_path_,
                     lock.error().message());
      refused_ = std::pair{at.st_dev, at.st_ino};
      // Another start runs on the new folder: its files there are its own from now on.
      if (lock.error().message() == kHeldByAnother) given_up_ = true;
      return;
    }
    ::close(lock_fd_);
    lock_fd_ = lock->release();
    ::close(data_fd_);
    data_fd_ = folder->fd.release();
    if (folder_wd_ >= 0) ::inotify_rm_watch(watch_.get(), folder_wd_);
    if (!watch_folder())
      logger()->warn("The data folder {} made again is not watched ({})", data_path_, std::strerror(errno));
    if (auto written = instance::write_listener(data_fd_, data_path_, socket_path_); !written)
      logger()->warn("{}", written.error().message());
    logger()->info("The data folder {} was made again; this instance holds its lock there and says where it listens",
                   data_path_);
  }

  bool watch_folder() {
    const std::string folder = "/proc/self/fd/" + std::to_string(data_fd_);
    folder_wd_ = ::inotify_add_watch(watch_.get(), folder.c_str(),
                                     IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_CREATE | IN_CLOSE_WRITE |
                                         IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR);
    return folder_wd_ >= 0;
  }

  // The folder above the data folder, while the data folder is gone; unwatched (the timeout
  // covers it) while that folder is gone too.
  void watch_parent() {
    parent_wd_ = ::inotify_add_watch(watch_.get(), parent_.c_str(), IN_CREATE | IN_MOVED_TO | IN_ONLYDIR);
  }

  static constexpr const char* kHeldByAnother = "another start holds it and runs on this data folder";

  int& data_fd_;
  int& lock_fd_;
  std::string data_path_;
  std::string socket_path_;
  std::string name_;
  std::string parent_;
  UniqueFd watch_;
  int folder_wd_ = -1;
  int parent_wd_ = -1;
  bool gone_ = false;
  bool given_up_ = false;  // another start holds the lock of the data folder: its files are its own
  std::optional<std::pair<dev_t, ino_t>> refused_;  // a new data folder this instance cannot lock
};

}  // namespace

void SingleInstance::serve(framework::AppHandle app, SecondInstanceCallback callback) {
  int listen_fd = listen_fd_;
  int wake = wake_[0];
  // Watched from before the first hand-over: a change from then on is noticed. While the serve
  // thread runs it alone changes the data folder and the lock; stop_serving joins it first.
  auto keeper = std::make_shared<HomeKeeper>(data_fd_, lock_fd_, data_path_, path_);
  keeper->start();
  auto worker = std::make_shared<std::thread>([listen_fd, wake, app, callback, taking = taking_, keeper] {
    for (;;) {
      pollfd fds[3] = {{listen_fd, POLLIN, 0}, {wake, POLLIN, 0}, {keeper->fd(), POLLIN, 0}};
      const int ready = ::poll(fds, keeper->fd() >= 0 ? 3 : 2, keeper->timeout_ms());
      if (ready < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents) return;
      if (ready == 0) keeper->look();
      if (keeper->fd() >= 0 && fds[2].revents) keeper->on_events();
      if (!(fds[0].revents & POLLIN)) continue;
      int client = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      ucred peer{};
      socklen_t len = sizeof peer;
      if (::getsockopt(client, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || peer.uid != ::geteuid()) {
        ::close(client);  // only the same user may hand over
        continue;
      }
      const std::optional<std::string> text = read_hand_over(client);
      if (!text) {
        // A start of this release refuses such arguments itself; this one is not taken (it
        // hears no answer and says so), rather than taken cut short.
        ::close(client);
        logger()->warn("A further start handed over more than {} bytes; it is not taken", instance::kMaxMessage);
        continue;
      }
      // The answer and the hand-over to the event loop happen together, before or after the
      // program's end begins, never across it.
      std::lock_guard guard(taking->mutex);
      const char ack = taking->ending ? instance::kEnding : instance::kTaken;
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
      auto message = instance::read_hand_over_message(*text);
      if (!message) {
        logger()->warn("A further start handed over something that is not a hand-over; it is ignored");
        continue;
      }
      if (logger()->enabled(log::Level::debug)) {
        std::string listed;
        for (const auto& a : message->args) listed += " [" + a + "]";
        logger()->debug("A further start handed over {} argument(s) from the working folder [{}]:{}",
                        message->args.size(), message->cwd, listed);
      }
      app.run_on_event_loop([app, callback, args = std::move(message->args), cwd = std::move(message->cwd)]() mutable {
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

void SingleInstance::stop_serving() {
  if (wake_[1] >= 0) {
    char c = 1;
    (void)::write(wake_[1], &c, 1);
  }
  if (thread_holder_ && thread_holder_->joinable()) thread_holder_->join();
  thread_holder_.reset();
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    // Still under the lock: no later start has bound the socket or written the address yet. (A
    // start that took a lock file removed behind this instance's back wrote its own: it stays.)
    if (data_fd_ >= 0 && instance::names_listener(data_fd_, path_)) ::unlinkat(data_fd_, kInstanceAddressName, 0);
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
