// Splitting recordings into chunks with real FFmpeg and FFprobe.

#include <algorithm>
#include <cstdio>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "video/chunking.hpp"
#include "video/segment_list.hpp"
#include "video_test_support.hpp"

namespace vantrel::video::testing {
namespace {

std::string fmt_chunk(std::size_t i, const std::string& ext) {
  char name[32];
  std::snprintf(name, sizeof name, "chunk_%05zu.", i);
  return name + ext;
}

// How far a chunk's length from the segment list may be from FFprobe's duration of the chunk file:
// the file's duration also counts the audio codec's priming samples and its last packet (at most
// one AAC frame at 48 kHz, 21.3 ms), the list only the cut points on the recording's timeline.
constexpr std::int64_t kListToProbeMs = 25;

// FFprobe as the program finds it (VANTREL_FFPROBE_PATH), noting every run in a log.
class CountedFfprobe {
 public:
  explicit CountedFfprobe(const fs::path& dir)
      : log_(dir / "ffprobe.log"),
        env_("VANTREL_FFPROBE_PATH",
             write_script(dir / "ffprobe", "echo \"$*\" >> '" + log_.string() + "'\nexec ffprobe \"$@\"\n").string()) {}

  std::vector<std::string> runs() const {
    std::vector<std::string> lines;
    std::istringstream in(read_file(log_));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // The names of the files FFprobe was asked the duration of, sorted.
  std::vector<std::string> timed() const {
    std::vector<std::string> names;
    for (const auto& line : runs())
      if (line.find("format=duration") != std::string::npos) names.push_back(line.substr(line.rfind('/') + 1));
    std::sort(names.begin(), names.end());
    return names;
  }
  void clear() const { fs::remove(log_); }

 private:
  fs::path log_;
  ScopedEnv env_;
};

// The real FFmpeg as the program finds it (VANTREL_FFMPEG_PATH), followed by `after`, a shell
// command on the segment list it wrote ("$list").
fs::path ffmpeg_then(const fs::path& dir, const std::string& after) {
  return write_script(dir / "ffmpeg-then",
                      "list=\nprev=\nfor a in \"$@\"; do\n  [ \"$prev\" = -segment_list ] && list=\"${a#file:}\"\n"
                      "  prev=\"$a\"\ndone\nffmpeg \"$@\" || exit $?\n" +
                          after + "\n");
}

class Chunking : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(Recordings::get().ok) << "FFmpeg could not make the recordings"; }

  // Each range starts where the last ended, and ends after it starts; the last ends near the total.
  static void expect_consecutive(const std::vector<VideoChunk>& chunks, long long total_ms, long long within) {
    std::int64_t start = 0;
    for (const auto& chunk : chunks) {
      SCOPED_TRACE(chunk.path.filename().string());
      EXPECT_EQ(chunk.start_ms, start);
      EXPECT_GT(chunk.end_ms, chunk.start_ms);
      start = chunk.end_ms;
    }
    EXPECT_NEAR(start, total_ms, within);
  }

  // Every range is the chunk file's own length as FFprobe measures it (`within` ms), one after
  // the other; the lengths add up to `total_ms`, or to the chunks' measured lengths when it is none.
  static void expect_measured_ranges(const std::vector<VideoChunk>& chunks, std::optional<long long> total_ms,
                                     std::int64_t within) {
    long long measured = 0;
    for (const auto& chunk : chunks) {
      const long long probed = probed_ms(chunk.path);
      EXPECT_NEAR(chunk.end_ms - chunk.start_ms, probed, within) << chunk.path.filename().string();
      measured += probed;
    }
    expect_consecutive(chunks, total_ms.value_or(measured), total_ms ? 150 : within * std::ssize(chunks));
  }

  test_support::TempFolder dir;
};

TEST_F(Chunking, WebmRecordingGivesWebmChunksWithMeasuredRanges) {
  auto chunks = run(split_video_into_chunks(Recordings::get().webm.string(), dir.path() / "out", 3, std::nullopt));
  ASSERT_TRUE(chunks.has_value()) << chunks.error().display();
  ASSERT_GE(chunks->size(), 3u);
  for (std::size_t i = 0; i < chunks->size(); ++i) {
    EXPECT_EQ((*chunks)[i].index, i);
    EXPECT_EQ((*chunks)[i].path, dir.path() / "out" / fmt_chunk(i, "webm"));
  }
  expect_measured_ranges(*chunks, 10'000, kListToProbeMs);
}

TEST_F(Chunking, Mp4CutsAtItsKeyFramesAndTheRangesSaySo) {
  // Key frames every 2 s: a 3 s chunk cannot end before 4 s, so a nominal 0-3000 would be wrong.
  auto chunks = run(split_video_into_chunks(Recordings::get().mp4.string(), dir.path(), 3, std::nullopt));
  ASSERT_TRUE(chunks.has_value()) << chunks.error().display();
  ASSERT_GE(chunks->size(), 2u);
  EXPECT_EQ(chunks->front().path.extension(), ".mp4");
  EXPECT_NEAR(chunks->front().end_ms, 4'000, 100);
  expect_measured_ranges(*chunks, 10'000, kListToProbeMs);
}

TEST_F(Chunking, SlowRecordingsAreReencodedWithoutAskingFfprobe) {
  ScopedEnv ffprobe("VANTREL_FFPROBE_PATH", (dir.path() / "no-such-ffprobe").string());
  auto chunks = run(split_video_into_chunks(Recordings::get().webm.string(), dir.path() / "listed", 4, 0.5f));
  ASSERT_TRUE(chunks.has_value()) << chunks.error().display();
  ASSERT_FALSE(chunks->empty());
  for (const auto& chunk : *chunks) EXPECT_EQ(chunk.path.extension(), ".mp4");
  // The segment list times them all the same. (The encoder's timestamps may run past the
  // recording's end; FFprobe's measure of the chunks says so too.)
  expect_measured_ranges(*chunks, std::nullopt, kListToProbeMs);

  // Without the list and without FFprobe the lengths are the nominal ones, still one after the other.
  ScopedEnv ffmpeg("VANTREL_FFMPEG_PATH", ffmpeg_then(dir.path(), "rm \"$list\"").string());
  chunks = run(split_video_into_chunks(Recordings::get().webm.string(), dir.path() / "unlisted", 4, 0.5f));
  ASSERT_TRUE(chunks.has_value()) << chunks.error().display();
  ASSERT_FALSE(chunks->empty());
  EXPECT_EQ(chunks->front().start_ms, 0);
  EXPECT_EQ(chunks->front().end_ms, 4'000);
}

// A clip cut at its key frames: the ranges taken from the segment list are the ones FFprobe's
// measure of each chunk gives, and FFprobe runs only for the two container probes; without the
// list every chunk is measured, as it was before the list.
TEST_F(Chunking, TheSegmentListTimesTheChunksAsFfprobeWould) {
  struct Cut {
    const char* what;
    bool webm;
    int gop;  // frames between key frames, at 10 frames a second
    std::uint32_t segment_secs;
  };
  const Cut cuts[] = {
      {"WebM, a key frame every 1 s, 3 s pieces", true, 10, 3},
      {"WebM, a key frame every 2.5 s, 2 s pieces", true, 25, 2},
      {"WebM, one piece longer than the clip", true, 10, 30},
      {"MP4, a key frame every 2 s, 3 s pieces", false, 20, 3},
      {"MP4, a key frame every 1.5 s, 4 s pieces", false, 15, 4},
  };
  CountedFfprobe ffprobe(dir.path());
  const fs::path without_list = ffmpeg_then(dir.path(), "rm \"$list\"");
  for (const Cut& cut : cuts) {
    SCOPED_TRACE(cut.what);
    const fs::path clip = dir.path() / (std::string("clip_") + std::to_string(cut.gop) + (cut.webm ? ".webm" : ".mp4"));
    ASSERT_TRUE(fs::exists(clip) || make_recording(clip, cut.webm, cut.gop));
    const fs::path out = dir.path() / ("listed_" + clip.filename().string() + std::to_string(cut.segment_secs));

    ffprobe.clear();
    auto listed = run(split_video_into_chunks(clip.string(), out, cut.segment_secs, std::nullopt));
    ASSERT_TRUE(listed.has_value()) << listed.error().display();
    ASSERT_FALSE(listed->empty());
    EXPECT_EQ(ffprobe.runs().size(), 2u) << "no FFprobe run a chunk";
    EXPECT_FALSE(fs::exists(out / kSegmentListName)) << "the list is removed once read";

    std::vector<VideoChunk> probed;
    {
      ScopedEnv ffmpeg("VANTREL_FFMPEG_PATH", without_list.string());
      ffprobe.clear();
      auto measured = run(split_video_into_chunks(clip.string(), out.string() + "_probed", cut.segment_secs, std::nullopt));
      ASSERT_TRUE(measured.has_value()) << measured.error().display();
      probed = std::move(*measured);
      EXPECT_EQ(ffprobe.timed().size(), probed.size());
    }
    ASSERT_EQ(listed->size(), probed.size());
    for (std::size_t i = 0; i < probed.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ((*listed)[i].path.filename(), probed[i].path.filename());
      EXPECT_NEAR((*listed)[i].start_ms, probed[i].start_ms, static_cast<std::int64_t>(i) * kListToProbeMs);
      EXPECT_NEAR((*listed)[i].end_ms - (*listed)[i].start_ms, probed[i].end_ms - probed[i].start_ms, kListToProbeMs);
    }
    expect_measured_ranges(probed, probed_ms(clip), 1);
    expect_consecutive(*listed, probed_ms(clip), kListToProbeMs);
  }
}

// Chunks the list gives no times for are measured with FFprobe, and only those.
TEST_F(Chunking, ChunksTheListDoesNotTimeAreMeasured) {
  struct Damage {
    const char* what;
    const char* after;  // shell command on "$list" after FFmpeg wrote it
    std::set<std::size_t> measured;
  };
  const Damage damages[] = {
      {"a line missing", "sed -i 2d \"$list\"", {1}},
      {"a line naming a file that is not there", "sed -i s/^chunk_00002/chunk_09999/ \"$list\"", {2}},
      {"a line named twice", "sed -i s/^chunk_00002/chunk_00000/ \"$list\"", {0, 2}},
      {"the last line unfinished", "truncate -s -4 \"$list\"", {3}},
      {"a line that is not a record", "sed -i '3s/,.*$/,x,y/' \"$list\"", {0, 1, 2, 3}},
      {"no list", "rm \"$list\"", {0, 1, 2, 3}},
      {"a folder in its place", "rm \"$list\" && mkdir \"$list\"", {0, 1, 2, 3}},
  };
  CountedFfprobe ffprobe(dir.path());
  int n = 0;
  for (const Damage& damage : damages) {
    SCOPED_TRACE(damage.what);
    ScopedEnv ffmpeg("VANTREL_FFMPEG_PATH", ffmpeg_then(dir.path(), damage.after).string());
    ffprobe.clear();
    const fs::path out = dir.path() / ("out" + std::to_string(n++));
    auto chunks = run(split_video_into_chunks(Recordings::get().webm.string(), out, 3, std::nullopt));
    ASSERT_TRUE(chunks.has_value()) << chunks.error().display();
    ASSERT_EQ(chunks->size(), 4u);
    std::vector<std::string> want;
    for (std::size_t i : damage.measured) want.push_back(fmt_chunk(i, "webm"));
    EXPECT_EQ(ffprobe.timed(), want);
    for (const auto& chunk : *chunks) {
      const std::int64_t within = damage.measured.contains(chunk.index) ? 1 : kListToProbeMs;
      EXPECT_NEAR(chunk.end_ms - chunk.start_ms, probed_ms(chunk.path), within) << chunk.index;
    }
    expect_consecutive(*chunks, 10'000, 150);
  }
}

TEST_F(Chunking, ListsMatchingFilesOfTheContainerOnly) {
  write_file(dir.path() / "chunk_notes.webm", "notes");
  write_file(dir.path() / "chunk_00000.mp4", "other container");
  write_file(dir.path() / "chunk_", "too short");
  auto chunks = run(split_video_into_chunks(Recordings::get().webm.string(), dir.path(), 5, std::nullopt));
  ASSERT_TRUE(chunks.has_value()) << chunks.error().display();
  std::vector<std::string> names;
  for (const auto& chunk : *chunks) names.push_back(chunk.path.filename().string());
  ASSERT_GE(names.size(), 3u);
  EXPECT_EQ(names.front(), "chunk_00000.webm");
  EXPECT_EQ(names.back(), "chunk_notes.webm");
  for (std::size_t i = 1; i < chunks->size(); ++i) EXPECT_GT((*chunks)[i].start_ms, (*chunks)[i - 1].start_ms);
}

TEST_F(Chunking, FailuresAreProcessingErrorsWithTheProgramsText) {
  write_file(dir.path() / "junk.webm", "this is not a video");
  auto probe = run(split_video_into_chunks((dir.path() / "junk.webm").string(), dir.path() / "a", 3, std::nullopt));
  ASSERT_FALSE(probe.has_value());
  EXPECT_EQ(probe.error().kind(), ErrorKind::Processing);
  EXPECT_TRUE(probe.error().message().starts_with("FFprobe format probe failed: ")) << probe.error().message();

  ScopedEnv ffmpeg("VANTREL_FFMPEG_PATH", write_script(dir.path() / "ffmpeg", "echo boom >&2\nexit 1\n").string());
  auto split = run(split_video_into_chunks(Recordings::get().webm.string(), dir.path() / "b", 3, std::nullopt));
  ASSERT_FALSE(split.has_value());
  EXPECT_EQ(split.error().display(), "Processing error: FFmpeg segmentation failed: boom\n");

  // FFmpeg that wrote every chunk and its list, then died: nothing of it is taken, and the list
  // stays with the chunks for the caller to remove.
  {
    ScopedEnv killed("VANTREL_FFMPEG_PATH", ffmpeg_then(dir.path(), "kill -9 $$").string());
    split = run(split_video_into_chunks(Recordings::get().webm.string(), dir.path() / "d", 3, std::nullopt));
    ASSERT_FALSE(split.has_value());
    EXPECT_EQ(split.error().kind(), ErrorKind::Processing);
    EXPECT_TRUE(split.error().message().starts_with("FFmpeg segmentation failed: ")) << split.error().message();
    EXPECT_TRUE(fs::exists(dir.path() / "d" / kSegmentListName));
  }

  ScopedEnv missing("VANTREL_FFMPEG_PATH", (dir.path() / "no-such-ffmpeg").string());
  split = run(split_video_into_chunks(Recordings::get().webm.string(), dir.path() / "c", 3, std::nullopt));
  ASSERT_FALSE(split.has_value());
  EXPECT_TRUE(split.error().message().starts_with("Failed to run ffmpeg: ")) << split.error().message();
}

}  // namespace
}  // namespace vantrel::video::testing
