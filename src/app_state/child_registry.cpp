/*
 * Tracks child processes by id and kills those still listed on request. A child enters through add
 * and leaves either through remove or when kill_all takes the whole list; whichever takes the
 * entry closes its pidfd, so no descriptor is closed twice. Signals and waiting happen outside the
 * lock, so other callers are not held up by a slow exit.
 */
#include "app_state/child_registry.hpp"

#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace vantrel::app_state {
namespace {

int open_pidfd(int pid) {
#ifdef SYS_pidfd_open
  long fd = ::syscall(SYS_pidfd_open, pid, 0);
  return fd < 0 ? -1 : static_cast<int>(fd);
#else
  (void)pid;
  // With -1, send_kill falls back to the plain pid.
  return -1;
#endif
}

void send_kill(int pid, int pidfd) {
#ifdef SYS_pidfd_send_signal
  if (pidfd >= 0) {
    (void)::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
    // A failed pidfd signal is not retried by pid, as that number may belong to another process by
    // now.
    return;
  }
#endif
  (void)pidfd;
  (void)::kill(pid, SIGKILL);
}

// True while the child still runs: it exists and has not exited yet (a zombie counts as gone).
bool still_running(int pid) {
  // Zeroed because waitid also returns 0 when no exit is pending; si_pid then stays 0, meaning
  // still running.
  siginfo_t info{};
  // WNOWAIT leaves the child for its owner to reap.
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0)
    return info.si_pid == 0;
  // Not our child (or already reaped): it runs as long as the pid exists.
  return ::kill(pid, 0) == 0 || errno == EPERM;
}

}  // namespace

ChildRegistry& ChildRegistry::instance() {
  static ChildRegistry* registry = new ChildRegistry();  // never destroyed: used at exit
  return *registry;
}

ChildRegistry::~ChildRegistry() {
  for (auto& e : entries_)
    if (e.pidfd >= 0) ::close(e.pidfd);
}

ChildRegistry::Id ChildRegistry::add(std::string name, int pid) {
  if (pid <= 0) return 0;
  Entry e;
  e.name = std::move(name);
  e.pid = pid;
  e.pidfd = open_pidfd(pid);
  std::lock_guard lock(mutex_);
  // Ids start at 1, which leaves 0 to mean not registered.
  e.id = next_id_++;
  entries_.push_back(std::move(e));
  return entries_.back().id;
}

void ChildRegistry::remove(Id id) {
  if (id == 0) return;
  std::lock_guard lock(mutex_);
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->id != id) continue;
    if (it->pidfd >= 0) ::close(it->pidfd);
    entries_.erase(it);
    return;
  }
}

std::size_t ChildRegistry::kill_all(std::chrono::milliseconds wait) {
  std::vector<Entry> taken;
  {
    std::lock_guard lock(mutex_);
    // A second call finds an empty list and returns 0, and a later remove of a taken id does
    // nothing.
    taken.swap(entries_);
  }
  for (const auto& e : taken) send_kill(e.pid, e.pidfd);
  // One deadline covers the whole list: three stuck children with a 500 ms wait cost about 500 ms,
  // not 1500.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (const auto& e : taken) {
    while (still_running(e.pid) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (e.pidfd >= 0) ::close(e.pidfd);
  }
  return taken.size();
}

std::size_t ChildRegistry::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

std::vector<int> ChildRegistry::pids() const {
  std::lock_guard lock(mutex_);
  std::vector<int> out;
  for (const auto& e : entries_) out.push_back(e.pid);
  return out;
}

std::size_t kill_registered_children() { return ChildRegistry::instance().kill_all(); }

}  // namespace vantrel::app_state
