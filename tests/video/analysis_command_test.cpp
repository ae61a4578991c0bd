// The video analysis command against the fake server: one upload or chunks, the multipart form,
// the joined result, and its failures.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <regex>

#include "api_clients/http_client.hpp"
#include "app_state/app_state.hpp"
#include "auth/token_manager.hpp"
#include "fake_server.hpp"
#include "framework/app_handle.hpp"
#include "platform/testing/memory_keychain.hpp"
#include "video/analysis_command.hpp"
#include "video_test_support.hpp"

namespace vantrel::video::testing {
namespace {

using fake_server::RecordedRequest;
using fake_server::Reply;
using Json = nlohmann::json;

constexpr std::string_view kAnalyze = "/api/llm/video/analyze";

// The chunk index in a chunk request's prompt, or -1.
int chunk_index(const RecordedRequest& req) {
  // A prompt without the marker, as in a whole-file upload, falls through to -1, so callers can
  // tell the two kinds of request apart.
  for (const auto& part : req.parts) {
    if (part.name != "prompt") continue;
    std::smatch m;
    // Static, so the pattern is compiled once although the responders ask for the index of each
    // request they answer.
    static const std::regex index(R"(\[Chunk info: index=(\d+), start_ms=)");
    if (std::regex_search(part.content, m, index)) return std::stoi(m[1]);
  }
  return -1;
}

std::string part(const RecordedRequest& req, const std::string& name) {
  for (const auto& p : req.parts)
    if (p.name == name) return p.content;
  return "<none>";
}

// Each test gets its own folder, fake server, keychain and signed-in state, so tokens, request
// logs and chunk folders do not carry over from one test to the next. Tests build a call, run it
// to completion, then read what the server recorded.
class AnalysisCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Recordings::get().ok) << "FFmpeg could not make the recordings";
    state = std::make_shared<app_state::AppState>(
        std::make_shared<api_clients::HttpClient>(api_clients::HttpClientSettings::app_state()));
    state->set_server_url(server.base_url());
    tokens = std::make_shared<auth::TokenManager>(std::make_shared<platform::testing::MemoryKeychain>());
    // The token is dated an hour ahead, so a test starts signed in. A failed assertion here also
    // keeps the test body from running against a half-built fixture.
    ASSERT_TRUE(run(tokens->set(fake_server::make_jwt(fake_server::unix_now() + 3600))).has_value());
  }

  // The default duration matches the 10 s recordings. Model, temperature and system prompt stay
  // unset, so a test that says nothing about them sees the command's own defaults.
  VideoAnalysisCall call(const fs::path& video, std::int64_t duration_ms = 10'000) {
    VideoAnalysisCall c;
    c.app = framework::AppHandle{};
    c.state = state;
    c.tokens = tokens;
    c.video_path = video.string();
    c.prompt = "Describe the screen";
    c.duration_ms = duration_ms;
    c.framerate = 10;
    return c;
  }

  // The WebM recording padded with zero bytes to exactly `size` bytes (FFmpeg ignores the tail).
  fs::path padded_recording(std::uint64_t size) {
    fs::path out = dir.path() / ("padded-" + std::to_string(size) + ".webm");
    std::string bytes = read_file(Recordings::get().webm);
    // resize also cuts: a size below the recording's own length would truncate the clip instead of
    // padding it, so callers must ask for more than that.
    bytes.resize(size, '\0');
    write_file(out, bytes);
    return out;
  }

  // Answers each chunk with "analysis of chunk N" and its usage.
  void answer_chunks_by_index() {
    // The answer depends only on the index in the prompt, so the joined text shows which chunk
    // each piece came from. A request without a marker would be answered as "chunk -1".
    server.set_responder("POST", std::string(kAnalyze), [](const RecordedRequest& req) -> std::optional<Reply> {
      const int index = chunk_index(req);
      return Reply::json(200, Json{{"analysis", "analysis of chunk " + std::to_string(index)},
                                   {"usage", {{"promptTokens", 1}, {"completionTokens", 1}, {"totalTokens", 2}}}}
                                  .dump());
    });
  }

  std::vector<fs::path> chunk_folders() const {
    std::vector<fs::path> out;
    // With the error code, a runtime folder that cannot be opened gives an empty list instead of
    // an exception. The search is recursive, so the chunk folder may sit at any depth below it.
    std::error_code ec;
    for (const auto& entry : fs::recursive_directory_iterator(dir.path() / "runtime", ec))
      if (entry.path().filename().string().starts_with("vantrel_video_chunks_")) out.push_back(entry.path());
    return out;
  }

  // Declared first because members are initialised in this order and the two after it read its
  // path.
  test_support::TempFolder dir;
  ScopedEnv runtime_dir{"XDG_RUNTIME_DIR", (dir.path() / "runtime").string()};
  // A member so that the folder is created during construction, before SetUp and the test body
  // run.
  bool made_runtime_dir = fs::create_directories(dir.path() / "runtime");
  // These three are cleared so that values from the developer's own environment do not change the
  // outcome; a test that needs one sets it again in its own scope.
  ScopedEnv no_server{"VANTREL_SERVER_URL", std::nullopt};
  ScopedEnv no_model{"VANTREL_MODEL", std::nullopt};
  ScopedEnv no_force{"VANTREL_FORCE_CHUNKING", std::nullopt};
  fake_server::FakeServer server;
  std::shared_ptr<app_state::AppState> state;
  std::shared_ptr<auth::TokenManager> tokens;
};

TEST_F(AnalysisCommand, AFileOfExactlyTheLimitGoesUpWhole) {
  // The limit counts in units of 1024 * 1024 bytes, so 1 means 1'048'576. This size still goes up
  // whole and the next test's 1'048'577 does not: the bound is inclusive.
  ScopedEnv limit("VIDEO_ANALYSIS_MAX_UPLOAD_MB", "1");
  const fs::path video = padded_recording(1'048'576);
  auto c = call(video);
  c.system_prompt = "  Be brief.  ";
  auto result = run(vantrel_analyze_video_entry(c));
  ASSERT_TRUE(result.has_value()) << result.error().display();
  // The server's answer, unchanged.
  EXPECT_EQ(result->dump(),
            R"({"analysis":"A short screen recording.","usage":{"completionTokens":5,"promptTokens":10,"totalTokens":15}})");

  auto requests = server.requests(kAnalyze);
  ASSERT_EQ(requests.size(), 1u);
  const auto& req = requests[0];
  std::vector<std::string> names;
  for (const auto& p : req.parts) names.push_back(p.name);
  // The order matters to the checks below, which take the video as parts[5]. The optional system
  // prompt comes after it, so leaving that out does not shift the index.
  EXPECT_EQ(names, (std::vector<std::string>{"prompt", "model", "temperature", "durationMs", "framerate", "video",
                                             "systemPrompt"}));
  EXPECT_EQ(part(req, "prompt"), "Describe the screen");
  // Neither the call nor the environment names a model or a temperature, so this and the next line
  // pin the built-in defaults.
  EXPECT_EQ(part(req, "model"), "google/gemini-3-pro-preview");
  EXPECT_EQ(part(req, "temperature"), "0.4");
  EXPECT_EQ(part(req, "durationMs"), "10000");
  EXPECT_EQ(part(req, "framerate"), "10");
  EXPECT_EQ(part(req, "systemPrompt"), "Be brief.");
  EXPECT_EQ(req.parts[5].filename, video.filename().string());
  EXPECT_EQ(req.parts[5].content_type, "video/webm");
  EXPECT_EQ(req.parts[5].content.size(), 1'048'576u);
  EXPECT_EQ(req.header("X-Title"), "Vantrel Desktop");
  EXPECT_EQ(req.bearer(), run(tokens->get()).value());
  EXPECT_TRUE(chunk_folders().empty());
}

TEST_F(AnalysisCommand, OneByteMoreIsChunkedAndTheAnalysesJoinedInOrder) {
  ScopedEnv limit("VIDEO_ANALYSIS_MAX_UPLOAD_MB", "1");
  // Equal bounds fix the target length at 3 s. Cuts fall on key frames and may come later than
  // that, which is why the number of chunks is only checked from below.
  ScopedEnv min("VIDEO_ANALYSIS_MIN_CHUNK_SECS", "3");
  ScopedEnv max("VIDEO_ANALYSIS_MAX_CHUNK_SECS", "3");
  answer_chunks_by_index();
  auto result = run(vantrel_analyze_video_entry(call(padded_recording(1'048'577))));
  ASSERT_TRUE(result.has_value()) << result.error().display();

  auto requests = server.requests(kAnalyze);
  ASSERT_GE(requests.size(), 3u);
  // The expected result, built from what was sent: every chunk in order, its own duration.
  std::string analysis;
  Json chunks = Json::array();
  std::int64_t start = 0;
  for (std::size_t i = 0; i < requests.size(); ++i) {
    const auto& req = requests[i];
    // The log is in order of arrival, so index equal to position shows that the chunks went up in
    // sequence with none skipped or repeated.
    ASSERT_EQ(chunk_index(req), static_cast<int>(i));
    std::smatch m;
    // Kept in a variable because the match results point into the string; a temporary would be
    // gone before they are read.
    const std::string prompt = part(req, "prompt");
    ASSERT_TRUE(std::regex_match(prompt, m, std::regex(R"(Describe the screen\n\n\[Chunk info: index=\d+, start_ms=(\d+), end_ms=(\d+)\])")))
        << prompt;
    const std::int64_t s = std::stoll(m[1]), e = std::stoll(m[2]);
    EXPECT_EQ(s, start);
    EXPECT_GT(e, s);
    // A chunk running from 3000 to 6000 must send "3000", not the 10000 given for the whole
    // recording.
    EXPECT_EQ(part(req, "durationMs"), std::to_string(e - s));
    start = e;
    char name[32];
    // Zero-padded to five digits: index 2 gives "chunk_00002.webm".
    std::snprintf(name, sizeof name, "chunk_%05zu.webm", i);
    EXPECT_EQ(req.parts[5].filename, name);
    // A blank line stands between analyses but not before the first: "analysis of chunk
    // 0\n\nanalysis of chunk 1".
    analysis += (i ? "\n\n" : "") + std::string("analysis of chunk ") + std::to_string(i);
    chunks.push_back(Json{{"endMs", e}, {"filename", name}, {"index", i}, {"startMs", s}});
  }
  EXPECT_NEAR(start, 10'000, 150);
  // Json sorts object keys, so the text does not depend on the order they were added in. Comparing
  // the whole dump also shows that the chunks' usage figures are not part of the joined result.
  EXPECT_EQ(result->dump(), Json({{"analysis", analysis}, {"chunks", chunks}}).dump());
  EXPECT_TRUE(chunk_folders().empty());
}

TEST_F(AnalysisCommand, AFailingChunkFailsTheCommandAndRemovesTheFolder) {
  // The recording is small enough to go up whole, so chunking has to be forced. The value is
  // accepted in capitals and with spaces around it.
  ScopedEnv force("VANTREL_FORCE_CHUNKING", " TRUE ");
  ScopedEnv min("VIDEO_ANALYSIS_MIN_CHUNK_SECS", "3");
  ScopedEnv max("VIDEO_ANALYSIS_MAX_CHUNK_SECS", "3");
  std::vector<std::string> folders_seen;
  server.set_responder("POST", std::string(kAnalyze), [&](const RecordedRequest& req) -> std::optional<Reply> {
    if (chunk_index(req) == 1) {
      // Looked at from inside the reply, while the command is still waiting for it; once the
      // command returns the folder is already removed.
      for (const auto& f : chunk_folders()) folders_seen.push_back(f.string());
      return Reply::json(500, R"({"error_type":"internal_error","message":"model crashed"})");
    }
    return Reply::json(200, R"({"analysis":"fine","usage":{"promptTokens":1,"completionTokens":1,"totalTokens":2}})");
  });
  // Unlike the entry function, whose error is an object with a display text, this form returns the
  // error as a plain string.
  auto result = run(vantrel_analyze_video_command(framework::AppHandle{}, state, tokens, Recordings::get().webm.string(), "p",
                                                  10'000, 10, std::nullopt, std::nullopt, std::nullopt));
  ASSERT_FALSE(result.has_value());
  EXPECT_NE(result.error().find("model crashed"), std::string::npos) << result.error();
  EXPECT_EQ(server.request_count(kAnalyze), 2u);  // strictly one after the other: chunk 2 never went up
  EXPECT_EQ(folders_seen.size(), 1u);              // the folder existed while the chunks went up
  EXPECT_TRUE(chunk_folders().empty());
}

TEST_F(AnalysisCommand, UnknownDurationCutsAtTheLargerBoundAndEachChunkCarriesItsOwn) {
  ScopedEnv force("VANTREL_FORCE_CHUNKING", "1");
  ScopedEnv min("VIDEO_ANALYSIS_MIN_CHUNK_SECS", "4");
  ScopedEnv max("VIDEO_ANALYSIS_MAX_CHUNK_SECS", "3");  // min above max: the minimum
  answer_chunks_by_index();
  // A duration of 0 is accepted here because the chunks are timed themselves; for a whole upload
  // the same 0 is refused, as the next test shows.
  auto result = run(vantrel_analyze_video_entry(call(Recordings::get().webm, 0)));
  ASSERT_TRUE(result.has_value()) << result.error().display();
  const auto& chunks = (*result)["chunks"];
  // The cuts give 0-4, 4-8 and 8-10 s. With the maximum of 3 s in force there would be more
  // pieces.
  ASSERT_EQ(chunks.size(), 3u);  // 4 s chunks of a 10 s recording
  for (const auto& req : server.requests(kAnalyze)) EXPECT_NE(part(req, "durationMs"), "0");
}

TEST_F(AnalysisCommand, SingleUploadRefusalsAndSettings) {
  auto c = call(Recordings::get().webm);
  c.prompt = "  \n";
  EXPECT_EQ(run(vantrel_analyze_video_entry(c)).error().display(), "Invalid argument: prompt is required");
  // Built afresh to get a valid prompt back, so that the duration is the only thing left to
  // refuse.
  c = call(Recordings::get().webm, 0);
  EXPECT_EQ(run(vantrel_analyze_video_entry(c)).error().display(), "Invalid argument: duration_ms must be > 0");
  const std::string missing = (dir.path() / "none.webm").string();
  auto gone = run(vantrel_analyze_video_entry(call(missing)));
  // Only the start is compared, since the reason after the colon comes from the system.
  EXPECT_TRUE(gone.error().display().starts_with("Processing error: Failed to stat video '" + missing + "': "))
      << gone.error().display();
  EXPECT_EQ(server.request_count(kAnalyze), 0u);

  // The model from the environment, an empty model argument sent empty, a custom path without "/".
  ScopedEnv model("VANTREL_MODEL", " env/model ");
  ScopedEnv path("VANTREL_SERVER_VIDEO_ANALYZE_PATH", "custom/analyze");
  server.set_fixed("POST", "/custom/analyze", Reply::json(200, R"({"analysis":"ok"})"));
  c = call(Recordings::get().mp4);
  // 0.25 has an exact binary value, so its text form has no rounding digits.
  c.temperature = 0.25f;
  ASSERT_TRUE(run(vantrel_analyze_video_entry(c)).has_value());
  // An empty model that was given is not the same as none: it overrides VANTREL_MODEL and is sent
  // as an empty field.
  c.model = "";
  ASSERT_TRUE(run(vantrel_analyze_video_entry(c)).has_value());
  auto sent = server.requests("/custom/analyze");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(part(sent[0], "model"), "env/model");
  EXPECT_EQ(part(sent[0], "temperature"), "0.25");
  EXPECT_EQ(part(sent[0], "systemPrompt"), "<none>");
  EXPECT_EQ(sent[0].parts[5].content_type, "video/mp4");
  EXPECT_EQ(part(sent[1], "model"), "");

  // Signed out.
  ASSERT_TRUE(run(tokens->set(std::nullopt)).has_value());
  // Prompt, duration and file are all valid here, so the missing token is the only cause of the
  // error.
  EXPECT_EQ(run(vantrel_analyze_video_entry(call(Recordings::get().webm))).error().display(),
            "Authentication error: Not authenticated. Please log in and try again.");
}

TEST_F(AnalysisCommand, AFailedCommandIsLoggedAsAWarningWithItsReason) {
  const std::string missing = (dir.path() / "none.webm").string();
  // Capturing starts just before the command, and the text is taken before the assertions so that
  // a failing one can print it.
  CapturedWarnings warnings;
  auto result = run(vantrel_analyze_video_command(framework::AppHandle{}, state, tokens, missing, "Describe the screen",
                                                  10'000, 10, std::nullopt, std::nullopt, std::nullopt));
  const std::string logged = warnings.take();
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().starts_with("Processing error: Failed to stat video '" + missing + "': ")) << result.error();
  EXPECT_NE(logged.find("warning app::commands::vantrel_video_analysis_commands: Video analysis of " + missing +
                        " failed: " + result.error()),
            std::string::npos)
      << logged;
  EXPECT_EQ(server.request_count(kAnalyze), 0u);
}

TEST_F(AnalysisCommand, A401RenewsTheTokenOnceAndSendsAgain) {
  // One queued reply covers the first request only; the retry gets the server's standard answer.
  server.enqueue("POST", std::string(kAnalyze), Reply::json(401, R"({"error_type":"auth_error","message":"expired"})"));
  auto ok = run(vantrel_analyze_video_entry(call(Recordings::get().webm)));
  ASSERT_TRUE(ok.has_value()) << ok.error().display();
  EXPECT_EQ((*ok)["analysis"], "A short screen recording.");
  auto sent = server.requests(kAnalyze);
  ASSERT_EQ(sent.size(), 2u);
  // Different bearers show that the retry used the renewed token and did not repeat the refused
  // one.
  EXPECT_NE(sent[0].bearer(), sent[1].bearer());
  EXPECT_EQ(server.request_count("/api/auth0/refresh-app-token"), 1u);
  // The retry must carry the complete video again, not what was left of a body already read to its
  // end.
  EXPECT_EQ(sent[1].parts[5].content.size(), fs::file_size(Recordings::get().webm));

  // Without this the counts below would include the two requests from the first half.
  server.clear_log();
  server.enqueue("POST", std::string(kAnalyze), Reply::json(401, R"({"error_type":"auth_error","message":"no"})"));
  server.enqueue("POST", std::string(kAnalyze), Reply::json(401, R"({"error_type":"auth_error","message":"still no"})"));
  auto refused = run(vantrel_analyze_video_entry(call(Recordings::get().webm)));
  ASSERT_FALSE(refused.has_value());
  // The second refusal's message is the one reported, and the count of two shows that no third
  // attempt follows.
  EXPECT_NE(refused.error().display().find("still no"), std::string::npos) << refused.error().display();
  EXPECT_EQ(server.request_count(kAnalyze), 2u);
}

}  // namespace
}  // namespace vantrel::video::testing
