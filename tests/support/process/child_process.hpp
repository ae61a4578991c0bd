#pragma once
// Child processes for tests that start real programs. A child gets its own process group, its
// standard output and error in a log file, this process's environment with chosen variables
// replaced, and a working folder. Every wait is bounded; the destructor ends the whole group
// (SIGTERM, then SIGKILL), so a failed test leaves nothing running. Should the test process die
// without cleaning up (a crash, ctest's time-out), the kernel kills the child (PR_SET_PDEATHSIG,
// bound to the thread that started it: start children from a thread that lives as long as they).
//
//   test_support::ChildProcess::Options o;
//   o.argv = {program, "--automation"};
//   o.env = {{"HOME", home}};
//   o.log = home / "program.log";
//   auto child = test_support::ChildProcess::start(o);
//   ASSERT_TRUE(child) << child.error();
//   auto code = child->wait_exit(20s);          // exit code, 128 + signal, or none on time-out

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "headless/temp_dir.hpp"

namespace vantrel::test_support {

class ChildProcess {
 public:
  struct Options {
    std::vector<std::string> argv;  // argv[0] is the program's path
    // Variables set for the child (replacing this process's value); an empty optional unsets.
    std::map<std::string, std::optional<std::string>> env;
    std::filesystem::path log;          // standard output and error; empty: /dev/null
    std::filesystem::path working_dir;  // empty: this process's
  };

  static std::expected<ChildProcess, std::string> start(const Options& options);

  ChildProcess() = default;
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  pid_t pid() const noexcept { return pid_; }
  const std::filesystem::path& log() const noexcept { return log_; }
  std::string log_text() const;

  // The exit code (128 + signal number for a signal), once the child has ended within `timeout`.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout);
  bool running();
  // The outcome of an earlier wait_exit, if the child has been reaped.
  std::optional<int> exit_code() const noexcept { return code_; }

  // Sends a signal to the child alone.
  bool signal(int sig) const;
  // Ends the child's process group: SIGTERM, up to `grace` for the child to exit, then SIGKILL
  // to the group. Returns the child's outcome. Safe to call more than once.
  std::optional<int> stop(std::chrono::milliseconds grace = std::chrono::seconds(5));

 private:
  pid_t pid_ = -1;
  std::optional<int> code_;
  std::filesystem::path log_;
};

std::string read_file(const std::filesystem::path& path);

// Waits until the file holds `text`.
bool wait_for_text(const std::filesystem::path& file, const std::string& text, std::chrono::milliseconds timeout);

// A TCP port on 127.0.0.1 that was free a moment ago (bound to port 0, then released).
int free_loopback_port();
// Whether something accepts connections on 127.0.0.1:port.
bool loopback_port_open(int port);

// Whether the process with that pid is gone: no such process, a zombie, or a different process
// than the one that had `start_time` (see process_start_time).
bool process_gone(pid_t pid, std::optional<unsigned long long> start_time = std::nullopt);
// The start time of a running process (field 22 of /proc/<pid>/stat), to tell a reused pid apart.
std::optional<unsigned long long> process_start_time(pid_t pid);

// A pid that no process has now: that of a child that has ended and been reaped.
pid_t ended_pid();

// The web processes that descend from `root` (WebKit's "WebKitWebProcess", its name cut to 15
// characters), possibly through a sandbox's launcher.
std::vector<pid_t> web_processes_of(pid_t root);

}  // namespace vantrel::test_support
