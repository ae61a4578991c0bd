// transcribe_audio_command through the command table against the fake server: the checks and
// their order, the file-name rules, the form on the wire, 401 then 200, 401 twice, 500 once; and
// a dictation whose transcription fails leaves a warning with the reason in the log.

#include <gtest/gtest.h>

#include <optional>

#include "dictation/transcription.hpp"
#include "dictation_host.hpp"
#include "headless/captured_warnings.hpp"
#include "runtime/log.hpp"

namespace vantrel::dictation_test {
namespace {

// The route is the key for queueing replies and for reading back what was sent, so both sides of
// each test use this one constant.
constexpr std::string_view kPath = "/api/audio/transcriptions";

// Builds a call that passes every check, then lets extra overwrite it key by key. An override of
// nullptr leaves the key in place with a null value, which is how the "no model" case is made;
// args(2048, {{"durationMs", 0}}) changes the duration and keeps the other four fields.
Json args(std::size_t bytes = 2048, Json extra = Json::object()) {
  Json a{{"audioData", std::vector<int>(bytes, 7)},
         {"durationMs", 1500},
         {"mimeType", "audio/wav"},
         {"filename", "voice.wav"},
         {"model", "m-1"}};
  for (auto& [k, v] : extra.items()) a[k] = v;
  return a;
}

// The cases sit on both sides of each limit: 1023 and 1024 bytes, duration 0 and 1, temperature 1
// and 1.01, 1000 and 1001 characters. A dot in a folder name does not count as an extension, and
// neither does a leading or a trailing dot in the file name.
TEST(TranscriptionCommand, ValidationRules) {
  DictationHost host;
  // Framed by two spaces on each side this makes a prompt of 1004 characters that still passes, so
  // surrounding spaces do not count towards the limit of 1000.
  const std::string thousand(1000, 'a');
  std::string thousand_umlauts;
  // Each round appends one character of two UTF-8 bytes, giving 1000 characters in 2000 bytes. The
  // case passes only if the limit counts characters and not bytes.
  for (int i = 0; i < 1000; ++i) thousand_umlauts += "\xC3\xBC";
  struct Case {
    std::string name;
    Json call;
    std::string error;  // "" = passes
  } cases[] = {
      {"1024 bytes pass", args(1024), ""},
      {"1023 bytes fail", args(1023),
       "Validation error: Audio data too small: 1023 bytes (minimum 1024 bytes required)"},
      {"duration 1 passes", args(2048, {{"durationMs", 1}}), ""},
      {"duration 0 fails", args(2048, {{"durationMs", 0}}),
       "Validation error: Duration must be greater than 0"},
      {"negative duration fails", args(2048, {{"durationMs", -5}}),
       "Validation error: Duration must be greater than 0"},
      {"temperature 0", args(2048, {{"temperature", 0}}), ""},
      {"temperature 1", args(2048, {{"temperature", 1}}), ""},
      {"temperature above 1", args(2048, {{"temperature", 1.01}}),
       "Validation error: Temperature must be between 0 and 1"},
      {"temperature below 0", args(2048, {{"temperature", -0.1}}),
       "Validation error: Temperature must be between 0 and 1"},
      {"1000 characters framed by spaces", args(2048, {{"prompt", "  " + thousand + "  "}}), ""},
      {"1000 non-ASCII characters", args(2048, {{"prompt", thousand_umlauts}}), ""},
      {"1001 characters", args(2048, {{"prompt", thousand + "b"}}),
       "Validation error: Prompt must be 1000 characters or less"},
      {"no model", args(2048, {{"model", nullptr}}),
       "Validation error: Transcription model must be specified"},
      {"no extension", args(2048, {{"filename", "folder.old/audio"}}),
       "Validation error: Audio file has no extension"},
      {"trailing dot", args(2048, {{"filename", "name."}}), "Validation error: Audio file has no extension"},
      {"dot file", args(2048, {{"filename", ".wav"}}), "Validation error: Audio file has no extension"},
      {"unsupported keeps its case", args(2048, {{"filename", "NOTES.TXT"}}),
       "Validation error: Unsupported audio file extension for transcription: .TXT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One host serves all cases, so the log is emptied before each call; otherwise the request
    // counts below would add up across cases.
    host.server.clear_log();
    auto r = host.app->invoke("transcribe_audio_command", c.call);
    ASSERT_TRUE(r.answered);
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok) << r.text;
      // No reply is queued here, so this text is the fake server's default answer.
      EXPECT_EQ(r.value, nlohmann::ordered_json({{"text", "hello world"}}));
      EXPECT_EQ(host.server.request_count(kPath), 1u);
    } else {
      EXPECT_FALSE(r.ok);
      EXPECT_EQ(r.error_message(), c.error);
      EXPECT_EQ(r.error_code(), "VALIDATION_ERROR");
      // A rejected call must fail before anything is uploaded.
      EXPECT_EQ(host.server.request_count(kPath), 0u);
    }
  }
}

// Calls the lookup directly, without a host. Upper and mixed case extensions are accepted, and
// only the last path component matters: "dir.v1/..wav" has the stem "." before its extension and
// passes, while a bare ".wav" is refused in the command test.
TEST(TranscriptionCommand, MimeTypeComesFromTheFileName) {
  struct Case {
    std::string filename, mime;
  } cases[] = {{"Recording.WAV", "audio/wav"}, {"clip.Mp3", "audio/mpeg"}, {"a.m4a", "audio/x-m4a"},
               {"x.ogg", "audio/ogg"},         {"x.webm", "audio/webm"},   {"x.flac", "audio/flac"},
               {"x.aac", "audio/aac"},         {"x.mp4", "audio/mp4"},     {"dir.v1/..wav", "audio/wav"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filename);
    auto mime = dictation::get_mime_type_from_filename(c.filename);
    ASSERT_TRUE(mime) << mime.error().display();
    EXPECT_EQ(*mime, c.mime);
  }
  // message() gives the bare reason; the "Validation error: " prefix seen in the command's answers
  // is not part of it.
  EXPECT_EQ(dictation::get_mime_type_from_filename("audio").error().message(), "Audio file has no extension");
}

// The first call sets every optional field and the second none, so together they show both the
// full order of the parts and which parts disappear.
TEST(TranscriptionCommand, SendsTheFormInOrderWithTheHeaders) {
  DictationHost host;
  auto r = host.app->invoke(
      "transcribe_audio_command",
      args(1100,
           {{"mimeType", "text/plain"}, {"language", ""}, {"prompt", "  hints "}, {"temperature", 0.2}}));
  ASSERT_TRUE(r.ok) << r.text;
  auto sent = host.server.requests(kPath);
  ASSERT_EQ(sent.size(), 1u);
  std::vector<std::string> names;
  for (const auto& p : sent[0].parts) names.push_back(p.name);
  EXPECT_EQ(names,
            (std::vector<std::string>{"model", "durationMs", "file", "language", "prompt", "temperature"}));
  EXPECT_EQ(part(sent[0], "model")->content, "m-1");
  EXPECT_EQ(part(sent[0], "durationMs")->content, "1500");
  EXPECT_EQ(part(sent[0], "file")->filename, "voice.wav");
  EXPECT_EQ(part(sent[0], "file")->content_type, "audio/wav");
  EXPECT_EQ(part(sent[0], "file")->content, std::string(1100, '\x07'));
  // An empty language is sent as an empty part, not left out; only a missing one drops the part,
  // as the second call shows.
  EXPECT_EQ(part(sent[0], "language")->content, "");
  // The prompt goes out with its spaces, although the length check ignores them.
  EXPECT_EQ(part(sent[0], "prompt")->content, "  hints ");
  EXPECT_EQ(part(sent[0], "temperature")->content, "0.2");
  EXPECT_EQ(sent[0].header("X-Title").value_or(""), "Vantrel Desktop");
  EXPECT_TRUE(sent[0].header("HTTP-Referer"));
  EXPECT_TRUE(sent[0].bearer());

  // Empties the log so that the second call's request is the only one read back below.
  host.server.clear_log();
  ASSERT_TRUE(host.app->invoke("transcribe_audio_command", args(1100)).ok);
  names.clear();
  const auto second = host.server.requests(kPath);
  ASSERT_EQ(second.size(), 1u);
  for (const auto& p : second[0].parts) names.push_back(p.name);
  EXPECT_EQ(names, (std::vector<std::string>{"model", "durationMs", "file"}));
}

TEST(TranscriptionCommand, WithoutAServerTheSlotErrorComesBeforeTheModelCheck) {
  DictationHost host({.fill_slot = false});
  // This call has two faults, no API client and no model. The error about the client must win, so
  // that check has to stay ahead of the model check.
  auto r = host.app->invoke("transcribe_audio_command", args(2048, {{"model", nullptr}}));
  EXPECT_EQ(r.error_message(),
            "Initialization error: API client not initialized. Please select a server region and log in.");
}

TEST(TranscriptionCommand, AnswersOfTheServer) {
  struct Case {
    std::string name;
    // Served in the order listed, one for each POST.
    std::vector<fake_server::Reply> replies;
    std::size_t posts;
    std::size_t refreshes;
    bool ok;
    // Compared only when the call succeeds; a failing case is checked for a non-empty error code
    // instead. A success whose body is plain text, or whose text is not a string, yields an empty
    // transcript and no error.
    std::string text_or_error;
  } cases[] = {
      {"401 then 200",
       {fake_server::Reply::json(401, "{}"), fake_server::Reply::json(200, R"({"text":" hi "})")},
       2,
       1,
       true,
       " hi "},
      {"401 twice",
       {fake_server::Reply::json(401, "{}"), fake_server::Reply::json(401, R"({"message":"no"})")},
       2,
       1,
       false,
       ""},
      {"500 once", {fake_server::Reply::json(500, R"({"message":"boom"})")}, 1, 0, false, ""},
      {"plain-text success", {fake_server::Reply::text(200, "just text")}, 1, 0, true, ""},
      {"text that is a number", {fake_server::Reply::json(200, R"({"text":5})")}, 1, 0, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh host for each case keeps queued replies, request counts and a refreshed token from
    // reaching the next one.
    DictationHost host;
    for (const auto& reply : c.replies) host.server.enqueue("POST", std::string(kPath), reply);
    // Read before the call, because a 401 makes the command refresh the token and the old value
    // could not be compared afterwards.
    const std::string first_token = runtime::block_on(host.tokens->get())->value();
    auto r = host.app->invoke("transcribe_audio_command", args());
    EXPECT_EQ(host.server.request_count(kPath), c.posts);
    EXPECT_EQ(host.server.request_count("/api/auth0/refresh-app-token"), c.refreshes);
    ASSERT_EQ(r.ok, c.ok) << r.text;
    if (c.ok) {
      EXPECT_EQ(r.value["text"], c.text_or_error);
    }
    // Two posts mean that a 401 led to one refresh and one retry: the first carries the original
    // token and the retry must not repeat it. A second 401 ends the call without another refresh.
    if (c.posts == 2) {
      auto sent = host.server.requests(kPath);
      EXPECT_EQ(sent[0].bearer().value_or(""), first_token);
      EXPECT_NE(sent[1].bearer().value_or(""), first_token);
    }
    if (!c.ok) {
      EXPECT_FALSE(r.error_code().empty());
    }
  }
}

TEST(TranscriptionCommand, ANonJsonErrorBodyReachesTheMappingAsRaw) {
  DictationHost host;
  // The body is not JSON, so it is expected in the error message wrapped as an object under the
  // key "raw".
  host.server.enqueue("POST", std::string(kPath), fake_server::Reply::text(502, "bad gateway"));
  auto r = host.app->invoke("transcribe_audio_command", args());
  ASSERT_FALSE(r.ok);
  EXPECT_NE(r.error_message().find(R"({"raw":"bad gateway"})"), std::string::npos) << r.error_message();
}

using vantrel::test_support::CapturedWarnings;

TEST(TranscriptionLog, ADictationWhoseServerIsUnreachableLeavesAWarningWithTheReason) {
  FakeTools tools;
  FixedClock clock;
  DictationHost host({.config = with_candidates({{"fake", "fake", "bytes:4096"}})});
  ASSERT_TRUE(host.app->invoke("start_native_dictation_command", Json::object()).ok);
  clock.advance(800ms);
  host.server.stop();  // nobody answers at its address any more
  // Capturing starts only now, so the log taken below covers just the stop and not the start of
  // the dictation.
  CapturedWarnings warnings;
  auto stopped = host.app->invoke("stop_native_dictation_command", Json::object());
  // Taken as soon as the stop has answered, so the warning must already be logged by then.
  const std::string logged = warnings.take();
  ASSERT_FALSE(stopped.ok);
  ASSERT_TRUE(stopped.error_text().starts_with("HTTP client error: ")) << stopped.error_text();
  // The event can arrive after the command's answer, so it is awaited before last_event is
  // dereferenced.
  ASSERT_TRUE(host.wait_for_event("error"));
  EXPECT_EQ((*host.last_event("error"))["message"], stopped.error_text());
  // The closing newline is part of the match: the line must end right after the same reason that
  // the command returned.
  EXPECT_NE(logged.find(" warning app::commands::audio_commands: Audio transcription failed: " + stopped.error_text() +
                        "\n"),
            std::string::npos)
      << logged;
}

}  // namespace
}  // namespace vantrel::dictation_test
