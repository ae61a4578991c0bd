// The environment settings, the chunk length, the folder names and the guarded folder removal.

#include <gtest/gtest.h>

#include "video/chunking.hpp"
#include "video/video_settings.hpp"
#include "video_test_support.hpp"

namespace vantrel::video::testing {
namespace {

// Environment variables are set to good and bad values, and the limits, bounds and switches read
// from them are compared with fixed results. Further tables check the rules that build on such
// values: chunk length, container, file names and FFmpeg arguments. Folder removal is the one part
// that deletes anything, and it works on a temporary tree made for the test. The settings have to
// be read afresh on each call, since one process goes through many values.
TEST(VideoSettings, UnsignedSettingsAcceptDigitsWithOneLeadingPlusOnly) {
  struct Case {
    std::optional<std::string> value;
    std::uint64_t want;
  };
  // Anything but digits after an optional plus gives the fallback 7, blanks included, whereas "0"
  // is a real value. The last two rows sit on either side of the 64-bit maximum: one more falls
  // back instead of wrapping to 0.
  const Case cases[] = {{std::nullopt, 7}, {"", 7},       {"0", 0},      {"+30", 30},  {"30", 30},
                        {" 30", 7},        {"30 ", 7},    {"-1", 7},     {"+", 7},     {"++3", 7},
                        {"3MB", 7},        {"18446744073709551615", 18446744073709551615ull},
                        {"18446744073709551616", 7}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    ScopedEnv env("VANTREL_TEST_U64", c.value);
    EXPECT_EQ(env_u64("VANTREL_TEST_U64", 7), c.want);
  }
  // This is 2^32, one more than 32 bits hold. Plain truncation would give 0, not the fallback 15.
  ScopedEnv big("VANTREL_TEST_U32", "4294967296");
  EXPECT_EQ(env_u32("VANTREL_TEST_U32", 15), 15u);
}

TEST(VideoSettings, UploadLimitAndTargetFollowTheEnvironment) {
  struct Case {
    std::optional<std::string> max_mb, target_mb;
    std::uint64_t limit, target;
  };
  // The defaults are 90 MiB and 85 MiB. The target stays at least 1 MiB below the limit and stops
  // at zero, so a limit of 1 MiB leaves a target of 0, while 2 MiB under a limit of 10 is kept.
  // Huge values saturate at the 64-bit maximum instead of overflowing.
  const Case cases[] = {
      {std::nullopt, std::nullopt, 94'371'840, 89'128'960},
      {"1", std::nullopt, 1'048'576, 0},
      {"0", std::nullopt, 0, 0},
      {" 90", std::nullopt, 94'371'840, 89'128'960},
      {"10", "2", 10'485'760, 2'097'152},
      {"18446744073709551615", "18446744073709551615", 18446744073709551615ull, 18446744073709551615ull - 1'048'576},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.max_mb.value_or("-") + "/" + c.target_mb.value_or("-"));
    ScopedEnv a("VIDEO_ANALYSIS_MAX_UPLOAD_MB", c.max_mb);
    ScopedEnv b("VIDEO_ANALYSIS_TARGET_CHUNK_MB", c.target_mb);
    EXPECT_EQ(upload_limits().limit, c.limit);
    EXPECT_EQ(upload_limits().target, c.target);
  }
}

// The length is target times duration divided by size, rounded down, then held within the bounds.
// Without a usable size, duration or target it is the maximum.
TEST(VideoSettings, ChunkLengthFromTheBitRateWithinTheBounds) {
  constexpr std::uint64_t target = 89'128'960;
  struct Case {
    std::uint64_t size;
    std::int64_t duration_ms;
    std::uint64_t target;
    ChunkBounds bounds;
    std::uint32_t want;
  };
  // For 200 MiB in 100 s the rate is 2 MiB per second, and 85 / 2 = 42.5 gives 42. For 300 MiB in
  // 600 s the result would be 170, so the maximum of 120 applies. The 500 ms row would give 42 if
  // its duration were not raised to one second. With bounds of 200 and 30 the minimum has to win,
  // a case in which std::clamp is undefined.
  const Case cases[] = {
      {200 * kMiB, 100'000, target, {15, 120}, 42},
      {95 * kMiB, 60'000, target, {15, 120}, 53},
      {300 * kMiB, 600'000, target, {15, 120}, 120},
      {900 * kMiB, 600'000, target, {15, 120}, 56},
      {900 * kMiB, 60'000, target, {15, 120}, 15},  // below the minimum
      {0, 60'000, target, {15, 120}, 120},          // no size
      {95 * kMiB, 0, target, {15, 120}, 120},       // no duration
      {95 * kMiB, -5, target, {15, 120}, 120},
      {95 * kMiB, 60'000, 0, {15, 120}, 120},       // no target (upload limit 0)
      {kMiB, 500, target, {15, 120}, 85},           // durations below 1 s count as 1 s
      // A minimum above the maximum: the minimum, on every road.
      {95 * kMiB, 60'000, target, {200, 30}, 200},
      {0, 60'000, target, {200, 30}, 200},
      {900 * kMiB, 60'000, target, {200, 30}, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " bytes, " + std::to_string(c.duration_ms) + " ms");
    EXPECT_EQ(chunk_length_secs(c.size, c.duration_ms, c.target, c.bounds), c.want);
  }
}

TEST(VideoSettings, ChunkBoundsAndForcedChunkingFromTheEnvironment) {
  {
    ScopedEnv min("VIDEO_ANALYSIS_MIN_CHUNK_SECS", "+20");
    // The trailing blank makes this value invalid, so the maximum falls back to 120 while the
    // valid minimum beside it still counts.
    ScopedEnv max("VIDEO_ANALYSIS_MAX_CHUNK_SECS", "20 ");
    EXPECT_EQ(chunk_bounds().min, 20u);
    EXPECT_EQ(chunk_bounds().max, 120u);
  }
  // Unlike the numeric settings, this switch ignores surrounding blanks and letter case, but only
  // "1" and "true" turn it on.
  const std::pair<std::optional<std::string>, bool> force[] = {
      {std::nullopt, false}, {"TRUE", true}, {"true", true}, {" 1 ", true}, {"1", true},
      {"yes", false},        {"0", false},   {"truee", false}, {"", false}};
  for (const auto& [value, want] : force) {
    SCOPED_TRACE(value.value_or("<unset>"));
    ScopedEnv env("VANTREL_FORCE_CHUNKING", value);
    EXPECT_EQ(force_chunking(), want);
  }
}

TEST(VideoSettings, OutsideIdentifiersBecomeSafeFolderNames) {
  EXPECT_EQ(safe_name_component("job-42_A"), "job-42_A");
  // Path separators, dots, blanks and the empty text all lead to a 32-digit hexadecimal name. The
  // explicit length keeps the null character inside the last identifier, which would otherwise end
  // at "n".
  for (const std::string& id : std::vector<std::string>{"a/../../victim", "..", "", "a b", "job.1", "x\\y", std::string("n\0ul", 4)}) {
    SCOPED_TRACE(id);
    const std::string name = safe_name_component(id);
    EXPECT_EQ(name.size(), 32u);
    EXPECT_EQ(name.find_first_not_of("0123456789abcdef"), std::string::npos);
  }
  // Replacing the slash by a fixed character would still keep these two apart, but dropping what
  // follows it would merge them into one folder.
  EXPECT_NE(safe_name_component("a/b"), safe_name_component("a/c"));
}

TEST(VideoSettings, ChunkFoldersAreRemovedOnlyInsideTheTemporaryFolder) {
  test_support::TempFolder dir;
  const fs::path root = dir.path() / "temp";
  // The victim lies beside the root, so a path that climbs out with ".." can really reach it.
  const fs::path victim = dir.path() / "victim";
  fs::create_directories(root / "video_chunks_a" / "deep");
  fs::create_directories(victim);
  write_file(victim / "keep.txt", "keep");
  write_file(root / "video_chunks_a" / "deep" / "chunk_00000.mp4", "x");

  // Outside the root, through "..", through a link, the root itself: refused, nothing deleted.
  fs::create_directory_symlink(victim, root / "video_chunks_link");
  // A non-empty result is the reason for refusal, and an empty one means success.
  EXPECT_FALSE(remove_chunk_folder(victim, root).empty());
  // This path resolves to the parent of the root, although its text begins with the root.
  EXPECT_FALSE(remove_chunk_folder(root / "video_chunks_a" / ".." / "..", root).empty());
  EXPECT_FALSE(remove_chunk_folder(root / "video_chunks_a" / ".." / ".." / "victim", root).empty());
  // The link lies inside the root by name but leads to the victim, so comparing path text alone
  // would not catch it.
  EXPECT_FALSE(remove_chunk_folder(root / "video_chunks_link", root).empty());
  EXPECT_FALSE(remove_chunk_folder(root, root).empty());
  EXPECT_TRUE(fs::exists(victim / "keep.txt"));
  EXPECT_TRUE(fs::exists(root / "video_chunks_a" / "deep" / "chunk_00000.mp4"));

  EXPECT_EQ(remove_chunk_folder(root / "video_chunks_a", root), "");
  EXPECT_FALSE(fs::exists(root / "video_chunks_a"));
  // A folder that is already gone counts as removed, so cleaning up twice is no error.
  EXPECT_EQ(remove_chunk_folder(root / "video_chunks_gone", root), "");  // nothing there
  EXPECT_TRUE(fs::exists(victim / "keep.txt"));
}

TEST(VideoChunkingRules, ContainerChoiceAndChunkListing) {
  // VP9 and AV1 streams in an MP4 file get WebM chunks, while H.264 stays in MP4. Codec names are
  // matched by exact case, so "VP9" falls through to mp4.
  const std::tuple<std::string, std::optional<std::string>, std::string> containers[] = {
      {"matroska,webm", "vp8", "webm"}, {"mov,mp4,m4a,3gp,3g2,mj2", "h264", "mp4"},
      {"mov,mp4,m4a,3gp,3g2,mj2", "vp9", "webm"}, {"mov,mp4,m4a,3gp,3g2,mj2", "av1", "webm"},
      {"mov,mp4,m4a,3gp,3g2,mj2", "VP9", "mp4"}, {"matroska,webm", std::nullopt, "webm"},
      {"avi", std::nullopt, "mp4"}};
  for (const auto& [format, codec, want] : containers) EXPECT_EQ(choose_container(format, codec), want) << format;

  // A name needs the prefix "chunk_" and the extension as its ending, but no number and no dot, so
  // "chunk_webm" passes. The byte 0xff is not valid UTF-8, and that name is rejected.
  const std::tuple<std::string, std::string, bool> names[] = {
      {"chunk_00000.webm", "webm", true}, {"chunk_notes.webm", "webm", true}, {"chunk_00000.mp4", "webm", false},
      {"chunk_", "webm", false},          {"chunkwebm", "webm", false},       {"chunk_webm", "webm", true},
      {"xchunk_1.webm", "webm", false},   {"chunk_\xff.webm", "webm", false}};
  for (const auto& [name, ext, want] : names) EXPECT_EQ(is_chunk_file_name(name, ext), want) << name;
}

TEST(VideoChunkingRules, ReencodingArgumentsForSlowRecordings) {
  // A given frame rate selects re-encoding with libx264 and drops the sound. Without one, all
  // streams are copied unchanged.
  const std::vector<std::string> want = {"-y",      "-i",    "file:/in.webm", "-vf",   "fps=0.5", "-c:v",
                                         "libx264", "-preset", "veryfast",    "-crf",  "28",      "-g",
                                         "60",      "-an",   "-f",            "segment", "-segment_format", "mp4",
                                         "-segment_time", "42", "-reset_timestamps", "1", "file:/out/chunk_%05d.mp4"};
  EXPECT_EQ(split_arguments("file:/in.webm", "mp4", 42, 0.5f, std::nullopt, "file:/out/chunk_%05d.mp4"), want);
  const std::vector<std::string> copy = {"-y", "-i", "file:/in.webm", "-c", "copy", "-map", "0", "-f", "segment",
                                         "-segment_format", "webm", "-segment_time", "120", "-reset_timestamps", "1",
                                         "file:/o/chunk_%05d.webm"};
  EXPECT_EQ(split_arguments("file:/in.webm", "webm", 120, std::nullopt, std::nullopt, "file:/o/chunk_%05d.webm"), copy);
  std::vector<std::string> listed = copy;
  // The list options go in before the last element because FFmpeg applies output options to the
  // file name that follows them.
  listed.insert(listed.end() - 1, {"-segment_list", "file:/o/segments.csv", "-segment_list_type", "csv"});
  EXPECT_EQ(split_arguments("file:/in.webm", "webm", 120, std::nullopt, "file:/o/segments.csv", "file:/o/chunk_%05d.webm"),
            listed);
  EXPECT_EQ(float_text(0.25f), "0.25");
  EXPECT_EQ(float_text(1.0f), "1");
  // 0.4f has no exact binary form, and printing it widened to double would show stray digits such
  // as 0.4000000059604645.
  EXPECT_EQ(float_text(0.4f), "0.4");
}

TEST(VideoChunkingRules, LocalPathsReachFfmpegAsFiles) {
  EXPECT_EQ(ffmpeg_file_arg("/a/b.webm"), "file:/a/b.webm");
  // The "file:" prefix keeps FFmpeg from reading "concat:" as a protocol, and the dot segments are
  // resolved first.
  EXPECT_EQ(ffmpeg_file_arg("/a/./c/../concat:x|y.webm"), "file:/a/concat:x|y.webm");
  const std::string relative = ffmpeg_file_arg("http://host/x.webm");
  // Even a text that looks like a web address is a relative path here: it is placed under the
  // current folder and its double slash collapses to one.
  EXPECT_EQ(relative, "file:" + (fs::current_path() / "http:/host/x.webm").string());
}

}  // namespace
}  // namespace vantrel::video::testing
