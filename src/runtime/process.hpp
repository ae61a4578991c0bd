#pragma once
// Child processes, started with a program path and an argument vector (never through a shell).
//
// - Piped standard output and standard error are always drained by the runtime while the child
//   runs, whether or not anybody reads them, so a chatty child never stalls on a full pipe. What
//   is read is kept for read_*_line / read_*_to_end; once the Process handle is gone it is
//   discarded. Each stream keeps at most ProcessOptions::max_buffered unread bytes (the oldest go
//   first beyond that).
// - The child is reaped by the runtime when it exits (no zombies), also after the handle is gone.
// - Waiting honours cancellation: cancelling a task in wait() / wait_for() kills the child
//   (SIGKILL). A time-out of wait_for() does not; the caller decides.
// - Destroying the handle kills a child that still runs unless kill_on_drop is false.
// - Writing to a child whose standard input has closed fails with an error instead of raising
//   SIGPIPE: the first start sets SIGPIPE to "ignore" for this process (children get the default
//   back).
// - Start failures are values: NotFoundError for a missing program or working directory, IoError
//   otherwise; the message is the operating system's text, e.g. "No such file or directory (os
//   error 2)".

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "error/app_error.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"

namespace vantrel::runtime {

enum class Stdio {
  pipe,     // connected to this process (readable / writable through the Process)
  null,     // the null device
  inherit,  // this process's own stream
};

struct ProcessOptions {
  // The program; a name without "/" is looked up in the PATH of the child's environment.
  std::filesystem::path program;
  // argv[1..]; argv[0] is the program.
  std::vector<std::string> args;
  // The child's whole environment; unset: this process's environment (see current_environment()).
  std::optional<std::map<std::string, std::string>> env;
  // The child's working directory; unset: this process's.
  std::optional<std::filesystem::path> working_dir;
  Stdio stdin_mode = Stdio::pipe;
  Stdio stdout_mode = Stdio::pipe;
  Stdio stderr_mode = Stdio::pipe;
  // Kill (SIGKILL) the child when the Process handle is destroyed while it still runs.
  bool kill_on_drop = true;
  // The kernel sends the child SIGKILL when this process ends, a crash too (PR_SET_PDEATHSIG; it
  // is forked on a thread that lives to the process's end, whichever thread calls start).
  bool end_with_parent = false;
  // Unread bytes kept per output stream.
  std::size_t max_buffered = std::size_t{64} << 20;
};

struct ExitStatus {
  std::optional<int> code;    // the exit code, when the child exited
  std::optional<int> signal;  // the terminating signal, when a signal ended it
  bool core_dumped = false;

  bool success() const noexcept { return code && *code == 0; }
  // "exit status: 1", "signal: 9 (SIGKILL)", "signal: 6 (SIGABRT) (core dumped)".
  std::string to_string() const;
  static ExitStatus from_wait_status(int status);
  friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
};

namespace detail {
struct ProcessState;
}
struct CapturedOutput;

class Process {
 public:
  static Result<Process> start(ProcessOptions options);

  Process(Process&&) noexcept;
  Process& operator=(Process&&) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process();

  int pid() const;

  // Writes all of data to the child's standard input. Writes are applied in call order. Fails
  // when stdin is not a pipe, was closed, or the child has closed its end.
  Task<Status> write_stdin(std::string data);
  // Closes the child's standard input (it reads end of file). A write still in progress fails.
  // Thread-safe; closing twice is harmless.
  void close_stdin();

  // The next line without its "\n" (a trailing "\r" is cut too); the last line may lack the
  // "\n"; std::nullopt at end of stream (or when the stream is not a pipe).
  Task<std::optional<std::string>> read_stdout_line();
  Task<std::optional<std::string>> read_stderr_line();
  // Everything not yet read, up to end of stream. End of stream comes when the child and every
  // process that inherited the pipe have closed it.
  Task<std::string> read_stdout_to_end();
  Task<std::string> read_stderr_to_end();

  // Waits for the child to exit.
  Task<ExitStatus> wait();
  // Waits at most d (scaled clock); std::nullopt when the child still runs.
  Task<std::optional<ExitStatus>> wait_for(Duration d);
  // The exit status if the child has exited, without waiting.
  std::optional<ExitStatus> try_wait();

  // Sends SIGKILL; false when the child had already exited (it is never sent to a reaped pid).
  bool kill();
  // Sends any signal (SIGTERM, SIGINT, ...); false when the child had already exited or the
  // signal could not be sent.
  bool send_signal(int signal_number);

  // Output bytes discarded because a stream's buffer was full.
  std::uint64_t dropped_bytes() const;

 private:
  explicit Process(std::shared_ptr<detail::ProcessState> state);
  friend Task<Result<CapturedOutput>> run_and_capture(ProcessOptions options, Duration timeout);
  std::shared_ptr<detail::ProcessState> state_;
};

struct CapturedOutput {
  ExitStatus status;
  std::string stdout_text;
  std::string stderr_text;
  // The child did not exit within the time-out and was killed; the texts are what it wrote before.
  bool timed_out = false;
};

// Runs a program with standard input closed (the null device), collects both outputs and waits
// for the exit, at most `timeout` (scaled clock); then the child is killed and reported with
// timed_out. Cancelling the awaiting task kills the child too. Output that a grandchild keeps open
// after the child's exit is collected for a short grace period only.
Task<Result<CapturedOutput>> run_and_capture(std::filesystem::path program, std::vector<std::string> args,
                                             Duration timeout);
// The same with full options; the output modes are forced to pipes, a piped stdin is closed at once.
Task<Result<CapturedOutput>> run_and_capture(ProcessOptions options, Duration timeout);

// This process's environment, as a starting point for ProcessOptions::env, with PATH replaced
// by the child search path when one is set.
std::map<std::string, std::string> current_environment();

// The PATH handed to every child (and used to find a program given by name) in place of this
// process's own, which is never changed once threads run. Set once the login shell's PATH has
// been read; thread-safe.
void set_child_search_path(std::string path);
std::optional<std::string> child_search_path();

// The environment block of a child started outside Process (posix_spawn): current_environment()
// as "KEY=VALUE" texts and the null-terminated array pointing into them.
struct EnvironmentBlock {
  std::vector<std::string> entries;
  std::vector<char*> pointers;
  char** data() { return pointers.data(); }
};
EnvironmentBlock child_environment_block();

}  // namespace vantrel::runtime
