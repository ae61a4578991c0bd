// Time to remux and to chunk a 60 s screen recording through the program's own code, beside the
// same FFmpeg command lines started directly with posix_spawn (the floor: FFmpeg's own work). The
// difference is our overhead: the child-process plumbing, and for chunking the container probes
// and one duration probe per chunk.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "runtime/runtime.hpp"
#include "runtime/shutdown.hpp"
#include "video/chunking.hpp"
#include "video/remux.hpp"

extern char** environ;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace vantrel;

namespace {

int spawn_wait(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

template <typename F>
double median_ms(int runs, F&& once) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    once();
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

void report(const char* what, const char* measure, double ours, double floor) {
  std::printf("%-28s ours %8.1f ms   ffmpeg alone %8.1f ms   overhead %+.1f ms\n", what, ours, floor, ours - floor);
  std::printf("measure %s %.1f %.1f %.2f\n", measure, ours, floor, ours / floor);
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  std::string tmpl = (fs::temp_directory_path() / "vantrel-video-bench-XXXXXX").string();
  const fs::path dir = ::mkdtemp(tmpl.data());
  const fs::path source = dir / "recording.webm";
  std::printf("making a 60 s recording (1280x720, 30 fps, VP8 + Opus) ...\n");
  if (spawn_wait({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=1280x720:rate=30", "-f", "lavfi",
                  "-i", "sine=frequency=440:sample_rate=48000", "-t", "60", "-c:v", "libvpx", "-deadline", "realtime",
                  "-cpu-used", "8", "-b:v", "2M", "-g", "60", "-c:a", "libopus", "-shortest",
                  "file:" + source.string()}) != 0) {
    std::fprintf(stderr, "FFmpeg could not make the recording\n");
    return 1;
  }
  std::printf("recording: %.1f MB, %d runs each, medians\n", static_cast<double>(fs::file_size(source)) / 1e6, runs);

  const fs::path work = dir / "work.webm";
  const double remux_ours = median_ms(runs, [&] {
    fs::copy_file(source, work, fs::copy_options::overwrite_existing);
    auto done = runtime::block_on(video::remux_video_in_place(work.string()));
    if (!done) std::fprintf(stderr, "remux failed: %s\n", done.error().display().c_str());
  });
  const double copy_only = median_ms(runs, [&] { fs::copy_file(source, work, fs::copy_options::overwrite_existing); });
  const double remux_floor = median_ms(runs, [&] {
    fs::copy_file(source, work, fs::copy_options::overwrite_existing);
    spawn_wait({"ffmpeg", "-y", "-i", "file:" + work.string(), "-c", "copy", "-fflags", "+genpts",
                "file:" + (dir / "work_remuxed_temp.webm").string()});
    fs::rename(dir / "work_remuxed_temp.webm", work);
  });
  report("remux (incl. file copy)", "video_remux_60s_ms", remux_ours, remux_floor);
  std::printf("%-28s %8.1f ms (in both figures)\n", "  of which the file copy", copy_only);

  const fs::path chunks = dir / "chunks";
  int chunk_count = 0;
  const double split_ours = median_ms(runs, [&] {
    fs::remove_all(chunks);
    auto done = runtime::block_on(video::split_video_into_chunks(source.string(), chunks, 10, std::nullopt));
    if (!done) std::fprintf(stderr, "split failed: %s\n", done.error().display().c_str());
    else chunk_count = static_cast<int>(done->size());
  });
  const double split_floor = median_ms(runs, [&] {
    fs::remove_all(chunks);
    fs::create_directories(chunks);
    spawn_wait({"ffmpeg", "-y", "-i", "file:" + source.string(), "-c", "copy", "-map", "0", "-f", "segment",
                "-segment_format", "webm", "-segment_time", "10", "-reset_timestamps", "1",
                "file:" + (chunks / "chunk_%05d.webm").string()});
  });
  report("chunk into 10 s pieces", "video_chunk_60s_ms", split_ours, split_floor);
  std::printf("  %d chunks; ours adds 2 container probes and %d duration probes\n", chunk_count, chunk_count);

  fs::remove_all(dir);
  // A runtime thread still busy at the bound is a fault of the code measured: no static
  // destructor may run beside it.
  if (!runtime::shutdown(runtime::kShutdownBound)) {
    std::fprintf(stderr, "a runtime thread was still busy at the shutdown's bound\n");
    std::fflush(nullptr);
    std::_Exit(1);
  }
  return 0;
}
