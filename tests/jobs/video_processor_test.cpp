// The video analysis processor end to end on the headless host: queued video jobs on a real
// recording (made with FFmpeg's lavfi sources at test time), real FFmpeg and FFprobe, the job
// system, and the fake server's analysis endpoint.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <limits>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "jobs/job_context.hpp"
#include "jobs/job_system.hpp"
#include "job_processors/video_analysis_processor.hpp"
#include "processor_test_support.hpp"
#include "runtime/process.hpp"
#include "headless/executable_file.hpp"
#include "headless/scoped_env.hpp"
#include "headless/hang_guard.hpp"

namespace vantrel::jobs::testing {
namespace {

using fake_server::RecordedRequest;
using fake_server::Reply;

constexpr std::string_view kAnalyze = "/api/llm/video/analyze";

using ScopedVar = vantrel::test_support::ScopedEnv;

// A 10 s WebM recording (VP8 and Opus, 320x240, 10 frames per second, a key frame every second).
struct Recording {
  test_support::TempFolder dir;
  fs::path path = dir.path() / "clip.webm";
  // Runs FFmpeg while the object is being constructed. It needs the folder and the path, so both
  // must stay declared before it. A start that fails and an exit code other than zero both end as
  // false, which SetUp turns into a readable failure.
  bool ok = [this] {
    auto made = runtime::block_on(runtime::run_and_capture(
        "ffmpeg",
        {"-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=10", "-f", "lavfi", "-i",
         "sine=frequency=440:sample_rate=48000", "-t", "10", "-c:v", "libvpx", "-b:v", "300k", "-g", "10", "-c:a",
         "libopus", "-shortest", "file:" + path.string()},
        std::chrono::seconds(120)));
    return made && made->status.success();
  }();
  static const Recording& get() {
    // Made at the first call and kept until the process ends, so the tests share one file and
    // FFmpeg encodes it once. Tests must not change or remove it.
    static Recording recording;
    return recording;
  }
};

// Builds the metadata a queued video job carries. A duration of 0 makes the processor find the
// length itself, and the null system prompt is expected to be left out of the request altogether.
std::string video_metadata(const std::string& path, std::int64_t duration_ms, float framerate = 10.0f) {
  Json data = {{"videoPath", path},           {"prompt", "Describe the screen"}, {"model", "google/gemini"},
               {"temperature", 0.2},          {"systemPrompt", nullptr},         {"durationMs", duration_ms},
               {"framerate", framerate}};
  return Json{{"jobPayloadForWorker", {{"type", "VideoAnalysis"}, {"data", data}}}, {"taskData", Json::object()}}.dump();
}

// The chunk index of a chunk request ("{job}_{index}"), or -1.
int chunk_of(const RecordedRequest& req) {
  for (const auto& part : req.parts)
    if (part.name == "requestId") {
      // The search runs from the end, so underscores in the job id do no harm: "long1_2" gives 2.
      // An id without an underscore, as on the short road, gives -1.
      auto at = part.content.rfind('_');
      if (at != std::string::npos) return std::atoi(part.content.c_str() + at + 1);
    }
  return -1;
}

Reply chunk_answer(int index, int prompt_tokens, std::optional<int> cached = std::nullopt) {
  // The total of 99 does not match the other two counts. A merged result that shows their sum
  // therefore proves that the reported total was not used.
  Json usage = {{"promptTokens", prompt_tokens}, {"completionTokens", 2}, {"totalTokens", 99}};
  if (cached) usage["cachedTokens"] = *cached;
  return Reply::json(200, Json{{"analysis", "part " + std::to_string(index)}, {"usage", usage}}.dump());
}

// Children of this process whose command name is `comm`.
std::vector<int> children_named(const std::string& comm) {
  std::vector<int> out;
  const int self = ::getpid();
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    // Process folders have purely numeric names, so everything else in /proc is passed over.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    // The command name stands in parentheses and may itself contain blanks or parentheses, so it
    // runs from the first "(" to the last ")". A process that ended since the listing leaves an
    // empty line, which the next check skips.
    auto open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    // Skips the closing parenthesis and the blank after it, so that the state and the parent's id
    // are the next two fields.
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    int ppid = 0;
    rest >> state >> ppid;
    // Zombies do not count: such a child has ended and only waits to be collected. Grandchildren
    // are missed, since the parent must be this very process.
    if (ppid == self && state != 'Z' && line.substr(open + 1, close - open - 1) == comm) out.push_back(std::stoi(name));
  }
  return out;
}

class VideoJobs : public ProcessorHost {
 protected:
  void SetUp() override {
    ProcessorHost::SetUp();
    // A failed assertion here skips the test body, but TearDown still runs. That is why TearDown
    // checks whether the job system was ever created.
    ASSERT_TRUE(Recording::get().ok) << "FFmpeg could not make the recording";
    fs::create_directories(runtime_dir);
    temp_dir = runtime_dir / "com.vantrel" / "temp";
    const auto start = std::chrono::steady_clock::now();
    const std::int64_t wall = fake_server::unix_now() * 1000;
    system = std::make_shared<JobSystem>();
    // The queue's clock starts at the real time and runs fifty times as fast, so a back-off wait
    // of 50 s passes in one. The start values are captured by value because the queue keeps
    // calling this after SetUp has returned.
    system->queue = JobQueue::create([start, wall] {
      auto real = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
      return wall + real.count() * 50;
    });
    system->registry = std::make_shared<JobRegistry>();
  }
  void TearDown() override {
    // The queue has to stop before the job system is released and before the base class takes down
    // the host that running jobs still use.
    if (system) run(system->queue->shutdown());
    system.reset();
    ProcessorHost::TearDown();
  }

  // Called last in the set-up of each test, once the row is inserted and the variables, limits and
  // server answers are in place, so that the job finds all of them when it starts.
  void start_jobs() {
    std::vector<std::shared_ptr<JobProcessor>> processors{job_processors::make_video_analysis_processor()};
    ASSERT_TRUE(run(guard.start(system, app.handle(), processors)).has_value());
  }

  // A bound against a hang only: a failing job goes through its retries and back-off waits, each
  // attempt with real FFmpeg work, which takes minutes on a busy machine.
  bool reaches(const std::string& id, const std::string& status, std::chrono::milliseconds within = 300s) {
    return test_support::eventually([&] { return column(id, "status") == status; }, within);
  }

  std::vector<fs::path> leftovers() const {
    std::vector<fs::path> out;
    std::error_code ec;
    // The error code overload makes a missing folder count as empty and not throw. The check thus
    // also holds for jobs that never created a temporary folder.
    for (const auto& entry : fs::directory_iterator(temp_dir, ec)) out.push_back(entry.path());
    return out;
  }

  // Long road: every video longer than 3 s, cut into 3 s chunks (four for the 10 s recording).
  void long_road() {
    // The overrides are kept in a member, since plain local variables would be gone when this
    // function returns. Equal minimum and maximum fix the chunk length, whatever the processor
    // would choose by itself.
    vars.emplace_back(std::make_unique<ScopedVar>("VIDEO_LONG_THRESHOLD_SECS", "3"));
    vars.emplace_back(std::make_unique<ScopedVar>("VIDEO_ANALYSIS_MIN_CHUNK_SECS", "3"));
    vars.emplace_back(std::make_unique<ScopedVar>("VIDEO_ANALYSIS_MAX_CHUNK_SECS", "3"));
  }

  fs::path runtime_dir = dir.path() / "runtime";
  fs::path temp_dir;
  ScopedVar xdg{"XDG_RUNTIME_DIR", (dir.path() / "runtime").string()};
  // These variables are cleared for every test, so settings in the environment of whoever runs the
  // suite cannot change which road a video takes or how many chunks go up at once.
  ScopedVar threshold{"VIDEO_LONG_THRESHOLD_SECS", std::nullopt};
  ScopedVar concurrency{"VIDEO_ANALYSIS_CHUNK_CONCURRENCY", std::nullopt};
  ScopedVar attempts{"VIDEO_ANALYSIS_CHUNK_SPLIT_ATTEMPTS", std::nullopt};
  // Declared after the cleared variables and thus destroyed before them. The overrides of
  // long_road() have to go first, as they lie on top of the cleared threshold.
  std::vector<std::unique_ptr<ScopedVar>> vars;
  JobSystemPtr system;
  JobSystemStartGuard guard;
};

TEST_F(VideoJobs, ShortRoadCompletesWithTheAnalysisUsageAndCost) {
  insert("v1", "video_analysis", video_metadata(Recording::get().path.string(), 10'000, 29.97f));
  start_jobs();
  ASSERT_TRUE(reaches("v1", "completed")) << column("v1", "status") << " " << column("v1", "error_message");
  EXPECT_EQ(column("v1", "response"),
            R"({"analysis":"A short screen recording.","usage":{"completionTokens":5,"promptTokens":10,"totalTokens":15}})");
  EXPECT_EQ(column("v1", "tokens_sent"), "10");
  EXPECT_EQ(column("v1", "tokens_received"), "5");
  EXPECT_EQ(column("v1", "actual_cost"), "0.0012");

  auto sent = server.requests(kAnalyze);
  ASSERT_EQ(sent.size(), 1u);
  std::map<std::string, std::string> parts;
  // For the video part the file name is kept in place of its bytes, which is all the check below
  // needs.
  for (const auto& p : sent[0].parts) parts[p.name] = p.name == "video" ? p.filename : p.content;
  EXPECT_EQ(parts["requestId"], "v1");
  EXPECT_EQ(parts["framerate"], "20");  // 29.97 capped at 20
  EXPECT_EQ(parts["durationMs"], "10000");
  EXPECT_EQ(parts["video"], "clip.webm");
  EXPECT_FALSE(parts.contains("systemPrompt"));
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(VideoJobs, LongRoadJoinsTheChunksInOrderUnderTheConcurrencyBound) {
  long_road();
  ScopedVar bound("VIDEO_ANALYSIS_CHUNK_CONCURRENCY", "2");
  // The counts differ by chunk so that the sums tell something: prompts of 10, 11, 12 and 13 give
  // 46, completions give 8, and together 54. Only chunk 1 reports cached tokens. The delay keeps
  // the requests overlapping, without which the peak might never reach the bound.
  server.set_responder("POST", std::string(kAnalyze), [](const RecordedRequest& req) -> std::optional<Reply> {
    const int index = chunk_of(req);
    return chunk_answer(index, 10 + index, index == 1 ? std::optional<int>(4) : std::nullopt)
        .with_delay(std::chrono::milliseconds(300));
  });
  insert("long1", "video_analysis", video_metadata(Recording::get().path.string(), 0));  // duration probed
  start_jobs();
  ASSERT_TRUE(reaches("long1", "completed")) << column("long1", "status") << " " << column("long1", "error_message");

  auto response = Json::parse(column("long1", "response"));
  EXPECT_EQ(response["analysis"], "part 0\n\npart 1\n\npart 2\n\npart 3");
  EXPECT_EQ(response["usage"], Json({{"completionTokens", 8}, {"promptTokens", 46}, {"totalTokens", 54}}));
  ASSERT_EQ(response["chunks"].size(), 4u);
  std::int64_t start = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    const auto& chunk = response["chunks"][i];
    EXPECT_EQ(chunk["index"], i);
    // Each chunk has to begin where the one before it ended, so the four ranges cover the
    // recording without gap or overlap.
    EXPECT_EQ(chunk["startMs"], start);
    EXPECT_GT(chunk["endMs"].get<std::int64_t>(), start);
    start = chunk["endMs"];
  }
  // After the loop this holds the end of the last chunk. It may differ from the 10 s of the
  // recording by up to 150 ms.
  EXPECT_NEAR(start, 10'000, 150);
  EXPECT_EQ(column("long1", "tokens_sent"), "46");
  EXPECT_EQ(column("long1", "tokens_received"), "8");
  // An exact match proves two things: the bound was never exceeded, and the chunks really went up
  // side by side.
  EXPECT_EQ(server.peak_in_flight(kAnalyze), 2u);
  // The cost estimate saw the cached tokens.
  auto estimate = server.requests("/api/models/estimate-cost");
  ASSERT_EQ(estimate.size(), 1u);
  EXPECT_EQ(Json::parse(estimate[0].body)["cacheReadTokens"], 4);
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(VideoJobs, ChunksFinishingInReverseOrderGiveTheSameText) {
  long_road();
  // The bound must be at least four here. With fewer, chunk 3 would never be sent while the
  // earlier ones wait for it, and the wait below would run into its time limit.
  ScopedVar bound("VIDEO_ANALYSIS_CHUNK_CONCURRENCY", "8");
  std::mutex mutex;
  std::condition_variable changed;
  int arrived = 0;
  std::vector<int> finished;
  server.set_responder("POST", std::string(kAnalyze), [&](const RecordedRequest& req) -> std::optional<Reply> {
    const int index = chunk_of(req);
    // The requests are answered concurrently, so the counter and the list are shared and need the
    // lock. The wait gives it up, which is how the other answers get in.
    std::unique_lock lock(mutex);
    ++arrived;
    changed.notify_all();
    // Once all four are in flight, the answers come back last chunk first: each after the next one's.
    changed.wait_for(lock, 120s, [&] {
      // Chunk 3 waits only for all four to arrive. The others also wait until the chunk after them
      // is in the list, which forces the order 3, 2, 1, 0. If the time limit passes, the answer is
      // sent anyway, and the order check at the end fails instead of the test hanging.
      return arrived >= 4 && (index == 3 || std::find(finished.begin(), finished.end(), index + 1) != finished.end());
    });
    finished.push_back(index);
    changed.notify_all();
    return chunk_answer(index, 1);
  });
  insert("rev1", "video_analysis", video_metadata(Recording::get().path.string(), 10'000));
  start_jobs();
  ASSERT_TRUE(reaches("rev1", "completed")) << column("rev1", "error_message");
  EXPECT_EQ(Json::parse(column("rev1", "response"))["analysis"], "part 0\n\npart 1\n\npart 2\n\npart 3");
  // The lock is needed for reading too, because the list was filled by the responder's threads.
  std::lock_guard lock(mutex);
  EXPECT_EQ(finished, (std::vector<int>{3, 2, 1, 0}));
}

// Chunk counts whose sum leaves the 32-bit range: the response holds the exact sums, the job's
// 32-bit token columns the largest count, never a negative one.
TEST_F(VideoJobs, LargeChunkCountsAreSummedWithoutWrapping) {
  long_road();
  // Held in 64 bits so that 4 * kMax in the expectations does not overflow itself. Being static,
  // it can be used in the lambda without a capture.
  static constexpr std::int64_t kMax = std::numeric_limits<std::int32_t>::max();
  server.set_responder("POST", std::string(kAnalyze), [](const RecordedRequest& req) -> std::optional<Reply> {
    Json usage = {{"promptTokens", kMax}, {"completionTokens", kMax}, {"totalTokens", kMax}, {"cachedTokens", kMax}};
    return Reply::json(200, Json{{"analysis", "part " + std::to_string(chunk_of(req))}, {"usage", usage}}.dump());
  });
  insert("big1", "video_analysis", video_metadata(Recording::get().path.string(), 10'000));
  start_jobs();
  ASSERT_TRUE(reaches("big1", "completed")) << column("big1", "error_message");
  auto response = Json::parse(column("big1", "response"));
  EXPECT_EQ(response["usage"], Json({{"completionTokens", 4 * kMax}, {"promptTokens", 4 * kMax}, {"totalTokens", 8 * kMax}}));
  // Four times the maximum does not fit the column, so the largest 32-bit value is stored in its
  // place.
  EXPECT_EQ(column("big1", "tokens_sent"), std::to_string(kMax));
  EXPECT_EQ(column("big1", "tokens_received"), std::to_string(kMax));
  auto estimate = server.requests("/api/models/estimate-cost");
  ASSERT_EQ(estimate.size(), 1u);
  // The estimate is asked for with the exact sums and not with the capped column values, so the
  // cost follows the real usage.
  EXPECT_EQ(Json::parse(estimate[0].body)["inputTokens"], 4 * kMax);
  EXPECT_EQ(Json::parse(estimate[0].body)["cacheReadTokens"], 4 * kMax);
}

TEST_F(VideoJobs, AFailingChunkCancelsTheOthers) {
  long_road();
  ScopedVar bound("VIDEO_ANALYSIS_CHUNK_CONCURRENCY", "1");
  ScopedVar once("VIDEO_ANALYSIS_CHUNK_SPLIT_ATTEMPTS", "1");
  server.set_responder("POST", std::string(kAnalyze), [](const RecordedRequest& req) -> std::optional<Reply> {
    // With a bound of one the chunks go up strictly in turn, so a failure of chunk 1 comes while 2
    // and 3 are still unsent. That makes it possible to tell that they were called off.
    if (chunk_of(req) == 1) return Reply::json(500, R"({"error_type":"internal_error","message":"model crashed"})");
    return chunk_answer(chunk_of(req), 1);
  });
  insert("fail1", "video_analysis", video_metadata(Recording::get().path.string(), 10'000));
  start_jobs();
  ASSERT_TRUE(reaches("fail1", "failed"));
  EXPECT_NE(column("fail1", "error_message").find("Chunk 1 analysis failed"), std::string::npos)
      << column("fail1", "error_message");
  // One at a time, and nothing after the failure: chunks 0 and 1 per attempt (four attempts).
  for (const auto& req : server.requests(kAnalyze)) EXPECT_LE(chunk_of(req), 1);
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(VideoJobs, ATimeOutLeavesNoFfmpegChildAndNoChunkFolder) {
  long_road();
  // Long enough for the re-mux and the probes before the split even on a busy machine; the split
  // itself never ends, so the time-out is what ends the job.
  system->limits.job_timeout = std::chrono::seconds(15);
  // An FFmpeg that answers "-version" and then never finishes a split.
  const fs::path script = dir.path() / "ffmpeg-hangs";
  // The exec matters: sleep takes the place of the shell and so becomes a direct child of this
  // process, where children_named can find it. Started without exec, it would be a child of the
  // shell and both checks below would miss it.
  vantrel::test_support::write_executable(script, "#!/bin/sh\n[ \"$1\" = \"-version\" ] && exit 0\nexec sleep 600\n");
  ScopedVar ffmpeg("VANTREL_FFMPEG_PATH", script.string());
  insert("slow1", "video_analysis", video_metadata(Recording::get().path.string(), 10'000));
  start_jobs();
  bool split_ran = test_support::eventually([&] { return !children_named("sleep").empty(); }, test_support::kHangGuard);
  EXPECT_TRUE(split_ran);
  // Shows that the folder exists while the split hangs. Without this the later check for an empty
  // temporary folder would also pass if none had ever been made.
  EXPECT_TRUE(fs::exists(temp_dir / "video_chunks_slow1"));
  ASSERT_TRUE(reaches("slow1", "failed"));
  EXPECT_NE(column("slow1", "error_message").find("timed out"), std::string::npos) << column("slow1", "error_message");
  EXPECT_TRUE(test_support::eventually([&] { return children_named("sleep").empty(); }, test_support::kHangGuard));
  EXPECT_TRUE(leftovers().empty());
  // The split never finished, so no chunk may have been uploaded by any of the attempts.
  EXPECT_EQ(server.request_count(kAnalyze), 0u);
}

TEST_F(VideoJobs, ACancelWhileTheChunksGoUpStopsThem) {
  long_road();
  ScopedVar bound("VIDEO_ANALYSIS_CHUNK_CONCURRENCY", "1");
  server.set_responder("POST", std::string(kAnalyze), [](const RecordedRequest& req) -> std::optional<Reply> {
    // The gate is opened only after the job is seen to end. The cancel must therefore break off an
    // upload still waiting for its answer, since no answer will come to help it along.
    return chunk_answer(chunk_of(req), 1).held_until("job-ended");  // no answer while the job runs
  });
  insert("cancel1", "video_analysis", video_metadata(Recording::get().path.string(), 10'000));
  start_jobs();
  ASSERT_TRUE(server.wait_for_requests(kAnalyze, 1, 120s));
  sql("UPDATE background_jobs SET status = 'canceled', error_message = 'Canceled by user' WHERE id = 'cancel1'");
  // The status is already set by the statement above and says nothing about the job's end. The
  // removal of the chunk folder is what shows that the processor has stopped.
  const bool ended = test_support::eventually([&] { return leftovers().empty(); }, test_support::kHangGuard);
  // Opened before the assertion, so that the held answer is released even when the test fails at
  // the next line.
  server.open_gate("job-ended");
  ASSERT_TRUE(ended);
  // Gives a wrongly continued job time to send its next chunk. Checked at once, the count of one
  // would prove little.
  std::this_thread::sleep_for(std::chrono::milliseconds(2000));
  EXPECT_EQ(server.request_count(kAnalyze), 1u);
  EXPECT_EQ(column("cancel1", "status"), "canceled");
  // The answer released after the cancel must not reach the row. The column helper gives an SQL
  // null as the text "NULL".
  EXPECT_EQ(column("cancel1", "response"), "NULL");
}

TEST_F(VideoJobs, ASplitWithoutChunksIsAnError) {
  long_road();
  const fs::path script = dir.path() / "ffmpeg-writes-nothing";
  // Reports success for every call but writes no file. An exit code of zero must not be enough for
  // the split to count as done.
  vantrel::test_support::write_executable(script, "#!/bin/sh\nexit 0\n");
  ScopedVar ffmpeg("VANTREL_FFMPEG_PATH", script.string());
  insert("empty1", "video_analysis", video_metadata(Recording::get().path.string(), 10'000));
  start_jobs();
  ASSERT_TRUE(reaches("empty1", "failed"));
  EXPECT_NE(column("empty1", "error_message").find("Video split produced no chunks"), std::string::npos)
      << column("empty1", "error_message");
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(VideoJobs, AJobIdThatLeadsOutOfTheTemporaryFolderIsNeverUsedAsAPath) {
  long_road();
  // What the id would reach if it were used as it is.
  const fs::path victim = runtime_dir / "com.vantrel" / "victim";
  fs::create_directories(victim);
  std::ofstream(victim / "keep.txt") << "keep";
  // The folder has to exist for the path to resolve: "video_chunks_" joined with the id below
  // enters video_chunks_x, goes up twice out of the temporary folder and ends at the victim
  // folder. The clean-up after the job would then remove it.
  fs::create_directories(temp_dir / "video_chunks_x");
  const std::string id = "x/../../victim";
  insert(id, "video_analysis", video_metadata(Recording::get().path.string(), 10'000));
  start_jobs();
  ASSERT_TRUE(reaches(id, "completed")) << column(id, "error_message");
  EXPECT_TRUE(fs::exists(victim / "keep.txt"));
  EXPECT_TRUE(fs::exists(temp_dir / "video_chunks_x"));
  // The folder made above is the only one left. The job has removed its own and has not taken this
  // one for it.
  EXPECT_EQ(leftovers(), std::vector<fs::path>{temp_dir / "video_chunks_x"});
  // For such an id the name is the usual prefix and 32 characters, whatever the id's length. A
  // plain id like slow1 is used as it is.
  EXPECT_EQ(job_processors::chunk_folder_name(id).size(), std::string("video_chunks_").size() + 32);
}

TEST_F(VideoJobs, NoSplitAttemptsIsRefused) {
  long_road();
  ScopedVar none("VIDEO_ANALYSIS_CHUNK_SPLIT_ATTEMPTS", "0");
  insert("zero1", "video_analysis", video_metadata(Recording::get().path.string(), 10'000));
  start_jobs();
  ASSERT_TRUE(reaches("zero1", "failed"));
  EXPECT_NE(column("zero1", "error_message").find("VIDEO_ANALYSIS_CHUNK_SPLIT_ATTEMPTS must be at least 1"),
            std::string::npos)
      << column("zero1", "error_message");
  // The setting is refused before any upload, so a wrong value costs no analysis requests.
  EXPECT_EQ(server.request_count(kAnalyze), 0u);
}

// The analysis is already paid for when the estimate is asked, so a failed estimate must not fail
// the job. The cost stays null instead of 0, and the row is not marked as finalized.
TEST_F(VideoJobs, AFailedCostEstimateLeavesTheCostUnknown) {
  server.set_fixed("POST", "/api/models/estimate-cost", Reply::json(500, R"({"error_type":"internal_error","message":"x"})"));
  insert("cost1", "video_analysis", video_metadata(Recording::get().path.string(), 10'000));
  start_jobs();
  ASSERT_TRUE(reaches("cost1", "completed")) << column("cost1", "error_message");
  EXPECT_EQ(column("cost1", "actual_cost"), "NULL");
  EXPECT_EQ(column("cost1", "is_finalized"), "0");
}

TEST(VideoProcessorRules, FrameRatesConcurrencyMergeAndCost) {
  EXPECT_EQ(job_processors::request_frame_rate(0.0f), 1u);
  EXPECT_EQ(job_processors::request_frame_rate(-3.0f), 1u);
  // Rounds to the nearest whole rate, halves upwards, and keeps the result within 1 to 20. Zero,
  // negative rates and NaN all end at 1.
  EXPECT_EQ(job_processors::request_frame_rate(2.5f), 3u);
  EXPECT_EQ(job_processors::request_frame_rate(30.0f), 20u);
  EXPECT_EQ(job_processors::request_frame_rate(std::nanf("")), 1u);
  EXPECT_EQ(job_processors::reencode_frame_rate(0.5f), 0.5f);
  // Only rates above 0 and below 1 call for re-encoding. From 1.0 on the result is empty and the
  // stream is copied.
  EXPECT_EQ(job_processors::reencode_frame_rate(1.0f), std::nullopt);
  EXPECT_EQ(job_processors::reencode_frame_rate(0.0f), std::nullopt);  // unknown rate: stream copy
  {
    ScopedVar unset("VIDEO_ANALYSIS_CHUNK_CONCURRENCY", std::nullopt);
    EXPECT_EQ(job_processors::chunk_concurrency(14.9f), 3u);
    // The limit belongs to the upper side: below 15 frames per second three chunks go up at once,
    // from 15 on two. NaN gets the lower number as well.
    EXPECT_EQ(job_processors::chunk_concurrency(15.0f), 2u);
    EXPECT_EQ(job_processors::chunk_concurrency(std::nanf("")), 2u);
  }
  {
    ScopedVar zero("VIDEO_ANALYSIS_CHUNK_CONCURRENCY", "0");
    // A zero counts as not set and falls back to the choice by frame rate, since a bound of zero
    // would let no chunk through.
    EXPECT_EQ(job_processors::chunk_concurrency(10.0f), 3u);
    ScopedVar huge("VIDEO_ANALYSIS_CHUNK_CONCURRENCY", "100000");
    EXPECT_EQ(job_processors::chunk_concurrency(10.0f), job_processors::kMaxChunkConcurrency);
  }

  using job_processors::ChunkAnalysis;
  auto merged = job_processors::merge_chunk_analyses({ChunkAnalysis{1, "", {1, 1, 1, std::nullopt}},
                                                  ChunkAnalysis{0, "first", {10, 5, 99, 3}}});
  ASSERT_TRUE(merged);
  // The chunks are passed in reverse and come out by index. The empty text of chunk 1 still takes
  // its place, hence the separator at the end.
  EXPECT_EQ(merged->analysis, "first\n\n");
  EXPECT_EQ(merged->prompt_tokens, 11);
  EXPECT_EQ(merged->completion_tokens, 6);
  // 11 and 6 make 17, while the totals of 99 and 1 given by the chunks are ignored. The missing
  // cached count of chunk 1 adds nothing, which leaves 3.
  EXPECT_EQ(merged->total_tokens, 17);
  EXPECT_EQ(merged->cached_tokens, 3);

  // Sums past the 32-bit range stay exact (summed in 64 bits), also the total.
  constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
  auto large = job_processors::merge_chunk_analyses({ChunkAnalysis{0, "a", {kMax, kMax, 0, kMax}},
                                                 ChunkAnalysis{1, "b", {1, kMax, 0, 1}}});
  ASSERT_TRUE(large);
  EXPECT_EQ(large->prompt_tokens, std::int64_t{kMax} + 1);
  EXPECT_EQ(large->completion_tokens, 2 * std::int64_t{kMax});
  // The total is kMax + 1 prompt tokens and twice kMax completion tokens. The zeros passed as
  // totals have no part in it.
  EXPECT_EQ(large->total_tokens, 3 * std::int64_t{kMax} + 1);
  EXPECT_EQ(large->cached_tokens, std::int64_t{kMax} + 1);

  // The cost is accepted only as text that holds a number. A JSON number, other text and a missing
  // field all give no cost rather than an error.
  EXPECT_EQ(job_processors::cost_from_estimate(Json{{"estimatedCost", "0.0012"}}), 0.0012);
  EXPECT_EQ(job_processors::cost_from_estimate(Json{{"estimatedCost", 0.5}}), std::nullopt);
  EXPECT_EQ(job_processors::cost_from_estimate(Json{{"estimatedCost", "abc"}}), std::nullopt);
  EXPECT_EQ(job_processors::cost_from_estimate(Json::object()), std::nullopt);
}

}  // namespace
}  // namespace vantrel::jobs::testing
