// Two runs of the program on one data folder (the instance lock could not keep them apart): the
// start of the second sweeps the recording folder while the first records. The real FFmpeg records
// a lavfi tone; the recording in progress stays and is whole when its run collects it, and only a
// recording whose run has let it go is swept.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <thread>

#include "dictation/microphone.hpp"
#include "fake_tools.hpp"
#include "runtime/runtime.hpp"

namespace vantrel::dictation_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const dictation::MicrophoneCaptureCandidate kTone{"lavfi", "lavfi", "sine=frequency=440:sample_rate=16000,arealtime"};

std::uint32_t u32_at(const std::string& b, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(b[at + static_cast<std::size_t>(i)]);
  return v;
}

// The start of another run on the same data folder: its first preparation of the recording folder.
void another_run_starts() {
  dictation::reset_recording_folders_for_tests();
  auto made = dictation::prepare_recording_folder();
  ASSERT_TRUE(made) << made.error();
}

struct TwoRuns : ::testing::Test {
  void SetUp() override {
    dictation::reset_recording_folders_for_tests();
    auto made = dictation::prepare_recording_folder();
    ASSERT_TRUE(made) << made.error();
  }
  void TearDown() override { dictation::reset_recording_folders_for_tests(); }

  std::expected<dictation::Recorder, std::string> record(const fs::path& out) {
    return runtime::block_on(dictation::spawn_microphone_recording(out, {kTone}));
  }

  ScopedEnv real_ffmpeg{"VANTREL_FFMPEG_PATH", std::nullopt};
  HostFolders folders;
};

TEST_F(TwoRuns, TheSecondStartLeavesTheFirstRunsRecordingWhole) {
  const fs::path out = dictation::new_recording_path();
  auto recorder = record(out);
  ASSERT_TRUE(recorder) << recorder.error();
  ASSERT_NO_FATAL_FAILURE(another_run_starts());
  EXPECT_TRUE(fs::exists(out)) << "the second run's start removed the recording in progress";
  std::this_thread::sleep_for(500ms);  // some more of the tone (its length is not what is checked)
  ASSERT_TRUE(runtime::block_on(dictation::stop_ffmpeg_recording(*recorder)));
  auto status = recorder->process.try_wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success()) << status->to_string();
  auto bytes = runtime::block_on(dictation::collect_recording(out));
  ASSERT_TRUE(bytes) << bytes.error().text;
  // Whole: FFmpeg's own header, its sizes those of the file it finished.
  ASSERT_GT(bytes->size(), 44u);
  EXPECT_EQ(bytes->substr(0, 4), "RIFF");
  EXPECT_EQ(u32_at(*bytes, 4), bytes->size() - 8);
  const auto data = bytes->find("data");
  ASSERT_NE(data, std::string::npos);
  EXPECT_EQ(u32_at(*bytes, data + 4), bytes->size() - data - 8);
  EXPECT_GT(bytes->size() - data - 8, 0u);
}

TEST_F(TwoRuns, ARecordingIsSweptOnceItsRunHasLetItGo) {
  const fs::path out = dictation::new_recording_path();
  {
    auto recorder = record(out);
    ASSERT_TRUE(recorder) << recorder.error();
    ASSERT_TRUE(runtime::block_on(dictation::stop_ffmpeg_recording(*recorder)));
    // The run ends here without collecting it (the program's end while it recorded).
  }
  ASSERT_TRUE(fs::exists(out));
  ASSERT_NO_FATAL_FAILURE(another_run_starts());
  EXPECT_FALSE(fs::exists(out)) << "a recording no run holds stayed";
}

}  // namespace
}  // namespace vantrel::dictation_test
