#include "runtime/process.hpp"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <signal.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "runtime/timeout.hpp"
#include "test_util.hpp"
#include "headless/hang_guard.hpp"
#include "headless/temp_dir.hpp"

// Set by AChildAllocatesNothingBeforeItsExec while it watches: the child of a fork made meanwhile
// ends with kAllocatedInChild at its first operator new, before it could exec.
std::atomic<bool> g_watch_forks{false};
bool g_in_watched_child = false;
constexpr int kAllocatedInChild = 86;

// Every operator new of the test program, forwarded to the one it replaces (the C++ library's, or
// the sanitizer's, which keeps its checks).
void* operator new(std::size_t size) {
  if (g_in_watched_child) ::_exit(kAllocatedInChild);
  using New = void* (*)(std::size_t);
  static const New next = reinterpret_cast<New>(::dlsym(RTLD_NEXT, "_Znwm"));
  if (!next) std::abort();
  return next(size);
}

namespace vantrel::runtime {
namespace {

using namespace std::chrono_literals;
using testing::eventually_blocking;
using testing::real_now;
using testing::ScaledClock;

ProcessOptions shell(std::string script) {
  ProcessOptions o;
  o.program = "/bin/sh";
  o.args = {"-c", std::move(script)};
  return o;
}

// Set up by StartFailuresAreClearErrors: an atexit handler that leaves a marker file when it runs
// in any process other than the test itself, i.e. in a forked child that called exit().
pid_t g_test_pid = 0;
char g_exit_marker[512] = {};
void mark_foreign_exit() {
  if (::getpid() != g_test_pid && g_exit_marker[0]) {
    int fd = ::open(g_exit_marker, O_CREAT | O_WRONLY, 0600);
    if (fd >= 0) ::close(fd);
  }
}

// True while a process with this pid exists (a zombie counts: it has not been reaped).
bool pid_exists(int pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }


// A child that writes megabytes to both pipes while only one is read at a time: the other must be
// drained meanwhile, or the child blocks on a full pipe and the test hangs.
TEST(Process, ChattyChildIsReadCompletelyWhileItRuns) {
  constexpr int kLines = 3000;
  const std::string line(999, 'o');  // 1000 bytes with the newline: 3 MB per stream
  auto script = "i=0; L=$(printf '%0999d' 0 | tr 0 o); while [ $i -lt " + std::to_string(kLines) +
                " ]; do echo \"$L\"; echo \"e$i\" >&2; echo \"$L$L\" >&2; i=$((i+1)); done";
  auto result = block_on([&]() -> Task<std::pair<int, std::string>> {
    auto child = Process::start(shell(script));
    if (!child) co_return std::pair{-1, std::string()};
    int good_lines = 0;
    while (auto l = co_await child->read_stdout_line()) {
      if (*l == line) ++good_lines;
    }
    auto err = co_await child->read_stderr_to_end();
    auto status = co_await child->wait();
    EXPECT_TRUE(status.success()) << status.to_string();
    EXPECT_EQ(child->dropped_bytes(), 0u);
    co_return std::pair{good_lines, std::move(err)};
  }());
  EXPECT_EQ(result.first, kLines);
  EXPECT_EQ(result.second.size(), static_cast<std::size_t>(kLines) * (2 * 999 + 1) + [] {
    std::size_t digits = 0;
    for (int i = 0; i < kLines; ++i) digits += std::to_string(i).size() + 2;  // "e<i>\n"
    return digits;
  }());
  EXPECT_TRUE(result.second.starts_with("e0\n"));
  EXPECT_NE(result.second.find("e2999\n"), std::string::npos);
}

TEST(Process, StandardInputIsWrittenAndClosed) {
  auto lines = block_on([]() -> Task<std::vector<std::string>> {
    ProcessOptions o;
    o.program = "cat";  // found through PATH
    auto child = Process::start(o);
    std::vector<std::string> out;
    if (!child) co_return out;
    EXPECT_TRUE(co_await child->write_stdin("first line\r\n"));
    EXPECT_TRUE(co_await child->write_stdin("second"));
    child->close_stdin();
    while (auto l = co_await child->read_stdout_line()) out.push_back(*l);
    EXPECT_EQ((co_await child->wait()).code, 0);
    // Writing after the close fails instead of raising SIGPIPE.
    EXPECT_FALSE(co_await child->write_stdin("late"));
    co_return out;
  }());
  EXPECT_EQ(lines, (std::vector<std::string>{"first line", "second"}));
}

TEST(Process, ExitCodesAndSignalsAreReported) {
  struct Case {
    const char* script;
    std::optional<int> code;
    std::optional<int> signal;
    const char* text;
  };
  const Case cases[] = {
      {"exit 0", 0, std::nullopt, "exit status: 0"},
      {"exit 7", 7, std::nullopt, "exit status: 7"},
      {"kill -TERM $$", std::nullopt, SIGTERM, "signal: 15 (SIGTERM)"},
  };
  for (const auto& c : cases) {
    auto status = block_on([&]() -> Task<ExitStatus> {
      auto child = Process::start(shell(c.script));
      if (!child) co_return ExitStatus{};
      co_return co_await child->wait();
    }());
    EXPECT_EQ(status.code, c.code) << c.script;
    EXPECT_EQ(status.signal, c.signal) << c.script;
    EXPECT_EQ(status.to_string(), c.text) << c.script;
    EXPECT_EQ(status.success(), c.code == 0) << c.script;
  }
}

TEST(Process, TimedWaitThenKill) {
  ScaledClock clock(0.01);
  auto status = block_on([]() -> Task<ExitStatus> {
    ProcessOptions o;
    o.program = "/bin/sleep";
    o.args = {"30"};
    auto child = Process::start(o);
    if (!child) co_return ExitStatus{};
    EXPECT_FALSE(co_await child->wait_for(500ms));
    EXPECT_FALSE(child->try_wait());
    EXPECT_TRUE(child->kill());
    auto status = co_await child->wait();
    EXPECT_FALSE(child->kill());  // already reaped: nothing is sent
    EXPECT_EQ(child->try_wait(), status);
    co_return status;
  }());
  EXPECT_EQ(status.signal, SIGKILL);
  EXPECT_EQ(status.to_string(), "signal: 9 (SIGKILL)");
}

TEST(Process, CancellingAWaitKillsTheChild) {
  auto result = block_on([]() -> Task<std::pair<bool, ExitStatus>> {
    ProcessOptions o;
    o.program = "/bin/sleep";
    o.args = {"30"};
    auto child = Process::start(o);
    if (!child) co_return std::pair{true, ExitStatus{}};
    bool in_time = (co_await with_timeout(50ms, child->wait())).has_value();
    auto status = co_await child->wait();
    co_return std::pair{in_time, status};
  }());
  EXPECT_FALSE(result.first);
  EXPECT_EQ(result.second.signal, SIGKILL);
}

TEST(Process, DroppingTheHandleKillsUnlessToldNotTo) {
  int killed_pid = -1;
  int kept_pid = -1;
  {
    ProcessOptions o;
    o.program = "/bin/sleep";
    o.args = {"30"};
    auto killed = Process::start(o);
    ASSERT_TRUE(killed);
    killed_pid = killed->pid();
    o.kill_on_drop = false;
    auto kept = Process::start(o);
    ASSERT_TRUE(kept);
    kept_pid = kept->pid();
  }
  // Killed and reaped by the runtime: no zombie stays behind.
  EXPECT_TRUE(eventually_blocking([&] { return !pid_exists(killed_pid); }));
  EXPECT_TRUE(pid_exists(kept_pid));
  ::kill(kept_pid, SIGKILL);
  EXPECT_TRUE(eventually_blocking([&] { return !pid_exists(kept_pid); }));
}

TEST(Process, StartFailuresAreClearErrors) {
  test_support::TempFolder dir;
  auto marker = dir.path() / "child-ran-exit-handlers";
  g_test_pid = ::getpid();
  std::snprintf(g_exit_marker, sizeof g_exit_marker, "%s", marker.c_str());
  static const bool registered = std::atexit(mark_foreign_exit) == 0;
  EXPECT_TRUE(registered);

  auto not_executable = dir.path() / "plain.txt";
  std::ofstream(not_executable) << "#!/bin/sh\necho hi\n";
  ::chmod(not_executable.c_str(), 0644);

  struct Case {
    std::string name;
    ProcessOptions options;
    ErrorKind kind;
    std::string message;
  };
  ProcessOptions missing_dir;
  missing_dir.program = "/bin/true";
  missing_dir.working_dir = dir.path() / "gone";
  std::vector<Case> cases;
  cases.push_back({"missing path", ProcessOptions{.program = "/nonexistent/vantrel-no-such-program"},
                   ErrorKind::NotFoundError, "No such file or directory (os error 2)"});
  cases.push_back({"missing name in PATH", ProcessOptions{.program = "vantrel-no-such-program"},
                   ErrorKind::NotFoundError, "No such file or directory (os error 2)"});
  cases.push_back({"not executable", ProcessOptions{.program = not_executable}, ErrorKind::IoError,
                   "Permission denied (os error 13)"});
  cases.push_back({"missing working directory", missing_dir, ErrorKind::NotFoundError,
                   "No such file or directory (os error 2)"});
  for (auto& c : cases) {
    auto child = Process::start(c.options);
    ASSERT_FALSE(child) << c.name;
    EXPECT_EQ(child.error().kind(), c.kind) << c.name;
    EXPECT_TRUE(child.error().message().starts_with(c.message)) << c.name << ": " << child.error().message();
  }

  auto captured = block_on(run_and_capture("/nonexistent/vantrel-no-such-program", {}, 1s));
  ASSERT_FALSE(captured);
  EXPECT_EQ(captured.error().kind(), ErrorKind::NotFoundError);

  // A child whose exec failed left without running this process's exit handlers.
  EXPECT_FALSE(std::filesystem::exists(marker));
  g_exit_marker[0] = '\0';
}

// Between its fork and its exec the child runs nothing of this process that allocates: another
// thread may have held the allocator's lock at the moment of the fork (AddressSanitizer's, for
// one, is not made ready for the child), and the child would wait for it for ever. Each start here
// forks while the test watches: a child that allocated first ends with kAllocatedInChild.
TEST(Process, AChildAllocatesNothingBeforeItsExec) {
  static const bool registered =
      ::pthread_atfork(nullptr, nullptr, [] { g_in_watched_child = g_watch_forks.load(); }) == 0;
  ASSERT_TRUE(registered);
  struct Watch {
    Watch() { g_watch_forks = true; }
    ~Watch() { g_watch_forks = false; }
  } watch;

  test_support::TempFolder dir;
  auto not_executable = dir.path() / "plain.txt";
  std::ofstream(not_executable) << "#!/bin/sh\necho hi\n";
  ::chmod(not_executable.c_str(), 0644);
  struct Case {
    const char* name;
    ProcessOptions options;
    std::optional<int> code;  // none: the start fails
  };
  auto piped = shell("cat; pwd >&2; exit 3");
  piped.stdin_mode = piped.stdout_mode = piped.stderr_mode = Stdio::pipe;
  piped.working_dir = dir.path();
  piped.end_with_parent = true;
  auto with_env = shell("test \"$ONLY\" = here");
  with_env.env = std::map<std::string, std::string>{{"ONLY", "here"}};
  Case cases[] = {
      {"inherited streams", ProcessOptions{.program = "/bin/true"}, 0},
      {"pipes, a folder, ends with the parent", piped, 3},
      {"an environment of its own", with_env, 0},
      {"exec fails", ProcessOptions{.program = not_executable}, std::nullopt},
  };
  for (auto& c : cases) {
    auto child = Process::start(c.options);
    if (!c.code) {
      ASSERT_FALSE(child) << c.name;
      EXPECT_TRUE(child.error().message().starts_with("Permission denied (os error 13)")) << child.error().message();
      continue;
    }
    ASSERT_TRUE(child) << c.name << ": " << child.error().message();
    child->close_stdin();
    auto status = block_on(child->wait_for(test_support::kHangGuard));
    ASSERT_TRUE(status) << c.name;
    EXPECT_EQ(status->code, c.code) << c.name << ": " << status->to_string();
  }
}

TEST(Process, RunAndCaptureCollectsOutputsAndStatus) {
  auto captured = block_on(run_and_capture("/bin/sh", {"-c", "echo out; echo err >&2; exit 3"}, 10s));
  ASSERT_TRUE(captured) << captured.error().display();
  EXPECT_EQ(captured->status.code, 3);
  EXPECT_EQ(captured->stdout_text, "out\n");
  EXPECT_EQ(captured->stderr_text, "err\n");
  EXPECT_FALSE(captured->timed_out);

  // Environment and working directory, each passed as one argument (no shell in between).
  test_support::TempFolder dir;
  auto o = shell("printf '%s|' \"$VANTREL_TEST\" \"$1\"; pwd");
  o.args.push_back("arg0");
  o.args.push_back("two words; $(not run)");
  o.env = std::map<std::string, std::string>{{"VANTREL_TEST", "value"}, {"PATH", "/usr/bin:/bin"}};
  o.working_dir = dir.path();
  auto with_env = block_on(run_and_capture(o, 10s));
  ASSERT_TRUE(with_env);
  EXPECT_EQ(with_env->stdout_text,
            "value|two words; $(not run)|" + std::filesystem::canonical(dir.path()).string() + "\n");
}

TEST(Process, RunAndCaptureKillsAtTheTimeout) {
  // A whole real second: the shell's output must be there before the kill, even on a busy machine.
  auto start = real_now();
  auto captured = block_on(run_and_capture("/bin/sh", {"-c", "echo started; exec sleep 30"}, 1s));
  ASSERT_TRUE(captured);
  EXPECT_TRUE(captured->timed_out);
  EXPECT_EQ(captured->status.signal, SIGKILL);
  EXPECT_EQ(captured->stdout_text, "started\n");
  EXPECT_LT(real_now() - start, 10s);
}

// Whether the process runs and no SIGKILL is on its way to it (/proc/<pid>/status: neither a
// zombie nor SIGKILL pending for its thread or its group).
bool running_unsignalled(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  if (!status) return false;
  const unsigned long long kill_bit = 1ull << (SIGKILL - 1);
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("State:") && (line.find('Z') != std::string::npos || line.find('X') != std::string::npos))
      return false;
    if (line.starts_with("SigPnd:") || line.starts_with("ShdPnd:"))
      if (std::stoull(line.substr(7), nullptr, 16) & kill_bit) return false;
  }
  return true;
}

// The kernel ties a child's end-with-parent signal to the thread that forked it. A child started
// from a thread that then ends (a blocking-pool thread idle for long, a caller's own thread) still
// runs until the process ends.
TEST(Process, AChildThatEndsWithItsParentOutlivesTheThreadThatStartedIt) {
  std::optional<Process> child;
  pid_t starter = 0;
  std::thread([&] {
    starter = ::gettid();
    auto o = shell("exec sleep 60");
    o.stdin_mode = o.stdout_mode = o.stderr_mode = Stdio::null;
    o.end_with_parent = true;
    auto started = Process::start(std::move(o));
    if (started) child.emplace(std::move(*started));
  }).join();
  ASSERT_TRUE(child);
  // Once the thread is gone from the process's tasks, the kernel has sent whatever it sends.
  const std::string task = "/proc/self/task/" + std::to_string(starter);
  ASSERT_TRUE(eventually_blocking([&] { return !std::filesystem::exists(task); }));
  EXPECT_TRUE(running_unsignalled(child->pid()));
  EXPECT_FALSE(child->try_wait());
  EXPECT_TRUE(child->kill());
  auto status = block_on(child->wait_for(test_support::kHangGuard));
  ASSERT_TRUE(status);
  EXPECT_EQ(status->signal, SIGKILL);
}

}  // namespace
}  // namespace vantrel::runtime
