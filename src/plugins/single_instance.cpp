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
#include <cstring>
#include <thread>

#include <nlohmann/json.hpp>

#include "framework/app_handle.hpp"
#include "runtime/log.hpp"

namespace vantrel::plugins {
namespace {

const log::Logger* logger() { return log::get("app::plugins::single_instance"); }

constexpr std::size_t kMaxMessage = 1 << 20;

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

// Sends the hand-over to a running instance; false when nobody listens there.
bool hand_over(const std::string& path, const std::string& message) {
  sockaddr_un addr;
  if (!fill_address(path, addr)) return false;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && write_all(fd, message);
  if (ok) {
    ::shutdown(fd, SHUT_WR);
    char ack = 0;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 2000) > 0) (void)::recv(fd, &ack, 1, 0);  // the first instance's receipt
  }
  ::close(fd);
  return ok;
}

}  // namespace

SingleInstance::~SingleInstance() { stop(); }

Result<std::pair<SingleInstance::Role, std::shared_ptr<SingleInstance>>> SingleInstance::acquire(
    const std::string& identifier, const std::vector<std::string>& args, const std::string& cwd,
    std::string socket_folder) {
  if (socket_folder.empty()) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    socket_folder = runtime && *runtime ? runtime : "/tmp";
  }
  std::string path = socket_folder + "/" + identifier + "-" + std::to_string(::getuid()) + ".instance";
  std::string lock_path = path + ".lock";
  std::string message = nlohmann::json{{"args", args}, {"cwd", cwd}}.dump();
  sockaddr_un addr;
  if (!fill_address(path, addr)) return fail(AppError::IoError("the instance socket path is too long: " + path));

  // The running instance holds an exclusive lock on the file beside the socket for as long as it
  // runs; only the holder removes and binds the socket, so two starts never both bind it. A start
  // that does not get the lock hands over; when the holder has not listened yet it asks again.
  int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock_fd < 0)
    return fail(AppError::IoError("the instance lock " + lock_path + " could not be opened: " + std::strerror(errno)));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    if (::flock(lock_fd, LOCK_EX | LOCK_NB) == 0) break;
    if (errno != EWOULDBLOCK && errno != EINTR) {
      int err = errno;
      ::close(lock_fd);
      return fail(AppError::IoError("the instance lock " + lock_path + " could not be taken: " + std::strerror(err)));
    }
    if (hand_over(path, message)) {
      ::close(lock_fd);
      return std::pair{Role::handed_over, std::shared_ptr<SingleInstance>()};
    }
    if (std::chrono::steady_clock::now() > deadline) {
      ::close(lock_fd);
      return fail(AppError::IoError("the running instance holds " + lock_path + " but does not answer on " + path));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the holder is about to listen
  }

  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    int err = errno;
    ::close(lock_fd);
    return fail(AppError::IoError(std::string("no local socket: ") + std::strerror(err)));
  }
  ::unlink(path.c_str());  // under the lock: a socket left by an ended instance
  mode_t old = ::umask(0077);
  int bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::umask(old);
  if (bound != 0 || ::listen(fd, 16) != 0) {
    int err = errno;
    ::close(fd);
    ::close(lock_fd);
    return fail(AppError::IoError("the instance socket could not be set up: " + path + ": " + std::strerror(err)));
  }
  auto self = std::shared_ptr<SingleInstance>(new SingleInstance());
  self->path_ = path;
  self->listen_fd_ = fd;
  self->lock_fd_ = lock_fd;
  if (::pipe2(self->wake_, O_CLOEXEC) != 0) return fail(AppError::IoError("no pipe"));
  return std::pair{Role::primary, self};
}

void SingleInstance::serve(framework::AppHandle app, SecondInstanceCallback callback) {
  int listen_fd = listen_fd_;
  int wake = wake_[0];
  auto worker = std::make_shared<std::thread>([listen_fd, wake, app, callback] {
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
      if (::getsockopt(client, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || peer.uid != ::getuid()) {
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
      char ack = 1;
      (void)::send(client, &ack, 1, MSG_NOSIGNAL);
      ::close(client);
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

void SingleInstance::close() { stop(); }

void SingleInstance::stop() {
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
