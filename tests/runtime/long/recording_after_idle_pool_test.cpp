// A minute of recording through the real FFmpeg (the dictation's recorder command on a lavfi tone
// played at its own pace), started from a thread of the pool for blocking work that then ends
// idle, as the pool's threads do. The recorder ends with the program, never with that thread: it
// records the whole minute. The one long test of the runtime; it runs as the ctest test
// runtime_long (labels runtime and long).

#include <gtest/gtest.h>

#include <unistd.h>

#include <charconv>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "dictation/microphone.hpp"
#include "headless/headless_app.hpp"
#include "headless/process_guards.hpp"
#include "headless/temp_dir.hpp"
#include "media/ffmpeg_utils.hpp"
#include "runtime/process.hpp"
#include "runtime/runtime.hpp"

namespace vantrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::int64_t kMinuteUs = 60'000'000;

const dictation::MicrophoneCaptureCandidate kTone{"lavfi", "lavfi", "sine=frequency=440:sample_rate=16000,arealtime"};

using test_support::eventually;

// The "out_time_us" of FFmpeg's progress reports, up to `until` microseconds of audio or the end
// of its output; the last one read.
std::int64_t recorded_until(runtime::Process& ffmpeg, std::int64_t until) {
  std::int64_t last = 0;
  while (last < until) {
    std::optional<std::string> line = runtime::block_on(ffmpeg.read_stdout_line());
    if (!line) break;  // FFmpeg has ended
    constexpr std::string_view kKey = "out_time_us=";
    if (!line->starts_with(kKey)) continue;
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(line->data() + kKey.size(), line->data() + line->size(), value);
    if (ec == std::errc()) last = value;
  }
  return last;
}

TEST(LongRecording, AMinuteRecordsAfterTheBlockingThreadThatStartedFfmpegHasEnded) {
  test_support::TempFolder folder("vantrel-long-recording");
  const fs::path output = folder.path() / "minute.wav";

  // A second pool thread stays busy, so the one that starts FFmpeg is the one that ends idle.
  auto release = std::make_shared<std::promise<void>>();
  auto busy = std::make_shared<std::promise<void>>();
  runtime::detail::post_blocking([release, busy] {
    busy->set_value();
    release->get_future().wait();
  });
  busy->get_future().wait();
  // The busy thread is let go however the test ends.
  auto let_go = [release, once = std::make_shared<std::once_flag>()] {
    std::call_once(*once, [&] { release->set_value(); });
  };
  test_support::OnScopeExit let_go_at_end(let_go);

  // 10 s of idle time last 10 ms while the starting thread idles.
  std::optional<test_support::ScopedTimeScale> fast(std::in_place, 0.001);
  pid_t starter = 0;
  auto start = [&output, &starter]() -> Result<runtime::Process> {
    starter = ::gettid();
    return runtime::Process::start(dictation::build_ffmpeg_command_for_candidate(output, kTone));
  };
  Result<runtime::Process> started = runtime::block_on(runtime::blocking(std::move(start)));
  ASSERT_TRUE(started) << started.error().display();
  runtime::Process& ffmpeg = *started;
  const std::string task = "/proc/self/task/" + std::to_string(starter);
  const bool ended = eventually([&] { return !fs::exists(task); }, test_support::kHangGuard);
  fast.reset();
  let_go();
  ASSERT_TRUE(ended) << "the pool thread that started FFmpeg did not end";

  const std::int64_t recorded = recorded_until(ffmpeg, kMinuteUs);
  EXPECT_GE(recorded, kMinuteUs) << "FFmpeg stopped after " << recorded / 1000 << " ms of audio";
  (void)runtime::block_on(ffmpeg.write_stdin("q\n"));
  ffmpeg.close_stdin();
  auto status = runtime::block_on(ffmpeg.wait_for(60s));
  ASSERT_TRUE(status) << "FFmpeg did not quit";
  EXPECT_TRUE(status->success()) << status->to_string();

  auto duration = runtime::block_on(media::probe_duration_ms(output));
  ASSERT_TRUE(duration) << duration.error().display();
  EXPECT_GE(*duration, 60'000);
}

}  // namespace
}  // namespace vantrel
