// The end of a process that still has work on the runtime: exit_probe.cpp's test program, run in
// a process of its own per case, must end with 0 and no signal; and the runtime's shutdown itself
// (in death-test children: it stops the runtime for good) is bounded, joins the threads and leaves
// nothing that runs afterwards.

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "headless/temp_dir.hpp"
#include "runtime/process.hpp"
#include "runtime/runtime.hpp"
#include "runtime/shutdown.hpp"
#include "test_util.hpp"
#include "headless/hang_guard.hpp"

namespace vantrel::runtime {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// FFprobe's stand-in: "-version" notes its start, waits until the folder has "release" (the probe's
// exit handler or the test writes it; at most a minute), notes its end and succeeds.
constexpr const char* kWaitingFfprobe = R"SH(#!/bin/sh
touch "$PROBE_DIR/ffprobe-started"
i=0
while [ ! -e "$PROBE_DIR/release" ] && [ $i -lt 1200 ]; do sleep 0.05; i=$((i + 1)); done
touch "$PROBE_DIR/ffprobe-done"
echo "ffprobe version fake"
)SH";
constexpr const char* kFfmpeg = "#!/bin/sh\necho \"ffmpeg version fake\"\n";

struct ExitCase {
  const char* name;
  const char* test;  // the probe's test
};

class ProcessExit : public ::testing::TestWithParam<ExitCase> {};

TEST_P(ProcessExit, EndsWithZeroAndNoSignal) {
  ::vantrel::test_support::TempFolder folder("vantrel-exit-probe");
  const fs::path tmp = folder.path() / "temporary-folder-of-the-probe";
  fs::create_directories(tmp);
  std::map<std::string, std::string> env = current_environment();
  env["PROBE_DIR"] = folder.path().string();
  env["TMPDIR"] = tmp.string();
  env["XDG_DATA_HOME"] = (folder.path() / "data").string();  // the recordings' folder is the probe's own
  env["VANTREL_FFMPEG_PATH"] = folder.write("ffmpeg", kFfmpeg, true).string();
  env["VANTREL_FFPROBE_PATH"] = folder.write("ffprobe", kWaitingFfprobe, true).string();
  ProcessOptions options;
  options.program = VANTREL_EXIT_PROBE;
  options.args = {std::string("--gtest_filter=") + GetParam().test, "--gtest_color=no"};
  options.env = env;
  options.stdin_mode = Stdio::null;
  auto run = block_on(run_and_capture(std::move(options), 120s));
  ASSERT_TRUE(run) << run.error().message();
  EXPECT_FALSE(run->timed_out);
  EXPECT_EQ(run->status.to_string(), "exit status: 0") << run->stdout_text << run->stderr_text;
  EXPECT_NE(run->stdout_text.find("[  PASSED  ] 1 test"), std::string::npos) << run->stdout_text;

  // A stand-in still waiting (the probe's runtime stopped without resuming its check) ends now.
  std::ofstream(folder.path() / "release");
  if (fs::exists(folder.path() / "ffprobe-started")) {
    EXPECT_TRUE(testing::eventually_blocking([&] { return fs::exists(folder.path() / "ffprobe-done"); }, test_support::kHangGuard));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Probe, ProcessExit,
    ::testing::Values(ExitCase{"SidecarCheckInFlight", "ExitProbe.SidecarCheckInFlight"},
                      ExitCase{"RecordingFolderAfterTheStaticDestructors",
                               "ExitProbe.RecordingFolderAfterTheStaticDestructors"}),
    [](const auto& info) { return std::string(info.param.name); });

int runtime_threads() {
  int count = 0;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && (line == "vantrel-rt" || line == "vantrel-block")) ++count;
  }
  return count;
}

// The statements below run in death-test children (re-executed, so each has a fresh runtime),
// since a shutdown stops the runtime for good; each reports a failed check with its own exit code.
class Shutdown : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(Shutdown, JoinsTheIdleThreadsAndNothingRunsAfterwards) {
  EXPECT_EXIT(
      {
        // A task that waits for an hour, and the pool's threads once busy.
        spawn([]() -> Task<void> { co_await sleep_for(std::chrono::hours(1)); }, "sleeper");
        block_on([]() -> Task<void> { co_await blocking([] {}); }());
        if (runtime_threads() == 0) ::_exit(10);
        if (!shutdown(10s)) ::_exit(11);
        if (runtime_threads() != 0) ::_exit(12);
        try {
          block_on([]() -> Task<void> { co_return; }());
          ::_exit(13);
        } catch (const std::logic_error&) {
        }
        spawn([]() -> Task<void> { co_return; }, "after the shutdown");
        if (runtime_threads() != 0) ::_exit(14);  // no thread started again to run it
        if (exit_after_shutdown(5) != 5) ::_exit(15);  // the second stop: the first one's outcome
        ::_exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// Blocking work posted after the shutdown is neither run nor destroyed: it may own the frame of a
// task that waits for it (the start-up's, when the user quits at once), and that frame stays with
// every other suspended task to the process's end, where a leak check still finds it held.
TEST_F(Shutdown, BlockingWorkPostedAfterTheShutdownIsKeptAsItIs) {
  struct Sentinel {
    ~Sentinel() { ::_exit(31); }  // the work was destroyed
  };
  EXPECT_EXIT(
      {
        if (!shutdown(10s)) ::_exit(30);
        detail::post_blocking([held = std::make_shared<Sentinel>()] { ::_exit(32); });
        if (exit_after_shutdown(0) != 0) ::_exit(33);
        ::_exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// A blocking job that never returns (a system call that does not come back) holds the exit no
// longer than the bound: the process then ends at once with its code, without the static clean-up.
TEST_F(Shutdown, ABlockingJobStuckInASystemCallEndsTheProcessAtTheBound) {
  EXPECT_EXIT(
      {
        int fds[2];
        if (::pipe(fds) != 0) ::_exit(20);
        auto started = std::make_shared<std::promise<void>>();
        detail::post_blocking([started, fd = fds[0]] {
          started->set_value();
          char byte;
          (void)!::read(fd, &byte, 1);  // nobody ever writes
        });
        started->get_future().wait();
        std::atexit([] { ::_exit(21); });  // must not run
        (void)exit_after_shutdown(7, 200ms);
        ::_exit(22);  // exit_after_shutdown must not return
      },
      ::testing::ExitedWithCode(7), "did not end within 200 ms");
}

}  // namespace
}  // namespace vantrel::runtime
