// The microphone recorder: the candidate scenarios (with a fake FFmpeg and with the real one on
// a lavfi tone), the stop sequence, the collection of the file, and the registry of recording
// children.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "app_state/child_registry.hpp"
#include "dictation/microphone.hpp"
#include "fake_tools.hpp"
#include "headless/headless_app.hpp"
#include "headless/small_disk.hpp"
#include "runtime/runtime.hpp"

namespace vantrel::dictation_test {
namespace {

namespace fs = std::filesystem;
using dictation::MicrophoneCaptureCandidate;
using namespace std::chrono_literals;

// The sine source has no duration, so it runs until it is told to quit, and arealtime paces it at
// real speed as a microphone would be. Without the pacing FFmpeg would write samples as fast as it
// could.
const MicrophoneCaptureCandidate kTone{"lavfi", "lavfi", "sine=frequency=440:sample_rate=16000,arealtime"};

// The input doubles as the scenario name that the fake FFmpeg's script switches on; it also
// appears in brackets in the failure texts.
MicrophoneCaptureCandidate fake(std::string input) { return {"fake", "fake", std::move(input)}; }

// The order of the members matters: env writes its script into tmp, so tmp must be constructed
// first, and it is then destroyed last.
struct FakeFfmpeg {
  test_support::TempFolder tmp;
  ScopedEnv env{"VANTREL_FFMPEG_PATH", write_script(tmp / "ffmpeg", kFakeFfmpeg).string()};
};

// Blocks until a candidate is recording or all have failed, so a test that gets a recorder can
// rely on the output file having been opened.
std::expected<dictation::Recorder, std::string> start(const fs::path& out,
                                                      std::vector<MicrophoneCaptureCandidate> c,
                                                      dictation::RecorderTimings timings = {}) {
  return runtime::block_on(dictation::spawn_microphone_recording(out, std::move(c), timings));
}

// Looks the process up in the list the registry gives at this moment, so it can be asked before
// and after a stop.
bool registered(int pid) {
  auto pids = app_state::ChildRegistry::instance().pids();
  return std::find(pids.begin(), pids.end(), pid) != pids.end();
}

TEST(CaptureCandidates, PlatformDefaultsArePulseThenAlsa) {
  std::vector<MicrophoneCaptureCandidate> want{{"pulse", "pulse", "default"}, {"alsa", "alsa", "default"}};
  EXPECT_EQ(dictation::default_capture_candidates(), want);
}

// The fake writes its arguments before it reports that it records, so the file is complete once
// start returns. "-progress pipe:1" is what brings that report to standard output, and the output
// path must come last, since the script takes its last argument as the file to write.
TEST(CaptureCandidates, TheArgumentVectorIsFixed) {
  FakeFfmpeg ffmpeg;
  const fs::path args_file = ffmpeg.tmp / "args";
  ScopedEnv args_env("FAKE_ARGS_FILE", args_file.string());
  const fs::path out = ffmpeg.tmp / "out.wav";
  auto recorder = start(out, {fake("args")});
  ASSERT_TRUE(recorder) << recorder.error();
  EXPECT_TRUE(runtime::block_on(dictation::stop_ffmpeg_recording(*recorder)));
  EXPECT_EQ(read_file(args_file),
            "-hide_banner\n-loglevel\nerror\n-progress\npipe:1\n-y\n-f\nfake\n-i\nargs\n-ac\n1\n-ar\n"
            "16000\n-c:a\npcm_s16le\n" +
                out.string() + "\n");
}

// A candidate that ends before it records is a failure whatever its status, so even exit 0 moves
// on to the next one. When all fail, the message holds the last candidate's text and nothing of
// the earlier ones.
TEST(CaptureCandidates, Scenarios) {
  FakeFfmpeg ffmpeg;
  struct Case {
    std::string name;
    std::vector<MicrophoneCaptureCandidate> candidates;
    std::optional<std::string> accepted;  // the input of the recorder
    std::string failure;
  } cases[] = {
      {"first dies, second stays up", {fake("exit1"), fake("stay")}, "stay", ""},
      {"all fail: the last text only",
       {fake("exit0"), fake("exit1")},
       std::nullopt,
       "Failed to start microphone recording with available ffmpeg backends: fake (exit1) exited immediately "
       "with "
       "status exit status: 1: [in#0] Error opening input exit1: No such device"},
      {"exit 0 before recording is a failure",
       {fake("exit0")},
       std::nullopt,
       "Failed to start microphone recording with available ffmpeg backends: fake (exit0) exited immediately "
       "with "
       "status exit status: 0"},
      {"no candidates", {}, std::nullopt, "Failed to start microphone recording with available ffmpeg backends."},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path out = ffmpeg.tmp / "out.wav";
    auto recorder = start(out, c.candidates);
    if (c.accepted) {
      ASSERT_TRUE(recorder) << recorder.error();
      EXPECT_EQ(recorder->candidate.input, *c.accepted);
      // A recorder's child is in the registry from the accepted start until its stop, and the stop
      // takes it out again.
      EXPECT_TRUE(registered(recorder->process.pid()));
      EXPECT_TRUE(runtime::block_on(dictation::stop_ffmpeg_recording(*recorder)));
      EXPECT_FALSE(registered(recorder->process.pid()));
    } else {
      ASSERT_FALSE(recorder);
      EXPECT_EQ(recorder.error(), c.failure);
    }
  }
  // A program that cannot be started fails its candidate.
  ScopedEnv missing("VANTREL_FFMPEG_PATH", "/no/such/ffmpeg");
  // The variable now overrides the one held by FakeFfmpeg. A program that cannot be started is
  // reported like any other candidate's failure, with a wording of its own.
  auto none = start(ffmpeg.tmp / "x.wav", {fake("stay")});
  ASSERT_FALSE(none);
  EXPECT_TRUE(
      none.error().starts_with("Failed to start microphone recording with available ffmpeg backends: fake "
                               "(stay) could not be started: "))
      << none.error();
}

// This scenario writes a few bytes to the output before exiting 1, so a file exists although
// nothing was recorded. Left in place, it could be taken for a recording.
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

// A candidate counts once its FFmpeg reports that it records, however long that takes on a busy
// machine; one that fails late is no recorder, and one that never reports is given up at the
// bound.
TEST(CaptureCandidates, StartTableOfSlowFfmpegs) {
  FakeFfmpeg ffmpeg;
  // The fake appends its input here on each run, so the file shows which candidates were tried and
  // in what order.
  const fs::path runs = ffmpeg.tmp / "runs";
  ScopedEnv runs_env("FAKE_RUNS_FILE", runs.string());
  struct Case {
    std::string name;
    std::vector<MicrophoneCaptureCandidate> candidates;
    // Empty timings mean the defaults, which have to outlast the 1.5 s of slowopen. The cases with
    // neveropen set a bound of 2 s instead, so that they do not wait out the default one.
    dictation::RecorderTimings timings;
    std::optional<std::string> accepted;
    std::string failure;  // the start of the failure text
    std::string tried;    // the inputs run, one a line
  } cases[] = {
      {"fails after 700 ms: the next candidate is tried", {fake("slowfail"), fake("stay")}, {}, "stay", "",
       "slowfail\nstay\n"},
      {"opens after 1.5 s: it records", {fake("slowopen"), fake("stay")}, {}, "slowopen", "", "slowopen\n"},
      {"never opens: the bound's error",
       {fake("neveropen")},
       {.open_wait = 2000ms},
       std::nullopt,
       "Failed to start microphone recording with available ffmpeg backends: fake (neveropen) did not begin "
       "recording within 2000 ms",
       "neveropen\n"},
      {"fails late, the last one too: its text",
       {fake("neveropen"), fake("slowfail")},
       {.open_wait = 2000ms},
       std::nullopt,
       "Failed to start microphone recording with available ffmpeg backends: fake (slowfail) exited "
       "immediately with status exit status: 1: [pulse] Connection refused",
       "neveropen\nslowfail\n"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The script appends to this file, so the lines of the previous case would otherwise be
    // counted in this one.
    fs::remove(runs);
    const fs::path out = ffmpeg.tmp / "out.wav";
    auto recorder = start(out, c.candidates, c.timings);
    // For slowopen the log holds one line: the second candidate must not be started while the
    // first is still on its way to opening.
    EXPECT_EQ(read_file(runs), c.tried);
    if (c.accepted) {
      ASSERT_TRUE(recorder) << recorder.error();
      EXPECT_EQ(recorder->candidate.input, *c.accepted);
      // An empty result means the child is still running.
      EXPECT_FALSE(recorder->process.try_wait());
      // Accepted only once it records: its file has its header.
      EXPECT_TRUE(fs::exists(out) && fs::file_size(out) >= 44u);
      EXPECT_TRUE(runtime::block_on(dictation::stop_ffmpeg_recording(*recorder)));
    } else {
      ASSERT_FALSE(recorder);
      EXPECT_TRUE(recorder.error().starts_with(c.failure)) << recorder.error();
      // A candidate given up at the bound was still sleeping, so an empty registry shows that its
      // child was dropped from it too and not just those that exited by themselves.
      EXPECT_TRUE(app_state::ChildRegistry::instance().pids().empty());
    }
  }
}

// The stop waits for FFmpeg to finish its file; one that must be killed still leaves what it wrote,
// with the header's sizes set from the file's length.
TEST(StopSequence, StopTableKeepsTheWrittenAudio) {
  FakeFfmpeg ffmpeg;
  struct Case {
    std::string name;
    std::string input;
    // The default wait must be longer than the 2.5 s slowquit needs to finish its file. The one
    // that never reads "q" gets 1 s, so the test reaches the kill soon.
    dictation::RecorderTimings timings;
  } cases[] = {
      {"quits slowly (2.5 s): waited for", "slowquit", {}},
      {"ignores the quit: killed, the written audio kept", "ignoreq", {.quit_wait = 1000ms}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path out = ffmpeg.tmp / "out.wav";
    auto recorder = start(out, {fake(c.input)}, c.timings);
    ASSERT_TRUE(recorder) << recorder.error();
    auto end = runtime::block_on(dictation::stop_ffmpeg_recording(*recorder, c.timings));
    ASSERT_TRUE(end) << end.error();
    EXPECT_EQ(end->killed, c.input == "ignoreq");
    // A status is there in both cases: the stop returns after the child has ended, so the file is
    // no longer being written when it is collected.
    EXPECT_TRUE(recorder->process.try_wait());
    auto bytes = runtime::block_on(dictation::collect_recording(out));
    ASSERT_TRUE(bytes) << bytes.error().text;
    // This comes before the repair on purpose: a killed recorder's unset sizes are expected and do
    // not count as a failed write.
    EXPECT_EQ(dictation::recording_write_failure(*end, *bytes), std::nullopt);
    if (end->killed) dictation::repair_wav_sizes(*bytes);  // as the dictation does with a killed one's file
    // 44 bytes of header and 32000 of samples, which is 1 s at 16000 samples of 2 bytes. The RIFF
    // size leaves out the first 8 bytes of the file, so it is 32044 - 8 = 32036.
    ASSERT_EQ(bytes->size(), 32044u);
    // WAV numbers are little-endian, so the loop starts at the highest byte. The cast to unsigned
    // char keeps bytes of 0x80 and above from being sign-extended into the result.
    auto u32 = [&](std::size_t at) {
      std::uint32_t v = 0;
      for (int i = 3; i >= 0; --i)
        v = v << 8 | static_cast<unsigned char>((*bytes)[at + static_cast<std::size_t>(i)]);
      return v;
    };
    EXPECT_EQ(u32(4), 32036u);   // RIFF size
    EXPECT_EQ(u32(40), 32000u);  // data size
    EXPECT_FALSE(fs::exists(out));
  }
}

// A 16 kHz mono WAV whose header claims the given RIFF and data sizes, over `samples_bytes` of samples.
std::string wav(std::uint32_t riff, std::uint32_t data, std::size_t samples_bytes) {
  // The dots hold the place of the RIFF size, which put overwrites at offset 4.
  std::string b = "RIFF....WAVEfmt ";
  auto put = [&](std::uint32_t v, std::size_t at) {
    for (std::size_t i = 0; i < 4; ++i) b[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  put(riff, 4);
  // The length is given because the literal contains zero bytes, at the first of which a plain C
  // string would end. 16 bytes before it and these 20 put "data" at offset 36 and its size at 40.
  b += std::string("\x10\0\0\0\x01\0\x01\0\x80\x3e\0\0\0\x7d\0\0\x02\0\x10\0", 20);
  b += "data....";
  // Must follow the append above: put writes in place and needs the four bytes at offset 40 to
  // exist.
  put(data, 40);
  b += std::string(samples_bytes, '\x11');
  return b;
}

// With 1000 bytes of samples the file has 1044, so the sizes become 1036 and 1000. With 1001 the
// RIFF size counts the odd byte (1037) but the data size is cut to whole 2-byte frames (1000). A
// data size that fits within the file is kept even when it is smaller, and input that is no WAV or
// is too short comes back unchanged.
TEST(Collect, WavSizesAreRepairedFromTheLength) {
  struct Case {
    std::string name, in, want;
  } cases[] = {
      {"sizes unset", wav(0, 0, 1000), wav(1036, 1000, 1000)},
      {"sizes beyond the file", wav(0xFFFFFFFF, 0xFFFFFFFF, 1000), wav(1036, 1000, 1000)},
      {"half a sample frame at the end", wav(0, 0, 1001), wav(1037, 1000, 1001)},
      {"right sizes stay", wav(1036, 1000, 1000), wav(1036, 1000, 1000)},
      {"smaller data size stays", wav(1036, 500, 1000), wav(1036, 500, 1000)},
      {"not a WAV", "RIFX and more bytes than a header", "RIFX and more bytes than a header"},
      {"too short", "RIFF", "RIFF"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bytes = c.in;
    dictation::repair_wav_sizes(bytes);
    EXPECT_EQ(bytes, c.want);
  }
}

// If nobody read the recorder's standard error while it runs, the script would block once the pipe
// was full and would never create the file waited for below.
TEST(StopSequence, AChattyRecorderIsNotBlockedByItsErrorOutput) {
  FakeFfmpeg ffmpeg;
  const fs::path said = ffmpeg.tmp / "said";
  ScopedEnv said_env("FAKE_SAID_FILE", said.string());
  auto recorder = start(ffmpeg.tmp / "out.wav", {fake("chatty")});
  ASSERT_TRUE(recorder) << recorder.error();
  // 2 MB of error output, far beyond a pipe's buffer, all read before the stop.
  ASSERT_TRUE(test_support::eventually([&] { return fs::exists(said); }, test_support::kHangGuard));
  EXPECT_TRUE(runtime::block_on(dictation::stop_ffmpeg_recording(*recorder)));
  auto status = recorder->process.try_wait();  // it read "q": it exited, not killed
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success());
}

TEST(Collect, ReadsThenDeletesAndReportsAMissingFile) {
  test_support::TempFolder tmp;
  const fs::path file = tmp / "rec.wav";
  // write_script serves here just to make a file with known content, which is why the bytes
  // expected begin with the "#!" line.
  write_script(file, "data");
  auto bytes = runtime::block_on(dictation::collect_recording(file));
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, "#!/bin/bash\ndata");
  EXPECT_FALSE(fs::exists(file));
  // The first call deleted the file, so the second finds none. The missing flag lets a caller
  // recognise this case without comparing the text.
  auto missing = runtime::block_on(dictation::collect_recording(file));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "No such file or directory (os error 2)");
  EXPECT_TRUE(missing.error().missing);
}

// A test of its own folders: the recording folder beneath its data folder, made ready.
struct OwnRecordingFolder {
  // The member folders is constructed before this body runs, so the environment already points at
  // the test's own folders when the recording folder is prepared. The reset comes first so that
  // nothing remembered from an earlier test is used. EXPECT is used because ASSERT returns from
  // the function, which a constructor does not allow.
  OwnRecordingFolder() {
    dictation::reset_recording_folders_for_tests();
    auto made = dictation::prepare_recording_folder();
    EXPECT_TRUE(made) << made.error();
  }
  // Runs before the member folders is destroyed, so the reset happens while the test's environment
  // is still in place.
  ~OwnRecordingFolder() { dictation::reset_recording_folders_for_tests(); }
  HostFolders folders;
};

TEST(RecordingPath, EveryStartGetsANewUuidFileInTheRecordingFolder) {
  OwnRecordingFolder own;
  auto a = dictation::new_recording_path(), b = dictation::new_recording_path();
  EXPECT_NE(a, b);
  EXPECT_EQ(a.parent_path(), own.folders.recording_folder());
  const std::string name = a.filename().string();
  // 18 characters of prefix, 36 of UUID text and 4 of ".wav".
  ASSERT_EQ(name.size(), std::string("vantrel-dictation-").size() + 36 + 4);
  EXPECT_TRUE(name.starts_with("vantrel-dictation-"));
  EXPECT_TRUE(name.ends_with(".wav"));
  // In the text form of a UUID, 8 digits, a hyphen, 4 digits and a hyphen come before the version
  // digit, which puts it at index 14.
  EXPECT_EQ(name[18 + 14], '4');  // version 4
}

// The WAV header of a 16 kHz mono 16-bit PCM file.
void expect_wav_16k_mono(const std::string& bytes) {
  // A failed ASSERT leaves this helper alone, not the test that called it, but it does prevent the
  // reads below from running past the end.
  ASSERT_GE(bytes.size(), 44u);
  EXPECT_EQ(bytes.substr(0, 4), "RIFF");
  EXPECT_EQ(bytes.substr(8, 4), "WAVE");
  auto u16 = [&](std::size_t at) {
    return static_cast<unsigned>(static_cast<unsigned char>(bytes[at])) |
           static_cast<unsigned>(static_cast<unsigned char>(bytes[at + 1])) << 8;
  };
  // The chunk is searched for, as RIFF allows other chunks before it. Its fields begin 8 bytes
  // further on, after the name and the size.
  auto fmt = bytes.find("fmt ");
  ASSERT_NE(fmt, std::string::npos);
  EXPECT_EQ(u16(fmt + 8), 1u);   // PCM
  EXPECT_EQ(u16(fmt + 10), 1u);  // mono
  // The sample rate has 32 bits, so it is put together from two 16-bit halves, the low one first.
  EXPECT_EQ(u16(fmt + 12) | u16(fmt + 14) << 16, 16000u);
  EXPECT_EQ(u16(fmt + 22), 16u);  // bits per sample
}

TEST(RealFfmpeg, ABadCandidateThenTheToneRecordsAWav) {
  ScopedEnv unset("VANTREL_FFMPEG_PATH", std::nullopt);
  OwnRecordingFolder own;
  const fs::path out = dictation::new_recording_path();
  // FFmpeg rejects the first candidate because it knows no such input format, which makes the
  // start go on to the tone.
  auto recorder = start(out, {{"bogus", "no_such_input_format", "default"}, kTone});
  ASSERT_TRUE(recorder) << recorder.error();
  EXPECT_EQ(recorder->candidate, kTone);
  // Until the file holds about a second of samples, however long FFmpeg takes to write them.
  ASSERT_TRUE(test_support::eventually(
      [&] {
        std::error_code ec;
        // On an error file_size returns the largest possible value, which would pass the
        // comparison, so the error code has to be checked as well.
        return fs::file_size(out, ec) > 30000u && !ec;
      },
      test_support::kHangGuard));
  EXPECT_TRUE(runtime::block_on(dictation::stop_ffmpeg_recording(*recorder)));
  auto status = recorder->process.try_wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success()) << status->to_string();  // quit on "q", not killed
  auto bytes = runtime::block_on(dictation::collect_recording(out));
  ASSERT_TRUE(bytes) << bytes.error().text;
  expect_wav_16k_mono(*bytes);
  // About a second of samples at 32,000 bytes a second, the header's sizes set by FFmpeg itself.
  EXPECT_GT(bytes->size(), 30000u);
  EXPECT_TRUE(dictation::wav_sizes_match_length(*bytes));
  EXPECT_FALSE(fs::exists(out));
}

// Whether a recorder wrote its file whole, from how it ended and what it left.
TEST(WriteFailure, TableOfRecorderEnds) {
  // An exit status holds either an exit code or a signal number: the killed one has no code and
  // signal 9.
  const runtime::ExitStatus ok{0, std::nullopt}, failed{1, std::nullopt}, killed{std::nullopt, 9};
  // 2036 is the 2000 bytes of samples plus the 36 header bytes that the RIFF size counts.
  const std::string whole = wav(2036, 2000, 2000);
  // The error text is judged before the rest: a full disk or an unwritten trailer is a failure
  // even with exit 0, a kill or a file whose sizes are right. Sizes are compared with the length
  // after a clean quit, not after a kill. Odd data of 2001 bytes takes a pad byte, so 2002 bytes
  // follow the header and the RIFF size is 2038. The file named in the size messages has 44 + 2000
  // = 2044 bytes.
  struct Case {
    std::string name;
    dictation::RecorderEnd end;
    std::string file;
    std::optional<std::string> failure;  // none: whole
  } cases[] = {
      {"quit cleanly, sizes right", {ok, false, ""}, whole, std::nullopt},
      {"quit cleanly, odd data with its pad byte", {ok, false, ""}, wav(2038, 2001, 2002), std::nullopt},
      {"a file that is not a WAV file", {ok, false, ""}, std::string(4096, '\0'), std::nullopt},
      {"the header alone", {ok, false, ""}, wav(0, 0, 0), std::nullopt},
      {"killed: sizes unset, repaired later", {killed, true, ""}, wav(0, 0, 2000), std::nullopt},
      {"the disk is full (FFmpeg exits 0)",
       {ok, false, "Error writing trailer of /r/x.wav: No space left on device Error closing file /r/x.wav: No space left on device"},
       wav(192070, 192000, 98226),
       std::string(dictation::kDiskFullMessage)},
      {"the disk is full, killed", {killed, true, "av_interleaved_write_frame(): No space left on device"}, whole,
       std::string(dictation::kDiskFullMessage)},
      {"the trailer not written", {ok, false, "Error writing trailer of /r/x.wav: Input/output error"}, whole,
       "Dictation failed: the recording could not be written: Error writing trailer of /r/x.wav: Input/output "
       "error"},
      {"a failure status of its own", {failed, false, "[pulse] device lost"}, whole,
       "Dictation failed: the recorder ended with exit status: 1: [pulse] device lost"},
      {"sizes larger than the file after a clean quit", {ok, false, ""}, wav(192070, 192000, 2000),
       "Dictation failed: the recording was not written whole (its header does not match the file's 2044 "
       "bytes)"},
      {"sizes unset after a clean quit", {ok, false, ""}, wav(0, 0, 2000),
       "Dictation failed: the recording was not written whole (its header does not match the file's 2044 "
       "bytes)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(dictation::recording_write_failure(c.end, c.file), c.failure);
  }
}

// The real FFmpeg records into a recording folder on a 96 KB file system until it is full: the
// recording is known to be cut, with the disk named as the cause.
TEST(RealFfmpeg, ARecordingOnAFullDiskIsKnownToBeCut) {
  ScopedEnv unset("VANTREL_FFMPEG_PATH", std::nullopt);
  OwnRecordingFolder own;
  // The folder must already exist for the disk to be placed on it, so this comes after own; being
  // declared later, it is also destroyed before the folders are removed.
  test_support::SmallDisk disk(own.folders.recording_folder(), "96k");
  // Not every machine lets a test mount a file system; there the test is skipped with the reason
  // instead of failing.
  if (!disk.mounted()) GTEST_SKIP() << disk.why_not();
  const fs::path out = dictation::new_recording_path();
  auto recorder = start(out, {kTone});
  ASSERT_TRUE(recorder) << recorder.error();
  // At 32,000 bytes a second the 96 KB are used up after about 3 s.
  ASSERT_TRUE(test_support::eventually([&] { return disk.free_bytes() == 0; }, test_support::kHangGuard));
  auto end = runtime::block_on(dictation::stop_ffmpeg_recording(*recorder));
  ASSERT_TRUE(end) << end.error();
  // FFmpeg still reads "q" on a full disk and ends by itself, so the cut has to be recognised from
  // its error output, not from a kill.
  EXPECT_FALSE(end->killed);
  auto bytes = runtime::block_on(dictation::collect_recording(out));
  ASSERT_TRUE(bytes) << bytes.error().text;
  EXPECT_EQ(dictation::recording_write_failure(*end, *bytes), std::string(dictation::kDiskFullMessage))
      << end->error_output;
  EXPECT_FALSE(fs::exists(out));
}

TEST(RealFfmpeg, AllCandidatesFailingNameTheLastWithFfmpegsText) {
  ScopedEnv unset("VANTREL_FFMPEG_PATH", std::nullopt);
  OwnRecordingFolder own;
  const fs::path out = dictation::new_recording_path();
  // The two fail at different points: the first names an unknown format, the second a known format
  // with a filter that does not exist.
  auto recorder = start(out, {{"first", "no_such_format_a", "x"}, {"second", "lavfi", "no_such_filter_zz"}});
  ASSERT_FALSE(recorder);
  // The comparison stops before the status number and the text after it, as both come from the
  // installed FFmpeg.
  EXPECT_TRUE(
      recorder.error().starts_with("Failed to start microphone recording with available ffmpeg backends: "
                                   "second (no_such_filter_zz) exited immediately with status exit status: "))
      << recorder.error();
  EXPECT_NE(recorder.error().find("no_such_filter_zz"), std::string::npos);
  // The first candidate's label must not appear, since a failed start reports the last one alone.
  EXPECT_EQ(recorder.error().find("first"), std::string::npos);
  EXPECT_FALSE(fs::exists(out));
}

}  // namespace
}  // namespace vantrel::dictation_test
