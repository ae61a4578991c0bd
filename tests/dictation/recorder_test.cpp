// The microphone recorder: the candidate scenarios (with a fake FFmpeg and with the real one on
// a lavfi tone), the stop sequence, the collection of the file, and the registry of recording
// children.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "app_setup/child_registry.hpp"
#include "dictation/microphone.hpp"
#include "fake_tools.hpp"
#include "runtime/runtime.hpp"

namespace vantrel::dictation_test {
namespace {

namespace fs = std::filesystem;
using dictation::MicrophoneCaptureCandidate;
using namespace std::chrono_literals;

const MicrophoneCaptureCandidate kTone{"lavfi", "lavfi", "sine=frequency=440:sample_rate=16000,arealtime"};

MicrophoneCaptureCandidate fake(std::string input) { return {"fake", "fake", std::move(input)}; }

struct FakeFfmpeg {
  TempDir tmp;
  ScopedEnv env{"VANTREL_FFMPEG_PATH", write_script(tmp / "ffmpeg", kFakeFfmpeg).string()};
};

std::expected<dictation::Recorder, std::string> start(const fs::path& out,
                                                      std::vector<MicrophoneCaptureCandidate> c) {
  return runtime::block_on(dictation::spawn_microphone_recording(out, std::move(c)));
}

bool registered(int pid) {
  auto pids = app_setup::ChildRegistry::instance().pids();
  return std::find(pids.begin(), pids.end(), pid) != pids.end();
}

TEST(CaptureCandidates, PlatformDefaultsArePulseThenAlsa) {
  std::vector<MicrophoneCaptureCandidate> want{{"pulse", "pulse", "default"}, {"alsa", "alsa", "default"}};
  EXPECT_EQ(dictation::default_capture_candidates(), want);
}

TEST(CaptureCandidates, TheArgumentVectorIsFixed) {
  FakeFfmpeg ffmpeg;
  const fs::path args_file = ffmpeg.tmp / "args";
  ScopedEnv args_env("FAKE_ARGS_FILE", args_file.string());
  const fs::path out = ffmpeg.tmp / "out.wav";
  auto recorder = start(out, {fake("args")});
  ASSERT_TRUE(recorder) << recorder.error();
  EXPECT_TRUE(runtime::block_on(dictation::stop_ffmpeg_recording(*recorder)));
  EXPECT_EQ(read_file(args_file),
            "-hide_banner\n-loglevel\nerror\n-y\n-f\nfake\n-i\nargs\n-ac\n1\n-ar\n16000\n-c:a\n"
            "pcm_s16le\n" +
                out.string() + "\n");
}

TEST(CaptureCandidates, Scenarios) {
  FakeFfmpeg ffmpeg;
  struct Case {
    std::string name;
    std::vector<MicrophoneCaptureCandidate> candidates;
    std::optional<std::string> accepted;  // the input of the recorder
    std::string failure;
    std::chrono::milliseconds at_least;
  } cases[] = {
      {"first dies, second stays up", {fake("exit1"), fake("stay")}, "stay", "", 440ms},
      {"all fail: the last text only",
       {fake("exit0"), fake("exit1")},
       std::nullopt,
       "Failed to start microphone recording with available ffmpeg backends: fake (exit1) exited immediately "
       "with "
       "status exit status: 1: [in#0] Error opening input exit1: No such device",
       440ms},
      {"exit 0 within the probe is a failure",
       {fake("exit0")},
       std::nullopt,
       "Failed to start microphone recording with available ffmpeg backends: fake (exit0) exited immediately "
       "with "
       "status exit status: 0",
       220ms},
      {"no candidates",
       {},
       std::nullopt,
       "Failed to start microphone recording with available ffmpeg backends.",
       0ms},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path out = ffmpeg.tmp / "out.wav";
    auto began = std::chrono::steady_clock::now();
    auto recorder = start(out, c.candidates);
    EXPECT_GE(std::chrono::steady_clock::now() - began, c.at_least);
    if (c.accepted) {
      ASSERT_TRUE(recorder) << recorder.error();
      EXPECT_EQ(recorder->candidate.input, *c.accepted);
      EXPECT_TRUE(registered(recorder->process.pid()));
      EXPECT_TRUE(runtime::block_on(dictation::stop_ffmpeg_recording(*recorder)));
      EXPECT_FALSE(registered(recorder->process.pid()));
    } else {
      ASSERT_FALSE(recorder);
      EXPECT_EQ(recorder.error(), c.failure);
    }
  }
  // A program that cannot be started fails its candidate without a wait.
  ScopedEnv missing("VANTREL_FFMPEG_PATH", "/no/such/ffmpeg");
  auto began = std::chrono::steady_clock::now();
  auto none = start(ffmpeg.tmp / "x.wav", {fake("stay")});
  EXPECT_LT(std::chrono::steady_clock::now() - began, 200ms);
  ASSERT_FALSE(none);
  EXPECT_TRUE(
      none.error().starts_with("Failed to start microphone recording with available ffmpeg backends: fake "
                               "(stay) could not be started: "))
      << none.error();
}

TEST(CaptureCandidates, AFileLeftByAFailedCandidateIsDeleted) {
  FakeFfmpeg ffmpeg;
  const fs::path out = ffmpeg.tmp / "out.wav";
  auto recorder = start(out, {fake("mkfile")});
  ASSERT_FALSE(recorder);
  EXPECT_EQ(
      recorder.error(),
      "Failed to start microphone recording with available ffmpeg backends: fake (mkfile) exited immediately "
      "with status exit status: 1: device busy");
  EXPECT_FALSE(fs::exists(out));
}

TEST(StopSequence, ARecorderIgnoringQuitIsKilledWithinTheBound) {
  FakeFfmpeg ffmpeg;
  auto recorder = start(ffmpeg.tmp / "out.wav", {fake("ignoreq")});
  ASSERT_TRUE(recorder) << recorder.error();
  auto began = std::chrono::steady_clock::now();
  EXPECT_TRUE(runtime::block_on(dictation::stop_ffmpeg_recording(*recorder)));
  auto took = std::chrono::steady_clock::now() - began;
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 1700ms);
  EXPECT_TRUE(recorder->process.try_wait());
}

TEST(StopSequence, AChattyRecorderIsNotBlockedByItsErrorOutput) {
  FakeFfmpeg ffmpeg;
  auto recorder = start(ffmpeg.tmp / "out.wav", {fake("chatty")});
  ASSERT_TRUE(recorder) << recorder.error();
  std::this_thread::sleep_for(500ms);  // 2 MB of error output, far beyond a pipe's buffer
  auto began = std::chrono::steady_clock::now();
  EXPECT_TRUE(runtime::block_on(dictation::stop_ffmpeg_recording(*recorder)));
  EXPECT_LT(std::chrono::steady_clock::now() - began, 800ms);  // it read "q": no kill was needed
  auto status = recorder->process.try_wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success());
}

TEST(Collect, ReadsThenDeletesAndReportsAMissingFile) {
  TempDir tmp;
  const fs::path file = tmp / "rec.wav";
  write_script(file, "data");
  auto bytes = runtime::block_on(dictation::collect_recording(file));
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, "#!/bin/bash\ndata");
  EXPECT_FALSE(fs::exists(file));
  auto missing = runtime::block_on(dictation::collect_recording(file));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
}

TEST(RecordingPath, EveryStartGetsANewUuidFile) {
  auto a = dictation::new_recording_path(), b = dictation::new_recording_path();
  EXPECT_NE(a, b);
  EXPECT_EQ(a.parent_path(), fs::temp_directory_path());
  const std::string name = a.filename().string();
  ASSERT_EQ(name.size(), std::string("vantrel-dictation-").size() + 36 + 4);
  EXPECT_TRUE(name.starts_with("vantrel-dictation-"));
  EXPECT_TRUE(name.ends_with(".wav"));
  EXPECT_EQ(name[18 + 14], '4');  // version 4
}

// The WAV header of a 16 kHz mono 16-bit PCM file.
void expect_wav_16k_mono(const std::string& bytes) {
  ASSERT_GE(bytes.size(), 44u);
  EXPECT_EQ(bytes.substr(0, 4), "RIFF");
  EXPECT_EQ(bytes.substr(8, 4), "WAVE");
  auto u16 = [&](std::size_t at) {
    return static_cast<unsigned>(static_cast<unsigned char>(bytes[at])) |
           static_cast<unsigned>(static_cast<unsigned char>(bytes[at + 1])) << 8;
  };
  auto fmt = bytes.find("fmt ");
  ASSERT_NE(fmt, std::string::npos);
  EXPECT_EQ(u16(fmt + 8), 1u);   // PCM
  EXPECT_EQ(u16(fmt + 10), 1u);  // mono
  EXPECT_EQ(u16(fmt + 12) | u16(fmt + 14) << 16, 16000u);
  EXPECT_EQ(u16(fmt + 22), 16u);  // bits per sample
}

TEST(RealFfmpeg, ABadCandidateThenTheToneRecordsAWav) {
  ScopedEnv unset("VANTREL_FFMPEG_PATH", std::nullopt);
  const fs::path out = dictation::new_recording_path();
  auto recorder = start(out, {{"bogus", "no_such_input_format", "default"}, kTone});
  ASSERT_TRUE(recorder) << recorder.error();
  EXPECT_EQ(recorder->candidate, kTone);
  std::this_thread::sleep_for(1000ms);
  auto began = std::chrono::steady_clock::now();
  EXPECT_TRUE(runtime::block_on(dictation::stop_ffmpeg_recording(*recorder)));
  EXPECT_LT(std::chrono::steady_clock::now() - began, 900ms);  // quit on "q"
  auto bytes = runtime::block_on(dictation::collect_recording(out));
  ASSERT_TRUE(bytes) << bytes.error();
  expect_wav_16k_mono(*bytes);
  // About a second and a quarter of samples at 32,000 bytes a second.
  EXPECT_GT(bytes->size(), 30000u);
  EXPECT_LT(bytes->size(), 70000u);
  EXPECT_FALSE(fs::exists(out));
}

TEST(RealFfmpeg, AllCandidatesFailingNameTheLastWithFfmpegsText) {
  ScopedEnv unset("VANTREL_FFMPEG_PATH", std::nullopt);
  const fs::path out = dictation::new_recording_path();
  auto recorder = start(out, {{"first", "no_such_format_a", "x"}, {"second", "lavfi", "no_such_filter_zz"}});
  ASSERT_FALSE(recorder);
  EXPECT_TRUE(
      recorder.error().starts_with("Failed to start microphone recording with available ffmpeg backends: "
                                   "second (no_such_filter_zz) exited immediately with status exit status: "))
      << recorder.error();
  EXPECT_NE(recorder.error().find("no_such_filter_zz"), std::string::npos);
  EXPECT_EQ(recorder.error().find("first"), std::string::npos);
  EXPECT_FALSE(fs::exists(out));
}

}  // namespace
}  // namespace vantrel::dictation_test
