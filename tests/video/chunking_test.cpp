// Splitting recordings into chunks with real FFmpeg and FFprobe.

#include <cstdio>

#include <gtest/gtest.h>

#include "video/chunking.hpp"
#include "video_test_support.hpp"

namespace vantrel::video::testing {
namespace {

std::string fmt_chunk(std::size_t i, const std::string& ext) {
  char name[32];
  std::snprintf(name, sizeof name, "chunk_%05zu.", i);
  return name + ext;
}

class Chunking : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(Recordings::get().ok) << "FFmpeg could not make the recordings"; }

  // Every range is the chunk file's own measured length, and each starts where the last ended.
  void expect_measured_ranges(const std::vector<VideoChunk>& chunks, long long total_ms) {
    std::int64_t start = 0;
    for (const auto& chunk : chunks) {
      SCOPED_TRACE(chunk.path.filename().string());
      EXPECT_EQ(chunk.start_ms, start);
      EXPECT_GT(chunk.end_ms, chunk.start_ms);
      EXPECT_NEAR(chunk.end_ms - chunk.start_ms, probed_ms(chunk.path), 1);
      start = chunk.end_ms;
    }
    EXPECT_NEAR(start, total_ms, 150);
  }

  TempDir dir;
};

TEST_F(Chunking, WebmRecordingGivesWebmChunksWithMeasuredRanges) {
  auto chunks = run(split_video_into_chunks(Recordings::get().webm.string(), dir.path / "out", 3, std::nullopt));
  ASSERT_TRUE(chunks.has_value()) << chunks.error().display();
  ASSERT_GE(chunks->size(), 3u);
  for (std::size_t i = 0; i < chunks->size(); ++i) {
    EXPECT_EQ((*chunks)[i].index, i);
    EXPECT_EQ((*chunks)[i].path, dir.path / "out" / fmt_chunk(i, "webm"));
  }
  expect_measured_ranges(*chunks, 10'000);
}

TEST_F(Chunking, Mp4CutsAtItsKeyFramesAndTheRangesSaySo) {
  // Key frames every 2 s: a 3 s chunk cannot end before 4 s, so a nominal 0-3000 would be wrong.
  auto chunks = run(split_video_into_chunks(Recordings::get().mp4.string(), dir.path, 3, std::nullopt));
  ASSERT_TRUE(chunks.has_value()) << chunks.error().display();
  ASSERT_GE(chunks->size(), 2u);
  EXPECT_EQ(chunks->front().path.extension(), ".mp4");
  EXPECT_NEAR(chunks->front().end_ms, 4'000, 100);
  expect_measured_ranges(*chunks, 10'000);
}

TEST_F(Chunking, SlowRecordingsAreReencodedWithoutAskingFfprobe) {
  ScopedEnv ffprobe("VANTREL_FFPROBE_PATH", (dir.path / "no-such-ffprobe").string());
  auto chunks = run(split_video_into_chunks(Recordings::get().webm.string(), dir.path, 4, 0.5f));
  ASSERT_TRUE(chunks.has_value()) << chunks.error().display();
  ASSERT_FALSE(chunks->empty());
  for (const auto& chunk : *chunks) EXPECT_EQ(chunk.path.extension(), ".mp4");
  // Without FFprobe the lengths are the nominal ones, still one after the other.
  EXPECT_EQ(chunks->front().start_ms, 0);
  EXPECT_EQ(chunks->front().end_ms, 4'000);
}

TEST_F(Chunking, ListsMatchingFilesOfTheContainerOnly) {
  write_file(dir.path / "chunk_notes.webm", "notes");
  write_file(dir.path / "chunk_00000.mp4", "other container");
  write_file(dir.path / "chunk_", "too short");
  auto chunks = run(split_video_into_chunks(Recordings::get().webm.string(), dir.path, 5, std::nullopt));
  ASSERT_TRUE(chunks.has_value()) << chunks.error().display();
  std::vector<std::string> names;
  for (const auto& chunk : *chunks) names.push_back(chunk.path.filename().string());
  ASSERT_GE(names.size(), 3u);
  EXPECT_EQ(names.front(), "chunk_00000.webm");
  EXPECT_EQ(names.back(), "chunk_notes.webm");
  for (std::size_t i = 1; i < chunks->size(); ++i) EXPECT_GT((*chunks)[i].start_ms, (*chunks)[i - 1].start_ms);
}

TEST_F(Chunking, FailuresAreProcessingErrorsWithTheProgramsText) {
  write_file(dir.path / "junk.webm", "this is not a video");
  auto probe = run(split_video_into_chunks((dir.path / "junk.webm").string(), dir.path / "a", 3, std::nullopt));
  ASSERT_FALSE(probe.has_value());
  EXPECT_EQ(probe.error().kind(), ErrorKind::Processing);
  EXPECT_TRUE(probe.error().message().starts_with("FFprobe format probe failed: ")) << probe.error().message();

  ScopedEnv ffmpeg("VANTREL_FFMPEG_PATH", write_script(dir.path / "ffmpeg", "echo boom >&2\nexit 1\n").string());
  auto split = run(split_video_into_chunks(Recordings::get().webm.string(), dir.path / "b", 3, std::nullopt));
  ASSERT_FALSE(split.has_value());
  EXPECT_EQ(split.error().display(), "Processing error: FFmpeg segmentation failed: boom\n");

  ScopedEnv missing("VANTREL_FFMPEG_PATH", (dir.path / "no-such-ffmpeg").string());
  split = run(split_video_into_chunks(Recordings::get().webm.string(), dir.path / "c", 3, std::nullopt));
  ASSERT_FALSE(split.has_value());
  EXPECT_TRUE(split.error().message().starts_with("Failed to run ffmpeg: ")) << split.error().message();
}

}  // namespace
}  // namespace vantrel::video::testing
