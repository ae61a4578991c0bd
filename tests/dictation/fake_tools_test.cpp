// The fake tools' scripts run the moment they are written, whatever children the other threads
// of the test program start meanwhile.

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "fake_tools.hpp"

extern char** environ;

namespace vantrel::dictation_test {
namespace {

// A thread that keeps forking children which live 20 ms each with everything they inherited
// (as a child of the runtime does between its fork and its exec, or all its life). Two of them
// make it likely that a descriptor open in this process for a moment is copied into one.
class Forker {
 public:
  Forker() : thread_([this] { run(); }) {}
  ~Forker() {
    stop_ = true;
    thread_.join();
  }
  int started() const { return started_; }

 private:
  void run() {
    std::vector<pid_t> children;
    while (!stop_) {
      const pid_t pid = ::fork();
      if (pid == 0) {
        const timespec pause{0, 20'000'000};
        ::nanosleep(&pause, nullptr);
        ::_exit(0);
      }
      if (pid > 0) {
        children.push_back(pid);
        ++started_;
      }
      std::erase_if(children, [](pid_t c) { return ::waitpid(c, nullptr, WNOHANG) == c; });
    }
    for (pid_t c : children) ::waitpid(c, nullptr, 0);
  }

  std::atomic<bool> stop_{false};
  std::atomic<int> started_{0};
  std::thread thread_;
};

TEST(FakeTools, AScriptRunsAtOnceWhileAnotherThreadStartsChildren) {
  test_support::TempFolder tmp;
  Forker forkers[2];
  for (const auto& f : forkers)
    while (f.started() == 0) std::this_thread::yield();
  for (int i = 0; i < 12; ++i) {
    const std::string script = write_script(tmp / ("tool-" + std::to_string(i)), "exit 7\n", "/bin/sh").string();
    char* argv[] = {const_cast<char*>(script.c_str()), nullptr};
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, script.c_str(), nullptr, nullptr, argv, environ);
    ASSERT_EQ(rc, 0) << "run " << i << ": " << std::strerror(rc);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 7);
  }
}

}  // namespace
}  // namespace vantrel::dictation_test
