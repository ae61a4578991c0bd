// Remuxing recordings in place with real FFmpeg.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>

#include "video/remux.hpp"
#include "video_test_support.hpp"

namespace vantrel::video::testing {
namespace {

TEST(VideoRemux, TemporaryNameBesideTheInput) {
  const std::pair<std::string, std::string> cases[] = {
      {"/r/clip.webm", "/r/clip_remuxed_temp.webm"},
      {"clip", "clip_remuxed_temp.webm"},
      {"/r/archive.tar.mp4", "/r/archive.tar_remuxed_temp.mp4"},
      {"/r/clip", "/r/clip_remuxed_temp.webm"},
      {"rec.MOV", "rec_remuxed_temp.MOV"},
  };
  for (const auto& [input, want] : cases) {
    auto temp = remux_temp_path(input);
    ASSERT_TRUE(temp.has_value()) << input;
    EXPECT_EQ(temp->string(), want);
  }
  EXPECT_EQ(remux_temp_path("/r/\xff.webm").error().display(), "Processing error: Invalid video path");
  EXPECT_EQ(remux_temp_path("").error().message(), "Cannot determine parent directory");
  EXPECT_EQ(remux_temp_path("/").error().message(), "Cannot determine parent directory");
}

class Remux : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(Recordings::get().ok) << "FFmpeg could not make the recordings"; }
  test_support::TempFolder dir;
};

TEST_F(Remux, ReplacesTheRecordingUnderItsNameAndOverwritesALeftover) {
  const fs::path clip = dir.path() / "clip.webm";
  fs::copy_file(Recordings::get().webm, clip);
  write_file(dir.path() / "clip_remuxed_temp.webm", "left over from an earlier run");
  auto done = run(remux_video_command(clip.string()));
  ASSERT_TRUE(done.has_value()) << done.error();
  EXPECT_FALSE(fs::exists(dir.path() / "clip_remuxed_temp.webm"));
  EXPECT_NEAR(probed_ms(clip), 10'000, 100);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST_F(Remux, PathsThatLookLikeProtocolsAreReadAsFiles) {
  const fs::path cwd = fs::current_path();
  fs::current_path(dir.path());
  fs::copy_file(Recordings::get().webm, dir.path() / "http:clip.webm");
  auto done = run(remux_video_command("http:clip.webm"));
  fs::current_path(cwd);
  ASSERT_TRUE(done.has_value()) << done.error();
  EXPECT_NEAR(probed_ms(dir.path() / "http:clip.webm"), 10'000, 100);
}

TEST_F(Remux, MissingFileNeverStartsFfmpeg) {
  const fs::path marker = dir.path() / "ffmpeg-ran";
  ScopedEnv ffmpeg("VANTREL_FFMPEG_PATH", write_script(dir.path() / "ffmpeg", "touch '" + marker.string() + "'\n").string());
  const std::string missing = (dir.path() / "nothing.webm").string();
  auto done = run(remux_video_command(missing));
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error(), "Video file does not exist: " + missing);
  EXPECT_FALSE(fs::exists(marker));
}

TEST_F(Remux, FailuresLeaveTheOriginalAsItWasAndNoTemporaryFile) {
  // A file FFmpeg cannot read.
  const fs::path junk = dir.path() / "junk.webm";
  write_file(junk, "this is not a video");
  auto done = run(remux_video_command(junk.string()));
  ASSERT_FALSE(done.has_value());
  EXPECT_TRUE(done.error().starts_with("Failed to remux video: Processing error: ")) << done.error();
  EXPECT_EQ(read_file(junk), "this is not a video");
  EXPECT_FALSE(fs::exists(dir.path() / "junk_remuxed_temp.webm"));

  // H.264 in a file without extension: the temporary name gets ".webm" and the WebM muxer refuses it.
  const fs::path bare = dir.path() / "clip";
  fs::copy_file(Recordings::get().mp4, bare);
  const std::string before = read_file(bare);
  done = run(remux_video_command(bare.string()));
  ASSERT_FALSE(done.has_value());
  EXPECT_TRUE(done.error().starts_with("Failed to remux video: Processing error: FFmpeg remuxing failed: ")) << done.error();
  EXPECT_EQ(read_file(bare), before);
  EXPECT_FALSE(fs::exists(dir.path() / "clip_remuxed_temp.webm"));

  // FFmpeg cannot be started.
  ScopedEnv ffmpeg("VANTREL_FFMPEG_PATH", (dir.path() / "no-such-ffmpeg").string());
  done = run(remux_video_command(bare.string()));
  ASSERT_FALSE(done.has_value());
  EXPECT_TRUE(done.error().starts_with("Failed to remux video: Processing error: Failed to run ffmpeg for remuxing: "))
      << done.error();
  EXPECT_EQ(read_file(bare), before);
}

// What a recording stopped too early may hold: nothing, or the first bytes of a WebM header.
// A recording that holds no stream, re-muxed in a folder of its own: the answer says so, the file
// is kept as it was written (so its listed size is that of the file), no temporary file is left
// beside it, and it is logged as the handled case it is, not as a failure. The file is gone
// afterwards.
void expect_kept_without_a_stream(const fs::path& folder, const std::string& name, const std::string& bytes) {
  const std::string no_stream = "Failed to remux video: Processing error: " + std::string(kNoStreamMessage);
  const fs::path file = folder / name;
  write_file(file, bytes);
  CapturedWarnings captured("info");
  auto done = run(remux_video_command(file.string()));
  const std::string logged = captured.take();
  ASSERT_FALSE(done.has_value()) << name;
  EXPECT_EQ(done.error(), no_stream) << name;
  EXPECT_EQ(read_file(file), bytes) << name;
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1) << name;
  EXPECT_NE(logged.find("info app::commands::ffmpeg_commands: Not remuxing video file " + file.string() + ": " +
                        std::string(kNoStreamMessage) + "; it is kept as it was written"),
            std::string::npos)
      << logged;
  EXPECT_EQ(logged.find("warning"), std::string::npos) << logged;
  fs::remove(file);
}

TEST_F(Remux, AFileWithoutAStreamIsReportedAsSuchAndLogged) {
  const std::string header = read_file(Recordings::get().webm).substr(0, 200);
  const std::pair<std::string, std::string> cases[] = {
      {"empty.webm", ""},
      {"junk.webm", "this is not a video"},
      {"cut.webm", header},
  };
  for (const auto& [name, bytes] : cases) expect_kept_without_a_stream(dir.path(), name, bytes);

  // A file that holds streams but cannot be remuxed under its name (H.264 into WebM) is no such case.
  const fs::path bare = dir.path() / "clip";
  fs::copy_file(Recordings::get().mp4, bare);
  auto done = run(remux_video_command(bare.string()));
  ASSERT_FALSE(done.has_value());
  EXPECT_TRUE(done.error().starts_with("Failed to remux video: Processing error: FFmpeg remuxing failed: ")) << done.error();

  // Without FFprobe nothing is claimed about the file.
  const fs::path junk = dir.path() / "junk.webm";
  write_file(junk, "this is not a video");
  ScopedEnv ffprobe("VANTREL_FFPROBE_PATH", (dir.path() / "no-such-ffprobe").string());
  done = run(remux_video_command(junk.string()));
  ASSERT_FALSE(done.has_value());
  EXPECT_TRUE(done.error().starts_with("Failed to remux video: Processing error: FFmpeg remuxing failed: ")) << done.error();
}

// The big-endian number of `count` bytes at `at`.
std::uint64_t big_endian(const std::string& bytes, std::size_t at, std::size_t count) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < count; ++i) value = (value << 8) | static_cast<unsigned char>(bytes.at(at + i));
  return value;
}

// An MP4's bytes before its first `moof` box: the header of a fragmented file.
std::string before_first_moof(const std::string& mp4) {
  std::size_t at = 0;
  while (at + 8 <= mp4.size()) {
    const std::uint64_t size = big_endian(mp4, at, 4);
    if (mp4.compare(at + 4, 4, "moof") == 0) return mp4.substr(0, at);
    if (size < 8) break;
    at += size;
  }
  ADD_FAILURE() << "no moof box";
  return {};
}

// An EBML element's ID (kept with its length marker) or size (without it) at `at`; `length` is
// set to the number of bytes it takes.
std::uint64_t ebml_number(const std::string& bytes, std::size_t at, bool is_id, std::size_t& length) {
  const auto first = static_cast<unsigned char>(bytes.at(at));
  length = 1;
  while (length <= 8 && !(first & (0x80 >> (length - 1)))) ++length;
  std::uint64_t value = big_endian(bytes, at, length);
  if (!is_id) value &= (std::uint64_t{1} << (7 * length)) - 1;
  return value;
}

// A WebM's bytes before its first Cluster: the EBML header and the Segment's elements before it.
std::string before_first_cluster(const std::string& webm) {
  constexpr std::uint64_t kSegment = 0x18538067, kCluster = 0x1F43B675;
  std::size_t at = 0;
  while (at < webm.size()) {
    std::size_t id_length = 0, size_length = 0;
    const std::uint64_t id = ebml_number(webm, at, true, id_length);
    if (id == kCluster) return webm.substr(0, at);
    const std::uint64_t size = ebml_number(webm, at + id_length, false, size_length);
    at += id_length + size_length;
    if (id != kSegment) at += size;  // into the Segment, over anything else
  }
  ADD_FAILURE() << "no Cluster";
  return {};
}

// What a screen recorder writes first, and what a recording stopped right after that first piece
// holds: the container's header, with the streams described and no frame. FFmpeg copies the MP4's
// header into a file without any stream; it refuses the WebM's.
TEST_F(Remux, AHeaderWithoutFramesIsReportedAsAFileWithoutAStream) {
  const fs::path fragmented = dir.path() / "fragmented.mp4";
  ASSERT_TRUE(make_recording(fragmented, false, 10, 3, {"-movflags", "frag_keyframe+empty_moov"}));
  const fs::path webm = dir.path() / "whole.webm";
  ASSERT_TRUE(make_recording(webm, true, 10, 3));
  const std::pair<std::string, std::string> cases[] = {
      {"header.mp4", before_first_moof(read_file(fragmented))},
      {"header.webm", before_first_cluster(read_file(webm))},
  };
  fs::remove(fragmented);
  fs::remove(webm);
  for (const auto& [name, bytes] : cases) {
    ASSERT_GT(bytes.size(), 100u) << name;
    expect_kept_without_a_stream(dir.path(), name, bytes);
  }
}

TEST_F(Remux, AFailureCarriesFfmpegsLastLinesWithoutItsBanner) {
  // Real FFmpeg: H.264 into a WebM temporary name fails after it printed the input's description.
  const fs::path bare = dir.path() / "clip";
  fs::copy_file(Recordings::get().mp4, bare);
  auto done = run(remux_video_command(bare.string()));
  ASSERT_FALSE(done.has_value());
  const std::string prefix = "Failed to remux video: Processing error: FFmpeg remuxing failed: ";
  ASSERT_TRUE(done.error().starts_with(prefix)) << done.error();
  const std::string reason = done.error().substr(prefix.size());
  EXPECT_FALSE(reason.empty());
  for (const char* banner : {"ffmpeg version", "built with", "configuration:", "libavcodec"})
    EXPECT_EQ(reason.find(banner), std::string::npos) << banner << " in " << reason;
  EXPECT_LE(static_cast<std::size_t>(std::count(reason.begin(), reason.end(), '\n')), kRemuxErrorLines - 1) << reason;
  EXPECT_EQ(reason.find("Input #0"), std::string::npos) << reason;

  // A stand-in that notes its first argument and prints twenty lines (blank ones and a carriage
  // return among them) before it fails: the last six lines that are not blank are kept.
  const fs::path clip = dir.path() / "clip.webm";
  fs::copy_file(Recordings::get().webm, clip);
  const fs::path first = dir.path() / "first-argument";
  ScopedEnv ffmpeg("VANTREL_FFMPEG_PATH",
                   write_script(dir.path() / "talkative-ffmpeg",
                                "printf '%s' \"$1\" > '" + first.string() +
                                    "'\ni=1\nwhile [ $i -le 20 ]; do echo \"line $i\" >&2; echo >&2; i=$((i+1)); done\n"
                                    "printf 'progress 1\\rlast words\\n' >&2\nexit 1\n")
                       .string());
  done = run(remux_video_command(clip.string()));
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error(), prefix + "line 17\nline 18\nline 19\nline 20\nprogress 1\nlast words");
  EXPECT_EQ(read_file(first), "-hide_banner");
  EXPECT_EQ(last_lines("", kRemuxErrorLines), "");
  EXPECT_EQ(last_lines("one\n\n  \ntwo", 1), "two");
}

TEST_F(Remux, AFailedRenameKeepsTheTemporaryFile) {
  const fs::path clip = dir.path() / "clip.webm";
  fs::copy_file(Recordings::get().webm, clip);
  // FFmpeg writes the temporary file; then a folder takes the recording's place, so the rename
  // over it fails.
  ScopedEnv ffmpeg("VANTREL_FFMPEG_PATH",
                   write_script(dir.path() / "ffmpeg-then-block", "ffmpeg \"$@\" || exit 1\nrm '" + clip.string() +
                                                                   "' && mkdir -p '" + clip.string() + "/inside'\n")
                       .string());
  auto done = run(remux_video_command(clip.string()));
  ASSERT_FALSE(done.has_value());
  EXPECT_TRUE(done.error().starts_with(
      "Failed to remux video: Processing error: Failed to replace original file with remuxed version: "))
      << done.error();
  EXPECT_NEAR(probed_ms(dir.path() / "clip_remuxed_temp.webm"), 10'000, 100);
}

}  // namespace
}  // namespace vantrel::video::testing
