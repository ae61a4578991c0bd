#pragma once
// One running instance per data folder: the first start holds a lock in the data folder and
// listens on a per-user local socket; a second start on the same data folder hands its arguments
// and working directory to it and ends with exit code 0, and the first runs the application's
// callback on its event loop. Once the running instance has begun to end it takes no more
// hand-overs: a start then waits for it to end and becomes the running instance.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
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
// The longest a start tries to hand over to the holder of the lock, by default: finding where it
// listens, connecting, sending and its answer all count against it.
inline constexpr std::chrono::milliseconds kHandOverWait{30000};

// The files of the instance in the data folder: the lock, and where its holder listens.
inline constexpr const char* kInstanceLockName = "instance.lock";
inline constexpr const char* kInstanceAddressName = "instance.json";

struct InstancePlaces {
  // The folder the lock guards (the program's data folder): made 0700 when missing (the folders
  // above it as usual), and it must belong to this user.
  std::string data_folder;
  // Where the socket lies; empty: $XDG_RUNTIME_DIR, else "<cache>/<identifier>/instance".
  std::string socket_folder;
  std::chrono::milliseconds ending_wait = kEndingInstanceWait;
  std::chrono::milliseconds hand_over_wait = kHandOverWait;
  // For tests: the clock the two waits are measured on (every wait of a start looks at it at
  // least every 100 ms), and the call that tries to take the lock, as flock(fd, op) does.
  // Empty (the defaults): the steady clock and flock(2).
  std::function<std::chrono::steady_clock::time_point()> clock;
  std::function<int(int fd, int operation)> lock;
};

class SingleInstance {
 public:
  ~SingleInstance();

  enum class Role { primary, handed_over };
  // What one try to hand over to the holder of the lock came to.
  enum class HandOver {
    handed_over,  // the running instance took the arguments
    nobody,       // nobody answered (the holder does not listen yet, or no longer)
    ending,       // the running instance has begun to end and refused
    unanswered,   // it took the connection but gave no answer before the deadline
  };

  // Tries to become the running instance on `places.data_folder`. handed_over: another instance
  // runs on it and has received `args` and `cwd` (the caller exits with 0).
  // The socket folder is judged first, before anything is made in the data folder: by default
  // $XDG_RUNTIME_DIR, and when that is unset or refused (one warning says why)
  // "<cache>/<identifier>/instance" beneath the user's cache folder (made 0700 when missing);
  // never the shared temporary folder. Every folder must belong to this user and be writable by
  // nobody else, and the ones made here are never reached through a link.
  // The primary holds an exclusive flock on "<data folder>/instance.lock" (0600, never a link)
  // from before it binds until it stops, so exactly one of any number of simultaneous starts on
  // one data folder becomes the primary, whatever their runtime and cache folders. It listens on
  // "<identifier>-<uid>-<data folder's device>-<inode>.instance" in its socket folder and writes
  // that path to "<data folder>/instance.json" (0600, replaced whole; while it serves, written
  // again whenever the file is gone or names anything else, and the lock taken again when the lock
  // file, or the data folder, is removed and made again). A start that does not get the lock reads
  // that file (this user's regular file, never a link), judges the folder it
  // names as above and hands over to a listener of its own uid there; it changes nothing in the
  // data folder. Finding the listener, connecting, sending and the answer all count against
  // `places.hand_over_wait`; a running instance that refuses because it is ending is waited for
  // up to `places.ending_wait` from its first refusal, then this start takes the lock. Errors
  // (each names its path): a listener of another user (it gets nothing), any folder, lock, file
  // or socket that cannot be used, a data folder on a file system that does not lock files,
  // arguments longer than a hand-over holds (1 MiB, refused before anything is sent), and a
  // holder that neither answers nor ends within the bound.
  static Result<std::pair<Role, std::shared_ptr<SingleInstance>>> acquire(const std::string& identifier,
                                                                          const std::vector<std::string>& args,
                                                                          const std::string& cwd,
                                                                          const InstancePlaces& places);
  // For tests: called on the starting thread after each try to hand over to the holder of the
  // lock, with what it came to. Empty (the default): nothing is called.
  static void set_hand_over_hook(std::function<void(HandOver)> hook);
  const std::string& socket_path() const noexcept { return path_; }
  // The program has begun to end: from the return on, every start that asks is told so (and
  // waits for the lock) instead of being taken; a hand-over taken before has been passed on to
  // the callback already. The lock and the socket stay until stop.
  void refuse_hand_overs();
  // Stops listening and removes the socket and the address file; the lock stays until stop (a
  // start meanwhile waits for it). The serve thread has ended on return.
  void stop_serving();
  // Stops listening, removes the socket and releases the lock (also done by the destructor);
  // the program calls it at its exit, whoever else still holds the instance.
  void stop();

 private:
  friend class SingleInstancePlugin;
  SingleInstance() = default;
  // Takes hand-overs on a thread of its own, and keeps the data folder naming this instance.
  void serve(framework::AppHandle app, SecondInstanceCallback callback);

  // Shared with the serve thread: taking a hand-over and refusing them exclude each other.
  struct Taking {
    std::mutex mutex;
    bool ending = false;
  };

  std::string path_;
  std::string data_path_;
  int listen_fd_ = -1;
  // The lock and the data folder, where the address file is removed; while the serve thread runs
  // it alone changes them (a data folder made again).
  int lock_fd_ = -1;
  int data_fd_ = -1;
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
