// Time to remux a 60 s screen recording, and to chunk recordings of 10 s, 60 s, 5 min and 20 min at
// the segment lengths the program cuts at, through the program's own code, beside the same FFmpeg
// work started directly with posix_spawn (the floor: FFmpeg's own work). The difference is our
// overhead: the child-process plumbing, and for chunking the container probes and whatever it
// takes to time the chunks.
//   bench_video [runs]      (3 by default; the pairs are interleaved and the medians printed)
//   measure <name> <vantrel> <baseline> <ratio>
// A split that fails, or gives another number of chunks than FFmpeg alone, ends the run with
// exit status 1; no figure of time decides it.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "runtime/runtime.hpp"
#include "runtime/shutdown.hpp"
#include "video/chunking.hpp"
#include "video/remux.hpp"
#include "video/video_settings.hpp"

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

double elapsed_ms(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> times) {
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

struct Pair {
  double ours = 0;
  double floor = 0;
};

// `runs` rounds of ours then the floor, so that a change of load touches both alike.
template <typename Ours, typename Floor>
Pair interleaved(int runs, Ours&& ours, Floor&& floor) {
  std::vector<double> a, b;
  for (int i = 0; i < runs; ++i) {
    auto start = Clock::now();
    ours();
    a.push_back(elapsed_ms(start));
    start = Clock::now();
    floor();
    b.push_back(elapsed_ms(start));
  }
  return {median(a), median(b)};
}

void report(const std::string& what, const std::string& measure, Pair pair) {
  std::printf("%-34s ours %9.1f ms   ffmpeg alone %9.1f ms   overhead %+.1f ms\n", what.c_str(), pair.ours, pair.floor,
              pair.ours - pair.floor);
  std::printf("measure %s %.1f %.1f %.2f\n", measure.c_str(), pair.ours, pair.floor, pair.ours / pair.floor);
  std::fflush(stdout);
}

std::size_t count_chunks(const fs::path& dir) {
  std::size_t n = 0;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec))
    if (video::is_chunk_file_name(entry.path().filename().string(), "webm")) ++n;
  return n;
}

struct Recording {
  std::string name;  // "10s", "60s", "5min", "20min"
  int seconds = 0;
  fs::path path;
};

// 60 s of a 1280x720, 30 fps VP8 + Opus recording (a key frame every 2 s), as a screen recording
// of the web view gives; the longer ones are that minute joined end to end by stream copy, the
// 10 s one its first ten seconds.
bool make_recordings(const fs::path& dir, std::vector<Recording>& out) {
  const fs::path minute = dir / "minute.webm";
  if (spawn_wait({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=1280x720:rate=30", "-f", "lavfi",
                  "-i", "sine=frequency=440:sample_rate=48000", "-t", "60", "-c:v", "libvpx", "-deadline", "realtime",
                  "-cpu-used", "8", "-b:v", "2M", "-g", "60", "-c:a", "libopus", "-shortest",
                  "file:" + minute.string()}) != 0)
    return false;
  for (const auto& [name, seconds] : {std::pair<const char*, int>{"10s", 10}, {"60s", 60}, {"5min", 300}, {"20min", 1200}}) {
    Recording rec{name, seconds, dir / (std::string("recording_") + name + ".webm")};
    if (seconds == 60) {
      fs::copy_file(minute, rec.path);
    } else if (seconds < 60) {
      if (spawn_wait({"ffmpeg", "-v", "error", "-y", "-i", "file:" + minute.string(), "-t", std::to_string(seconds), "-c",
                      "copy", "file:" + rec.path.string()}) != 0)
        return false;
    } else {
      const fs::path list = dir / (std::string("concat_") + name + ".txt");
      {
        std::ofstream text(list);
        for (int i = 0; i < seconds / 60; ++i) text << "file '" << minute.string() << "'\n";
      }
      if (spawn_wait({"ffmpeg", "-v", "error", "-y", "-f", "concat", "-safe", "0", "-i", "file:" + list.string(), "-c",
                      "copy", "file:" + rec.path.string()}) != 0)
        return false;
    }
    out.push_back(std::move(rec));
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  std::string tmpl = (fs::temp_directory_path() / "vantrel-video-bench-XXXXXX").string();
  const fs::path dir = ::mkdtemp(tmpl.data());
  std::printf("making recordings of 10 s, 60 s, 5 min and 20 min (1280x720, 30 fps, VP8 + Opus) ...\n");
  std::vector<Recording> recordings;
  if (!make_recordings(dir, recordings)) {
    std::fprintf(stderr, "FFmpeg could not make the recordings\n");
    fs::remove_all(dir);
    return 1;
  }
  std::printf("%d runs each, interleaved with FFmpeg alone, medians\n", runs);
  bool sound = true;

  const fs::path source = recordings[1].path;
  const fs::path work = dir / "work.webm";
  const Pair remux = interleaved(
      runs,
      [&] {
        fs::copy_file(source, work, fs::copy_options::overwrite_existing);
        auto done = runtime::block_on(video::remux_video_in_place(work.string()));
        if (!done) {
          std::fprintf(stderr, "remux failed: %s\n", done.error().display().c_str());
          sound = false;
        }
      },
      [&] {
        fs::copy_file(source, work, fs::copy_options::overwrite_existing);
        spawn_wait({"ffmpeg", "-y", "-i", "file:" + work.string(), "-c", "copy", "-fflags", "+genpts",
                    "file:" + (dir / "work_remuxed_temp.webm").string()});
        fs::rename(dir / "work_remuxed_temp.webm", work);
      });
  report("remux 60 s (incl. file copy)", "video_remux_60s_ms", remux);

  // The shortest and the longest length the program chooses by default (15 s and 120 s), 60 s
  // between them, and 10 s below them (a lower minimum in the environment).
  const std::uint32_t lengths[] = {10, video::kDefaultMinChunkSecs, 60, video::kDefaultMaxChunkSecs};
  const fs::path chunks = dir / "chunks";
  for (const Recording& rec : recordings) {
    std::printf("-- %s: %.1f MB\n", rec.name.c_str(), static_cast<double>(fs::file_size(rec.path)) / 1e6);
    for (const std::uint32_t length : lengths) {
      std::size_t ours_count = 0, floor_count = 0;
      const Pair split = interleaved(
          runs,
          [&] {
            fs::remove_all(chunks);
            auto done = runtime::block_on(video::split_video_into_chunks(rec.path.string(), chunks, length, std::nullopt));
            if (!done) {
              std::fprintf(stderr, "split failed: %s\n", done.error().display().c_str());
              sound = false;
            } else {
              ours_count = done->size();
            }
          },
          [&] {
            fs::remove_all(chunks);
            fs::create_directories(chunks);
            spawn_wait({"ffmpeg", "-y", "-i", "file:" + rec.path.string(), "-c", "copy", "-map", "0", "-f", "segment",
                        "-segment_format", "webm", "-segment_time", std::to_string(length), "-reset_timestamps", "1",
                        "file:" + (chunks / "chunk_%05d.webm").string()});
            floor_count = count_chunks(chunks);
          });
      report("chunk " + rec.name + " into " + std::to_string(length) + " s pieces",
             "video_chunk_" + rec.name + "_" + std::to_string(length) + "s_ms", split);
      std::printf("  %zu chunks\n", ours_count);
      if (ours_count != floor_count) {
        std::fprintf(stderr, "ours gave %zu chunks, FFmpeg alone %zu\n", ours_count, floor_count);
        sound = false;
      }
    }
  }

  fs::remove_all(dir);
  // A runtime thread still busy at the bound is a fault of the code measured: no static
  // destructor may run beside it.
  if (!runtime::shutdown(runtime::kShutdownBound)) {
    std::fprintf(stderr, "a runtime thread was still busy at the shutdown's bound\n");
    std::fflush(nullptr);
    std::_Exit(1);
  }
  return sound ? 0 : 1;
}
