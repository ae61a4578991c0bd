#pragma once
// Shared pieces of the video suites: temporary folders, scoped environment settings, recordings
// made with FFmpeg's lavfi sources at test time (never stored), and small stand-in programs.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/log.hpp"
#include "runtime/process.hpp"
#include "runtime/runtime.hpp"
#include "headless/executable_file.hpp"
#include "headless/captured_warnings.hpp"
#include "headless/scoped_env.hpp"
#include "headless/temp_dir.hpp"

namespace vantrel::video::testing {

namespace fs = std::filesystem;

template <typename T>
T run(runtime::Task<T> task) {
  return runtime::block_on(std::move(task));
}


using vantrel::test_support::ScopedEnv;

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void write_file(const fs::path& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

// Runs a program and reports whether it ended with exit code 0.
inline bool run_ok(const std::string& program, std::vector<std::string> args) {
  auto done = run(runtime::run_and_capture(program, std::move(args), std::chrono::seconds(120)));
  return done && done->status.success();
}

// A 10 s recording of lavfi's test pattern and a sine tone, 320x240 at 10 frames per second:
// WebM with VP8 and Opus, or MP4 with H.264 and AAC; a key frame every `gop` frames; `output`
// holds further options of the output file.
inline bool make_recording(const fs::path& out, bool webm, int gop = 10, int seconds = 10,
                           const std::vector<std::string>& output = {}) {
  std::vector<std::string> args = {"-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=10",
                                   "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000",
                                   "-t", std::to_string(seconds)};
  if (webm) {
    for (const char* a : {"-c:v", "libvpx", "-b:v", "300k", "-c:a", "libopus"}) args.emplace_back(a);
  } else {
    for (const char* a : {"-c:v", "libx264", "-preset", "ultrafast", "-b:v", "300k", "-c:a", "aac"}) args.emplace_back(a);
  }
  args.insert(args.end(), output.begin(), output.end());
  for (std::string a : {std::string("-g"), std::to_string(gop), std::string("-shortest"), "file:" + out.string()})
    args.push_back(std::move(a));
  return run_ok("ffmpeg", std::move(args));
}

// The recordings every case may read, made once per run.
struct Recordings {
  test_support::TempFolder dir{"vantrel-video-fixtures"};
  fs::path webm = dir.path() / "clip.webm";
  fs::path mp4 = dir.path() / "clip.mp4";
  bool ok = make_recording(webm, true) && make_recording(mp4, false, 20);

  static const Recordings& get() {
    static Recordings recordings;
    return recordings;
  }
};

using vantrel::test_support::CapturedWarnings;

// An executable shell script.
inline fs::path write_script(const fs::path& path, const std::string& body) {
  return vantrel::test_support::write_executable(path, "#!/bin/sh\n" + body);
}

// The FFprobe reading of a file's duration in ms, or -1.
inline long long probed_ms(const fs::path& path) {
  auto done = run(runtime::run_and_capture(
      "ffprobe", {"-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", "file:" + path.string()},
      std::chrono::seconds(30)));
  if (!done || !done->status.success()) return -1;
  try {
    return static_cast<long long>(std::stod(done->stdout_text) * 1000);
  } catch (...) {
    return -1;
  }
}

}  // namespace vantrel::video::testing
