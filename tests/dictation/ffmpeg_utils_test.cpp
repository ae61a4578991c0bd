// The sidecar resolution order, the availability check (bounded), the duration fall-backs and
// the format and codec probes, with a fake FFprobe and with the real FFmpeg/FFprobe.

#include <gtest/gtest.h>

#include <filesystem>

#include "media/ffmpeg_utils.hpp"
#include "fake_tools.hpp"
#include "runtime/runtime.hpp"

namespace vantrel::dictation_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Creates a file (or a folder) and removes it at the end.
struct Placed {
  fs::path path;
  // The parent folders are made first, because "../Resources" does not exist until the first file
  // is placed in it. A placed file is an executable script that exits 0.
  Placed(fs::path p, bool folder = false) : path(std::move(p)) {
    fs::create_directories(path.parent_path());
    if (folder)
      fs::create_directories(path);
    else
      write_script(path, "exit 0\n");
  }
  // remove_all takes a file or a whole folder, and the error_code form keeps a failed removal from
  // throwing out of a destructor. Parent folders made by the constructor stay until the test's
  // TempFolder goes.
  ~Placed() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// The lookup from a program folder of the test's own (the build folder is shared by every run).
TEST(SidecarResolution, FollowsTheCandidateOrder) {
  // A value inherited from the shell that runs the tests would win over every file placed below,
  // so the variable is cleared first.
  ScopedEnv unset("VANTREL_FFMPEG_PATH", std::nullopt);
  test_support::TempFolder tmp;
  const fs::path dir = tmp / "bin";
  fs::create_directories(dir);
  auto resolve = [&](std::string_view name) { return media::resolve_binary_path(name, dir); };
  // With nothing placed yet the bare name comes back, which leaves the search to PATH.
  EXPECT_EQ(resolve("ffmpeg"), fs::path("ffmpeg"));
  {
    // Files are placed from the lowest rank to the highest and each stays while the next is added,
    // so every expectation shows the newcomer beating all earlier ones. The order, best first:
    // suffixed beside the program, plain beside it, suffixed in Resources, plain in Resources.
    Placed resources(dir / "../Resources" / "ffmpeg");
    EXPECT_EQ(resolve("ffmpeg"), dir / "../Resources" / "ffmpeg");
    Placed resources_suffixed(dir / "../Resources" / "ffmpeg-aarch64-apple-darwin");
    EXPECT_EQ(resolve("ffmpeg"), dir / "../Resources" / "ffmpeg-aarch64-apple-darwin");
    Placed plain(dir / "ffmpeg");
    EXPECT_EQ(resolve("ffmpeg"), dir / "ffmpeg");
    Placed suffixed(dir / "ffmpeg-aarch64-apple-darwin");
    EXPECT_EQ(resolve("ffmpeg"), dir / "ffmpeg-aarch64-apple-darwin");
    EXPECT_EQ(media::resolve_binary_path("ffmpeg", std::nullopt), fs::path("ffmpeg"));  // no folder: PATH
    {
      // A value of nothing but spaces and tabs counts as unset, so the best file is still chosen.
      ScopedEnv blank("VANTREL_FFMPEG_PATH", "  \t ");
      EXPECT_EQ(resolve("ffmpeg"), dir / "ffmpeg-aarch64-apple-darwin");
    }
    // A real value beats all four files. It is trimmed, and it is returned although nothing exists
    // there: resolving does not check an override, so a wrong one shows up when the program is
    // run.
    ScopedEnv set("VANTREL_FFMPEG_PATH", "  /no/such/ffmpeg  ");
    EXPECT_EQ(resolve("ffmpeg"), fs::path("/no/such/ffmpeg"));
  }
  // A folder named like the program is not a candidate.
  Placed folder(dir / "ffprobe", true);
  ScopedEnv unset_probe("VANTREL_FFPROBE_PATH", std::nullopt);
  EXPECT_EQ(resolve("ffprobe"), fs::path("ffprobe"));
}

// FFmpeg is checked before FFprobe, and the message names the path of the first one that fails, be
// it absent, exiting with a failure status or hanging.
TEST(SidecarAvailability, NamesTheFirstProgramThatFails) {
  test_support::TempFolder tmp;
  // The logging probe creates this file when it runs, which shows whether the check went on to
  // FFprobe.
  const fs::path probe_log = tmp / "probe-ran";
  fs::path ok = write_script(tmp / "ok", "exit 0\n");
  fs::path failing = write_script(tmp / "failing", "exit 1\n");
  // exec replaces the shell with sleep, so killing the child ends the sleep itself and leaves no
  // grandchild behind.
  fs::path hanging = write_script(tmp / "hanging", "exec sleep 30\n");
  fs::path logging_probe = write_script(tmp / "probe", "touch '" + probe_log.string() + "'\nexit 0\n");
  struct Case {
    std::string ffmpeg, ffprobe, message;
    bool probe_runs;
  } cases[] = {
      {"/no/such/ffmpeg", logging_probe.string(),
       "Processing error: FFmpeg is not available (expected at /no/such/ffmpeg).", false},
      {failing.string(), logging_probe.string(),
       "Processing error: FFmpeg is not available (expected at " + failing.string() + ").", false},
      {ok.string(), failing.string(),
       "Processing error: FFprobe is not available (expected at " + failing.string() + ").", false},
      {hanging.string(), ok.string(),
       "Processing error: FFmpeg is not available (expected at " + hanging.string() + ").", false},
      {ok.string(), logging_probe.string(), "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ffmpeg + " / " + c.ffprobe);
    // Each case starts without the log, so a file found afterwards comes from this case's own run.
    fs::remove(probe_log);
    ScopedEnv a("VANTREL_FFMPEG_PATH", c.ffmpeg);
    ScopedEnv b("VANTREL_FFPROBE_PATH", c.ffprobe);
    // Only the hung program meets the bound; the others get one that a busy machine keeps.
    const bool hangs = c.ffmpeg == hanging.string();
    auto began = std::chrono::steady_clock::now();
    auto result = runtime::block_on(media::verify_sidecars_available(hangs ? 500ms : 30s));
    if (hangs) {
      // The limit lies far above the 500 ms bound, to allow for a slow machine, yet below the
      // script's 30 s, so waiting for the script to end by itself would fail here.
      EXPECT_LT(std::chrono::steady_clock::now() - began, 25s);  // killed at the bound, not after 30 s
    }
    if (c.message.empty()) {
      EXPECT_TRUE(result);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().display(), c.message);
    }
    // This tells something about the order of the checks just for cases that use the logging
    // probe; the other scripts never write the log.
    EXPECT_EQ(fs::exists(probe_log), c.probe_runs);
  }
}

// A fake FFprobe printing $FMT, $STREAM and $PACKETS for the three duration questions, with the
// statuses $FMT_STATUS / $STREAM_STATUS.
const char* kFakeProbe = R"(
for a in "$@"; do
  case "$a" in
    format=duration) printf '%s' "$FMT"; [ -n "$FMT_ERR" ] && printf '%s' "$FMT_ERR" >&2; exit ${FMT_STATUS:-0};;
    stream=duration) printf '%s' "$STREAM"; exit ${STREAM_STATUS:-0};;
    stream=nb_read_packets,r_frame_rate) printf '%s' "$PACKETS"; exit 0;;
    format=format_name) printf '%s' "$FORMAT_NAME"; exit 0;;
    stream=codec_name) printf '%s' "$CODEC"; exit 0;;
  esac
done
exit 3
)";

// The questions are asked in the order format, stream, packet count, and the first usable number
// wins. A failing status on the format question ends the probe with FFprobe's own error text
// instead of falling back.
TEST(DurationProbe, FallsBackFromFormatToStreamToPacketCount) {
  test_support::TempFolder tmp;
  ScopedEnv probe("VANTREL_FFPROBE_PATH", write_script(tmp / "ffprobe", kFakeProbe).string());
  // Seconds become whole milliseconds by cutting, not rounding: 12.3456 gives 12345. A format
  // duration of zero is an answer, so the stream's 9 is ignored. Packets are divided by the frame
  // rate: 150 at 30/1 is 5 s, and 300 at 30000/1001 is 300 * 1001 / 30000 = 10.01 s. A rate of
  // 0/0, a missing field or an extra one gives no duration.
  struct Case {
    std::string fmt, stream, packets;
    int fmt_status;
    std::optional<std::int64_t> ms;
    std::string error;
  } cases[] = {
      {"12.3456\n", "", "", 0, 12345, ""},
      {"0.000000", "9", "", 0, 0, ""},
      {"N/A", "7.5", "", 0, 7500, ""},
      {"N/A", "N/A", "30/1,150", 0, 5000, ""},
      {"N/A\n", "", "30000/1001,300\n", 0, 10010, ""},
      {"N/A", "N/A", "0/0,150", 0, std::nullopt,
       "Processing error: Could not determine video duration. Format duration: 'N/A', all fallback methods "
       "failed"},
      {"N/A", "N/A", "150", 0, std::nullopt,
       "Processing error: Could not determine video duration. Format duration: 'N/A', all fallback methods "
       "failed"},
      {"", "", "30/1,150,1", 0, std::nullopt,
       "Processing error: Could not determine video duration. Format duration: '', all fallback methods "
       "failed"},
      {"", "", "", 1, std::nullopt, "Processing error: FFprobe failed: in.mkv: Invalid data found\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fmt + " | " + c.stream + " | " + c.packets);
    // The fake FFprobe inherits these variables and prints them as its answers, so they must stay
    // set until block_on returns.
    ScopedEnv f("FMT", c.fmt), s("STREAM", c.stream), p("PACKETS", c.packets);
    ScopedEnv fs_("FMT_STATUS", std::to_string(c.fmt_status));
    // Set just for the failing case; the expected error carries this text unchanged, with its line
    // break.
    ScopedEnv fe("FMT_ERR",
                 c.fmt_status ? std::optional<std::string>("in.mkv: Invalid data found\n") : std::nullopt);
    auto ms = runtime::block_on(media::probe_duration_ms("in.mkv"));
    if (c.ms) {
      ASSERT_TRUE(ms) << ms.error().display();
      EXPECT_EQ(*ms, *c.ms);
    } else {
      ASSERT_FALSE(ms);
      EXPECT_EQ(ms.error().display(), c.error);
    }
  }
}

// Both probes trim what FFprobe prints, but the format name is also put in lower case while the
// codec name keeps its case.
TEST(FormatAndCodecProbes, TrimAndCase) {
  test_support::TempFolder tmp;
  ScopedEnv probe("VANTREL_FFPROBE_PATH", write_script(tmp / "ffprobe", kFakeProbe).string());
  {
    ScopedEnv name("FORMAT_NAME", "  Matroska,WebM\n");
    auto format = runtime::block_on(media::probe_format_name("x.webm"));
    ASSERT_TRUE(format);
    EXPECT_EQ(*format, "matroska,webm");
  }
  {
    // A blank answer is a success holding no codec, which callers can tell apart from a probe that
    // failed.
    ScopedEnv codec("CODEC", "\n");
    auto none = runtime::block_on(media::probe_stream_codec("x.webm", "v:0"));
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
  }
  ScopedEnv codec("CODEC", "VP9\n");
  auto vp9 = runtime::block_on(media::probe_stream_codec("x.webm", "v:0"));
  ASSERT_TRUE(vp9);
  EXPECT_EQ(vp9->value_or(""), "VP9");
  // This overrides the fake set at the top of the test; a program that cannot be started is an
  // error of the probe, not an empty answer.
  ScopedEnv missing("VANTREL_FFPROBE_PATH", "/no/such/ffprobe");
  auto failed = runtime::block_on(media::probe_format_name("x.webm"));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().display().starts_with("Processing error: Failed to run ffprobe for format: "))
      << failed.error().display();
}

TEST(DurationProbe, RealFfprobeMeasuresARealFileAndReportsAnUnreadableOne) {
  ScopedEnv a("VANTREL_FFMPEG_PATH", std::nullopt), b("VANTREL_FFPROBE_PATH", std::nullopt);
  test_support::TempFolder tmp;
  const fs::path wav = tmp / "tone.wav";
  // A generated tone has an exact length: 1.5 s at 16000 samples a second is 24000 samples, hence
  // the 1500 ms expected below.
  std::vector<std::string> args{"-hide_banner",
                                "-loglevel",
                                "error",
                                "-f",
                                "lavfi",
                                "-i",
                                "sine=frequency=440:sample_rate=16000:duration=1.5",
                                "-ac",
                                "1",
                                wav.string()};
  auto made = runtime::block_on(runtime::run_and_capture("/usr/bin/ffmpeg", args, 30s));
  ASSERT_TRUE(made && made->status.success());
  auto ms = runtime::block_on(media::probe_duration_ms(wav));
  ASSERT_TRUE(ms) << ms.error().display();
  EXPECT_EQ(*ms, 1500);
  auto format = runtime::block_on(media::probe_format_name(wav));
  ASSERT_TRUE(format);
  EXPECT_EQ(*format, "wav");

  // A shell script under a video's name: the file exists and can be opened, so the failure comes
  // from FFprobe not recognising its content.
  write_script(tmp / "junk.mkv", "not a video\n");
  auto junk = runtime::block_on(media::probe_duration_ms(tmp / "junk.mkv"));
  ASSERT_FALSE(junk);
  EXPECT_TRUE(junk.error().display().starts_with("Processing error: FFprobe failed: "))
      << junk.error().display();
}

// The whole value must be a number that fits 64 bits: a leading space, a minus sign or twenty
// nines give the default of 120. A plus sign is accepted, and 0 is kept as 0, not replaced by the
// default. The variable is read again on each call.
TEST(LongThreshold, ReadsAnUnsignedDecimalElse120) {
  struct Case {
    std::optional<std::string> value;
    std::uint64_t want;
  } cases[] = {{std::nullopt, 120},           {"", 120},   {"abc", 120}, {" 30", 120}, {"-5", 120},
               {"99999999999999999999", 120}, {"+30", 30}, {"0", 0},     {"600", 600}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    ScopedEnv env("VIDEO_LONG_THRESHOLD_SECS", c.value);
    EXPECT_EQ(media::resolve_long_threshold_secs(), c.want);
  }
}

}  // namespace
}  // namespace vantrel::dictation_test
