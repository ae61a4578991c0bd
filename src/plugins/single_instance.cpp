#include "plugins/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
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

// A watch on the data folder for the removal of the address file; none (logged) when the
// system gives none.
UniqueFd watch_address_file(int data_fd, const std::string& data_path) {
  UniqueFd watch(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  const std::string folder = "/proc/self/fd/" + std::to_string(data_fd);
  if (!watch || ::inotify_add_watch(watch.get(), folder.c_str(), IN_DELETE | IN_MOVED_FROM | IN_ONLYDIR) < 0) {
    logger()->warn("The data folder {} is not watched ({}): a removed {} stays removed while this instance runs",
                   data_path, std::strerror(errno), kInstanceAddressName);
    return {};
  }
  return watch;
}

// Writes the address file again when it is gone (a cleaner or a sync tool removed it): later
// starts find the running instance by it.
void put_address_back(int data_fd, const std::string& data_path, const std::string& socket_path) {
  if (instance::listener_named(data_fd)) return;
  if (auto written = instance::write_listener(data_fd, data_path, socket_path); !written)
    logger()->warn("{}", written.error().message());
  else
    logger()->info("The instance address {}/{} was gone; it is written again", data_path, kInstanceAddressName);
}

}  // namespace

void SingleInstance::serve(framework::AppHandle app, SecondInstanceCallback callback) {
  int listen_fd = listen_fd_;
  int wake = wake_[0];
  // Watched from before the first hand-over: a removal from then on is noticed.
  UniqueFd watch = watch_address_file(data_fd_, data_path_);
  put_address_back(data_fd_, data_path_, path_);
  auto worker = std::make_shared<std::thread>([listen_fd, wake, app, callback, taking = taking_, watch = std::move(watch),
                                               data_fd = data_fd_, data_path = data_path_, socket_path = path_] {
    for (;;) {
      pollfd fds[3] = {{listen_fd, POLLIN, 0}, {wake, POLLIN, 0}, {watch.get(), POLLIN, 0}};
      if (::poll(fds, watch ? 3 : 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents) return;
      if (watch && fds[2].revents) {
        alignas(inotify_event) char events[4096];
        while (::read(watch.get(), events, sizeof events) > 0) {
        }
        put_address_back(data_fd, data_path, socket_path);
      }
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
