// The exit of a test program with work still in flight, run by exit_test.cpp in a process of its
// own (one test per run, chosen with --gtest_filter) and judged by its exit status. Each test
// registers an exit handler before the statics it checks exist, so the handler runs after their
// destructors, and reports what it finds by ending the process with a code of its own.
//
// The folder of the run is PROBE_DIR; TMPDIR is a long folder name beneath it (a path of more
// than the string's small buffer, so a destroyed one reads as freed memory).

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "dictation/dictation.hpp"
#include "dictation/microphone.hpp"
#include "framework/builder.hpp"
#include "headless/headless_app.hpp"

namespace vantrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

fs::path probe_dir() {
  const char* dir = std::getenv("PROBE_DIR");
  return dir ? fs::path(dir) : fs::path();
}

// The process's threads whose name starts with `prefix` (from /proc/self/task/*/comm).
int threads_named(const std::string& prefix) {
  int count = 0;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line.starts_with(prefix)) ++count;
  }
  return count;
}

bool wait_for_file(const fs::path& file, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!fs::exists(file)) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Runs after the static destructors. A runtime thread alive now may resume a task in the middle
// of the exit: then the FFprobe check is let finish, the handler waits as a slow exit handler
// would while that task resumes and reads what the exit destroyed, and ends the process with 3.
void runtime_threads_at_exit() {
  const int alive = threads_named("vantrel-rt") + threads_named("vantrel-block");
  if (alive == 0) return;
  std::fprintf(stderr, "%d runtime threads still running during the exit\n", alive);
  std::ofstream(probe_dir() / "release");
  (void)wait_for_file(probe_dir() / "ffprobe-done", 30s);
  std::this_thread::sleep_for(500ms);
  std::fflush(nullptr);
  ::_exit(3);
}

// The dictation's sidecar check is still waiting for FFprobe when the test program returns from
// main (the last test of a suite installed the dictation a moment ago).
TEST(ExitProbe, SidecarCheckInFlight) {
  std::atexit(runtime_threads_at_exit);
  (void)dictation::new_recording_path();  // an earlier recording looked the folder up
  framework::Builder builder;
  dictation::DictationConfig config;
  config.sidecar_timeout = 120s;  // the check stays in flight; only the exit ends it
  builder.manage(std::make_shared<dictation::DictationConfig>(config));
  test_support::HeadlessApp app(std::move(builder));
  ASSERT_TRUE(app.ready());
  dictation::install(app.handle(), nullptr);
  ASSERT_TRUE(wait_for_file(probe_dir() / "ffprobe-started", 60s)) << "FFprobe was never run";
}

// The probe's own recordings folder, beneath its XDG_DATA_HOME.
fs::path own_recording_folder() {
  const char* data = std::getenv("XDG_DATA_HOME");
  return data ? fs::path(data) / "com.vantrel" / "recordings" : fs::path();
}

// Runs after the static destructors: the recording folder is still what it was.
void recording_folder_at_exit() {
  const fs::path path = dictation::new_recording_path();
  if (!own_recording_folder().empty() && path.parent_path() == own_recording_folder()) return;
  std::fprintf(stderr, "the recording folder read during the exit is \"%s\"\n", path.parent_path().c_str());
  std::fflush(nullptr);
  ::_exit(4);
}

// A runtime task may look up a recording path at any time until the process ends.
TEST(ExitProbe, RecordingFolderAfterTheStaticDestructors) {
  std::atexit(recording_folder_at_exit);
  ASSERT_FALSE(own_recording_folder().empty()) << "the probe runs with a data folder of its own";
  EXPECT_EQ(dictation::new_recording_path().parent_path(), own_recording_folder());
}

}  // namespace
}  // namespace vantrel
