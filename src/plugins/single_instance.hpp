#pragma once
// One running instance per user: the first start listens on a per-user local socket; a second
// start hands its arguments and working directory to it and ends with exit code 0, and the first
// runs the application's callback on its event loop. Once the running instance has begun to end
// it takes no more hand-overs: a start then waits for it to end and becomes the running instance.

#include <chrono>
#include <functional>
#include <thread>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "error/app_error.hpp"
#include "framework/plugin.hpp"

namespace vantrel::plugins {

using SecondInstanceCallback =
    std::function<void(const framework::AppHandle& app, std::vector<std::string> args, std::string cwd)>;

// The longest a start waits for a running instance that has begun to end and so refuses its
// hand-over, by default: the close-time clean-up's bound (5 s) and the runtime's own end (2 s),
// with a margin for a busy machine.
inline constexpr std::chrono::milliseconds kEndingInstanceWait{17000};

class SingleInstance {
 public:
  ~SingleInstance();

  enum class Role { primary, handed_over };
  // What one try to hand over to the holder of the lock came to.
  enum class HandOver {
    handed_over,  // the running instance took the arguments
    nobody,       // nobody answered (the holder does not listen yet, or no longer)
    ending,       // the running instance has begun to end and refused
  };

  // Tries to become the running instance for `identifier`. handed_over: another instance runs
  // and has received `args` and `cwd` (the caller exits with 0). The socket
  // "<identifier>-<uid>.instance" lies in `socket_folder`; by default in $XDG_RUNTIME_DIR, and
  // when that is unset or refused (one warning says why) in "<cache>/<identifier>/instance"
  // beneath the user's cache folder (made 0700 when missing); never in the shared temporary
  // folder. Every folder is judged first: it must belong to this user and be writable by nobody
  // else, and the ones made here are never reached through a link.
  // The primary holds an exclusive flock on the file "<socket>.lock" beside the socket from
  // before it binds until it closes, so exactly one of any number of simultaneous starts becomes
  // the primary. A running instance that refuses because it is ending is waited for, up to
  // `ending_wait` from its first refusal, then this start takes the lock. A lock held by a
  // listener of another user gets nothing handed over: that is an error, as is any folder, lock
  // or socket that cannot be used (each names its path), and a holder that neither answers nor
  // ends in time.
  static Result<std::pair<Role, std::shared_ptr<SingleInstance>>> acquire(
      const std::string& identifier, const std::vector<std::string>& args, const std::string& cwd,
      std::string socket_folder = {}, std::chrono::milliseconds ending_wait = kEndingInstanceWait);
  // For tests: called on the starting thread after each try to hand over to the holder of the
  // lock, with what it came to. Empty (the default): nothing is called.
  static void set_hand_over_hook(std::function<void(HandOver)> hook);
  const std::string& socket_path() const noexcept { return path_; }
  // The program has begun to end: from the return on, every start that asks is told so (and
  // waits for the lock) instead of being taken; a hand-over taken before has been passed on to
  // the callback already. The lock and the socket stay until close.
  void refuse_hand_overs();
  // Stops listening and removes the socket; the lock stays until close (a start meanwhile waits
  // for it). The serve thread has ended on return.
  void stop_serving();
  // Stops listening, removes the socket and releases the lock (also done by the destructor);
  // the program calls it at its exit, whoever else still holds the instance.
  void close();

 private:
  friend class SingleInstancePlugin;
  SingleInstance() = default;
  void serve(framework::AppHandle app, SecondInstanceCallback callback);
  void stop();

  // Shared with the serve thread: taking a hand-over and refusing them exclude each other.
  struct Taking {
    std::mutex mutex;
    bool ending = false;
  };

  std::string path_;
  int listen_fd_ = -1;
  int lock_fd_ = -1;
  int wake_[2] = {-1, -1};
  std::shared_ptr<Taking> taking_ = std::make_shared<Taking>();
  std::shared_ptr<std::thread> thread_holder_;
};

class SingleInstancePlugin final : public framework::Plugin {
 public:
  SingleInstancePlugin(std::shared_ptr<SingleInstance> instance, SecondInstanceCallback callback)
      : instance_(std::move(instance)), callback_(std::move(callback)) {}
  std::string_view name() const override { return "single-instance"; }
  Status setup(const framework::AppHandle& app) override;
  bool invoke(std::string_view, framework::Invocation&&, const framework::PluginGrant&) override { return false; }

 private:
  std::shared_ptr<SingleInstance> instance_;
  SecondInstanceCallback callback_;
};

}  // namespace vantrel::plugins
