#pragma once
// The registry of child processes that must not outlive the program (FFmpeg recording the
// microphone, say). A child is registered right after it starts and removed when its owner has
// waited for it; whatever is still registered when the program ends is killed: by the close-time
// shutdown, by the tray's Quit, and by the entry point after the event loop has returned.
//
// A crash skips all of that, so such children should also be started with
// runtime::ProcessOptions::end_with_parent, which asks the kernel (PR_SET_PDEATHSIG) to SIGKILL
// the child when the program ends (runtime::Process forks such children on a thread of its own
// that lives to the end: the kernel ties the signal to the forking thread, not the process).
//
// Each entry holds a pidfd of the child where the kernel offers one, so a kill can never reach an
// unrelated process that reused the pid after the child was reaped.
//
//   auto proc = runtime::Process::start(options);               // options.end_with_parent = true
//   app_state::RegisteredChild guard("ffmpeg-dictation", proc->pid());
//   ... record ...
//   co_await proc->wait();                                      // guard leaves the registry

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace vantrel::app_state {

class ChildRegistry {
 public:
  using Id = std::uint64_t;

  // The process-wide registry.
  static ChildRegistry& instance();

  ChildRegistry() = default;
  ~ChildRegistry();
  ChildRegistry(const ChildRegistry&) = delete;
  ChildRegistry& operator=(const ChildRegistry&) = delete;

  // Registers a running child; the id removes it again. A pid of 0 or below is refused (0).
  Id add(std::string name, int pid);
  // Forgets a child (its owner has reaped it or ended it itself). Unknown ids are ignored.
  void remove(Id id);

  // Sends SIGKILL to every registered child, forgets them all, then waits up to `wait` for the
  // children that are this process's own to be gone (they are reaped by their owner, so a gone
  // child may linger as a zombie until then). Returns how many were signalled. Safe to call more
  // than once and from any thread.
  std::size_t kill_all(std::chrono::milliseconds wait = std::chrono::milliseconds(500));

  std::size_t size() const;
  // The pids of the registered children, in registration order.
  std::vector<int> pids() const;

 private:
  struct Entry {
    Id id = 0;
    std::string name;
    int pid = 0;
    int pidfd = -1;
  };
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
  Id next_id_ = 1;
};

// Registers a child for its lifetime in the process-wide registry.
class RegisteredChild {
 public:
  RegisteredChild() = default;
  RegisteredChild(std::string name, int pid) : id_(ChildRegistry::instance().add(std::move(name), pid)) {}
  ~RegisteredChild() { reset(); }
  RegisteredChild(RegisteredChild&& other) noexcept : id_(other.id_) { other.id_ = 0; }
  RegisteredChild& operator=(RegisteredChild&& other) noexcept {
    if (this != &other) {
      reset();
      id_ = other.id_;
      other.id_ = 0;
    }
    return *this;
  }
  RegisteredChild(const RegisteredChild&) = delete;
  RegisteredChild& operator=(const RegisteredChild&) = delete;

  void reset() {
    if (id_ != 0) ChildRegistry::instance().remove(id_);
    id_ = 0;
  }
  ChildRegistry::Id id() const noexcept { return id_; }

 private:
  ChildRegistry::Id id_ = 0;
};

// Kills every child of the process-wide registry (ChildRegistry::instance().kill_all()).
std::size_t kill_registered_children();

}  // namespace vantrel::app_state
