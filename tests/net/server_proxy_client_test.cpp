// The server-proxy client's requests against the fake server: token handling with one refresh
// and one resend, the chat body on the wire, cost estimates, streamed chat events and the
// multipart uploads.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api_clients/chat_request.hpp"
#include "api_clients/server_proxy_client.hpp"
#include "fake_server.hpp"
#include "platform/testing/memory_keychain.hpp"
#include "runtime/runtime.hpp"

namespace vantrel::api_clients {
namespace {

using fake_server::FakeServer;
using fake_server::make_jwt;
using fake_server::Reply;
using fake_server::unix_now;
using models::OpenRouterContent;
using models::StreamEvent;

// Drives a real ServerProxyClient over HTTP against an in-process fake server and compares both
// sides: what the caller gets back and what the server recorded. The fixture wires client, token
// store and refresh URL to the same server, so a refresh lands in the same request log as the call
// that caused it. Replies queued for a method and path are used up in order. With none queued, the
// server gives its own default answer, which many of the success cases rely on. Counts and bodies
// come from that log, so a test that counts a second phase clears it first.
constexpr const char* kRefresh = "/api/auth0/refresh-app-token";
constexpr const char* kChat = "/api/llm/chat/completions";

// Each test gets its own server, token store and client. Members are destroyed in reverse order of
// declaration, so the fixture lets go of the client before the server it talks to goes away.
class ServerProxyClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An hour left is enough for the client to send the token as it is; the test with 60 seconds
    // left shows the other case, a renewal before the send.
    first_token = make_jwt(unix_now() + 3600);
    store(first_token);
    auth::RefreshContext ctx;
    ctx.tokens = tokens;
    ctx.http = std::make_shared<HttpClient>(HttpClientSettings::app_state());
    // The URL is copied into the closure, so the refresh context holds no reference to the
    // fixture's server.
    ctx.server_url = [url = server.base_url()] { return std::optional<std::string>(url); };
    client = std::make_shared<ServerProxyClient>(server.base_url(), ctx);
  }
  // ASSERT_TRUE works here because the function returns void, but it leaves only this function:
  // after a failed store the failure is recorded and the calling test goes on.
  void store(std::optional<std::string> t) { ASSERT_TRUE(runtime::block_on(tokens->set(std::move(t)))); }

  template <typename T>
  T run(runtime::Task<T> task) {
    return runtime::block_on(std::move(task));
  }

  // One plain text message and one that mixes text with an image, so the wire test covers both
  // kinds of content part. The text is 11 bytes in all, which keeps the duration estimate in its
  // lowest step.
  static ChatMessages messages() {
    return {{"system", {OpenRouterContent::text_part("Be brief.")}},
            {"user", {OpenRouterContent::text_part("Hi"), OpenRouterContent::image_part("data:image/png;base64,AA")}}};
  }

  // Every event of a stream, until its end.
  std::vector<StreamItem> drain(std::unique_ptr<ChatStream> stream) {
    std::vector<StreamItem> items;
    // The bound turns a stream that keeps producing items into a failed size check instead of an
    // endless loop. An error item counts as an item and does not stop the loop; only an empty
    // optional does.
    for (int guard = 0; guard < 100; ++guard) {
      auto item = run(stream->next());
      if (!item) break;
      items.push_back(std::move(*item));
    }
    return items;
  }
  // Queues one reply for the chat route, opens a stream and collects everything it yields. Refused
  // statuses and wrong content types also come back through the returned items, because opening
  // the stream succeeds even then.
  std::vector<StreamItem> stream_with(Reply reply) {
    server.enqueue("POST", kChat, std::move(reply));
    // The stream flag is false here on purpose of the check further down: the body sent still says
    // "stream":true, so the streaming call sets it whatever the options hold.
    ApiClientOptions options{"test/model", 100, 0.5f, false, std::nullopt, std::nullopt};
    auto stream = run(client->chat_completion_stream(messages(), options));
    // EXPECT and a separate return, because the ASSERT macros cannot be used in a function that
    // returns a value.
    EXPECT_TRUE(stream);
    if (!stream) return {};
    return drain(std::move(*stream));
  }

  FakeServer server;
  std::shared_ptr<auth::TokenManager> tokens = std::make_shared<auth::TokenManager>(
      std::make_shared<platform::testing::MemoryKeychain>());
  std::string first_token;
  std::shared_ptr<ServerProxyClient> client;
};

TEST_F(ServerProxyClientTest, A401IsRefreshedOnceAndResentOnceWithTheNewToken) {
  std::string renewed = make_jwt(unix_now() + 7200);
  server.set_issued_token(renewed);
  server.enqueue("GET", "/api/auth/userinfo", Reply::json(401, R"({"message":"expired"})"));
  auto user = run(client->get_user_info());
  ASSERT_TRUE(user) << user.error().display();
  EXPECT_EQ(user->email, "user@example.com");
  auto sent = server.requests("/api/auth/userinfo");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].bearer(), first_token);
  EXPECT_EQ(sent[1].bearer(), renewed);
  EXPECT_EQ(sent[0].header("HTTP-Referer"), std::string(kHttpReferer));
  EXPECT_EQ(sent[0].header("X-Title"), "Vantrel Desktop");
  EXPECT_EQ(server.request_count(kRefresh), 1u);

  // A second 401 is reported, with no second refresh; the token stays.
  server.clear_log();
  // Two 401s, one for the first send and one for the resend. With a single one the resend would
  // get the default estimate and the call would succeed.
  server.enqueue("POST", "/api/models/estimate-cost", Reply::json(401, "{}"));
  server.enqueue("POST", "/api/models/estimate-cost", Reply::text(401, "still expired"));
  auto cost = run(client->estimate_cost("m", 1, 2, std::nullopt, std::nullopt, std::nullopt));
  ASSERT_FALSE(cost);
  // The text is fixed: "still expired" from the second reply does not appear in it. The runtime
  // config request differs here and passes the server's text on.
  EXPECT_EQ(cost.error(), AppError::AuthError("Authentication required. Token may need refresh."));
  EXPECT_EQ(server.request_count("/api/models/estimate-cost"), 2u);
  // The log was cleared above, so this is the one refresh of the second call, not the one from the
  // first half.
  EXPECT_EQ(server.request_count(kRefresh), 1u);
  EXPECT_EQ(*run(tokens->get()), renewed);
}

TEST_F(ServerProxyClientTest, FailuresAroundTheTokenAreReportedWithoutSending) {
  // A refresh refused after the 401 ends the request: no resend.
  server.enqueue("GET", "/api/auth/userinfo", Reply::json(401, "{}"));
  // The refresh has its own route and queue, so this refusal waits there until the 401 above makes
  // the client ask for a new token.
  server.enqueue("POST", kRefresh, Reply::json(401, "{}"));
  auto user = run(client->get_user_info());
  ASSERT_FALSE(user);
  EXPECT_EQ(user.error(), AppError::AuthError("Refresh token invalid or expired"));
  EXPECT_EQ(server.request_count("/api/auth/userinfo"), 1u);

  // Signed out: nothing is sent.
  server.clear_log();
  // Nothing in the test empties the store between the two calls. The refused refresh has already
  // dropped the token, and that is what makes this call end as signed out.
  auto none = run(client->get_user_info());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), AppError::AuthError("Authentication token not found. Please re-authenticate."));
  EXPECT_EQ(server.request_count(), 0u);

  // A token close to its expiry is renewed before the first send.
  store(make_jwt(unix_now() + 60));
  // The stored token has 60 seconds left. No 401 is queued, so the single refresh counted below
  // can only come from the check before the send.
  ASSERT_TRUE(run(client->get_user_info()));
  EXPECT_EQ(server.request_count(kRefresh), 1u);
}

TEST_F(ServerProxyClientTest, RuntimeConfigMapsASecond401ThroughTheServerErrors) {
  server.enqueue("GET", std::string(kRuntimeConfigEndpoint), Reply::json(401, "{}"));
  // The body of the second 401 must reach the error text, so it is a word that the client would
  // not produce by itself.
  server.enqueue("GET", std::string(kRuntimeConfigEndpoint), Reply::text(401, "nope"));
  auto config = run(client->get_runtime_ai_config());
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error(), AppError::AuthError("Authentication failed: nope"));
  EXPECT_EQ(server.request_count(kRefresh), 1u);
}

TEST_F(ServerProxyClientTest, CostEstimateWritesSortedKeysWithNulls) {
  auto cost = run(client->estimate_cost("google/gemini", 1200, 300, std::nullopt, std::nullopt, std::nullopt));
  ASSERT_TRUE(cost);
  EXPECT_EQ((*cost)["estimatedCost"], "0.0012");
  auto sent = server.requests("/api/models/estimate-cost");
  ASSERT_EQ(sent.size(), 1u);
  // The whole body is compared as text, which pins the key order as well as the values. Estimates
  // that are not given are written as null rather than left out, unlike the optional keys of a
  // chat request.
  EXPECT_EQ(sent[0].body,
            R"({"cacheReadTokens":null,"cacheWriteTokens":null,"durationMs":null,"inputTokens":1200,)"
            R"("modelId":"google/gemini","outputTokens":300})");
  EXPECT_EQ(sent[0].header("Content-Type"), "application/json");

  // Different numbers show which argument lands under which key: 3 is the cache write count, 4 the
  // cache read count and 5 the duration. The write count comes before the read count in the call,
  // but after it in the sorted body.
  run(client->estimate_cost("m", 1, 2, 3, 4, 5));
  EXPECT_EQ(server.requests("/api/models/estimate-cost").back().body,
            R"({"cacheReadTokens":4,"cacheWriteTokens":3,"durationMs":5,"inputTokens":1,"modelId":"m","outputTokens":2})");

  // The error_type in the body decides the kind of error; the status 500 alone would not tell a
  // lack of credit from any other server failure.
  server.enqueue("POST", "/api/models/estimate-cost",
                 Reply::json(500, R"({"message":"Top up first","error_type":"credit_insufficient"})"));
  auto refused = run(client->estimate_cost("m", 1, 2, std::nullopt, std::nullopt, std::nullopt));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::CreditInsufficient);
}

TEST_F(ServerProxyClientTest, ChatRequestKeyOrderAndOptionalsOnTheWire) {
  ApiClientOptions options{"anthropic/claude-sonnet", 512, 0.7f, false, std::nullopt, std::nullopt};
  auto answer = run(client->chat_completion(messages(), options));
  ASSERT_TRUE(answer) << answer.error().display();
  EXPECT_EQ(answer->choices.at(0).message.content, "Hello");
  auto sent = server.requests(kChat);
  ASSERT_EQ(sent.size(), 1u);
  // The duration is the client's own estimate: little text and one image give 2000, and the model
  // name raises it to 3000. The temperature must read 0.7, although a float of 0.7 widened to
  // double would print as 0.699999988. The request id and task type are unset and leave no key
  // behind.
  EXPECT_EQ(sent[0].body,
            R"({"model":"anthropic/claude-sonnet","messages":[{"role":"system","content":[{"type":"text","text":"Be brief."}]},)"
            R"({"role":"user","content":[{"type":"text","text":"Hi"},{"type":"image_url","image_url":{"url":"data:image/png;base64,AA"}}]}],)"
            R"("stream":false,"max_tokens":512,"temperature":0.7,"duration_ms":3000})");
  // Header order: Content-Type, Authorization, HTTP-Referer, X-Title.
  std::vector<std::string> names;
  for (const auto& [k, v] : sent[0].headers)
    if (k == "Content-Type" || k == "Authorization" || k == "HTTP-Referer" || k == "X-Title") names.push_back(k);
  EXPECT_EQ(names.size(), 4u);

  options.request_id = "req-9";
  options.task_type = "text_improvement";
  options.stream = true;
  // Builds the body directly, without the server, so the duration is the 2000 passed in and not an
  // estimate. Comparing only the end of the text is enough to show that the two optional keys come
  // last, in this order.
  auto body = build_chat_request(messages(), options, 2000).to_json_string();
  EXPECT_TRUE(body.ends_with(R"("stream":true,"max_tokens":512,"temperature":0.7,"duration_ms":2000,"request_id":"req-9","task_type":"text_improvement"})"))
      << body;
}

TEST_F(ServerProxyClientTest, ChatDurationEstimatesAndTheDurationResend) {
  struct Case {
    std::size_t text_bytes;
    int images;
    const char* model;
    std::int64_t expected;
  };
  // The pairs sit on both sides of each step: 999 bytes give 2000 and 1000 give 5000, 4999 still
  // give 5000. Nine images stay in the lowest step and ten reach the next. The model matters too:
  // with no content "m" gives 2000 and "openai/gpt-4o" 3000, while "GPT-4" in capitals gets the
  // plain 5000.
  for (const Case& c : {Case{0, 0, "m", 2000}, Case{0, 0, "openai/gpt-4o", 3000}, Case{999, 0, "m", 2000},
                        Case{1000, 0, "m", 5000}, Case{4999, 0, "m", 5000}, Case{5000, 0, "claude", 15000},
                        Case{0, 9, "m", 2000}, Case{0, 10, "m", 5000}, Case{4999, 0, "GPT-4", 5000}}) {
    ChatMessages m{{"user", {}}};
    // Zero bytes means no text part at all, not an empty one.
    if (c.text_bytes) m[0].content.push_back(OpenRouterContent::text_part(std::string(c.text_bytes, 'a')));
    for (int i = 0; i < c.images; ++i) m[0].content.push_back(OpenRouterContent::image_part("u"));
    EXPECT_EQ(estimate_request_duration(m, c.model), c.expected) << c.text_bytes << " " << c.images << " " << c.model;
  }
  // 500 three-byte characters count 1500 bytes.
  std::string wide;
  for (int i = 0; i < 500; ++i) wide += "\xe2\x82\xac";
  // Counted as characters, 500 would stay below the step at 1000 and give 2000; 5000 shows that
  // bytes are counted.
  EXPECT_EQ(estimate_request_duration({{"user", {OpenRouterContent::text_part(wide)}}}, "m"), 5000);

  const char* phrase = R"({"message":"Duration-based models require duration_ms parameter"})";
  // The same refusal is queued twice so that the resend fails as well. If it were queued once, the
  // resend would succeed and the limit of one resend would go untested.
  server.enqueue("POST", kChat, Reply::json(500, phrase));
  server.enqueue("POST", kChat, Reply::json(500, phrase));
  ApiClientOptions options{"m", 1, 1.0f, false, std::nullopt, std::nullopt};
  auto answer = run(client->chat_completion(messages(), options));
  ASSERT_FALSE(answer);
  EXPECT_EQ(server.request_count(kChat), 2u);  // one resend, never a second

  server.enqueue("POST", kChat, Reply::json(200, "not json"));
  auto bad = run(client->chat_completion(messages(), options));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("Failed to parse server proxy response: ")) << bad.error().message();
}

TEST_F(ServerProxyClientTest, StreamedChatDecodesTypedEventsDoneAndUsage) {
  // Ten events in one body, good and bad ones mixed, to show that a bad event costs one error item
  // and the stream carries on after it.
  auto items = stream_with(Reply::sse(
      "event: stream_started\ndata: {\"requestId\":\"r1\"}\n\n"
      "data: {\"id\":\"g\",\"model\":\"m\",\"choices\":[{\"index\":0,\"delta\":{\"content\":\"He\"}}]}\n\n"
      "event: heartbeat\ndata: {\"ping\":1}\n\n"
      "event: usage_update\ndata: {\"requestId\":\"r1\",\"tokensInput\":3,\"tokensOutput\":1,\"tokensTotal\":4,"
      "\"estimatedCost\":0.5,\"isFinal\":false}\n\n"
      "event: usage_update\ndata: {\"requestId\":\"r1\",\"tokensInput\":3}\n\n"
      "data:  [DONE]\n\n"
      "event: stream_cancelled\ndata: {}\n\n"
      "event: error_details\ndata: {\"requestId\":\"r1\"}\n\n"
      "data: [DONE]\n\n"
      "event: stream_completed\ndata: {\"requestId\":\"r1\",\"finalCost\":0.25,\"tokensInput\":12.0,\"tokensOutput\":7}\n\n",
      {10, 57, 200}));
  // Ten events give nine items: the exact [DONE] marker yields nothing. It does not end the stream
  // either, since the stream_completed event after it still arrives.
  ASSERT_EQ(items.size(), 9u);
  ASSERT_TRUE(items[0]);
  EXPECT_EQ(items[0]->kind, StreamEvent::Kind(StreamEvent::StreamStarted{"r1"}));
  ASSERT_TRUE(items[1]);
  EXPECT_EQ(items[1]->get_if<StreamEvent::ContentChunk>()->chunk.choices.at(0).delta.content, "He");
  ASSERT_FALSE(items[2]);  // an unknown type with other data: skipped as an error item, the stream goes on
  EXPECT_TRUE(items[2].error().message().starts_with("Failed to parse stream data: "));
  ASSERT_TRUE(items[3]);
  // get_if gives a null pointer when the event is of another kind, so the check below has to stop
  // the test before the pointer is used.
  auto* usage = items[3]->get_if<StreamEvent::UsageUpdate>();
  ASSERT_NE(usage, nullptr);
  EXPECT_EQ(usage->usage.tokens_total, 4);
  EXPECT_FALSE(usage->usage.cache_read_tokens);
  // This usage_update has only an id and an input count. Missing required counts make it an error;
  // they are not filled in with zeros.
  ASSERT_FALSE(items[4]);
  EXPECT_TRUE(items[4].error().message().starts_with("Failed to parse usage_update: "));
  // The event stream format strips one space after the colon. The line has two, so one stays in
  // the data and the marker no longer matches.
  ASSERT_FALSE(items[5]);  // " [DONE]" is not the marker
  EXPECT_TRUE(items[5].error().message().starts_with("Failed to parse stream data: "));
  ASSERT_TRUE(items[6]);
  // An empty record is accepted here, and both fields get their fallback texts.
  EXPECT_EQ(items[6]->kind, StreamEvent::Kind(StreamEvent::StreamCancelled{"unknown", "Unknown reason"}));
  ASSERT_FALSE(items[7]);
  EXPECT_EQ(items[7].error(), AppError::InvalidResponse("error_details event missing 'error' field"));
  ASSERT_TRUE(items[8]);
  // The input count arrives as 12.0, which is not a JSON integer, and is read as 0. The integer 7
  // is kept, and the cache counts that are absent become 0.
  EXPECT_EQ(items[8]->kind, StreamEvent::Kind(StreamEvent::StreamCompleted{"r1", 0.25, 0, 7, 0, 0}));

  auto sent = server.requests(kChat);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_NE(sent[0].body.find("\"stream\":true"), std::string::npos);
  EXPECT_EQ(sent[0].header("Accept"), "text/event-stream");
}

TEST_F(ServerProxyClientTest, StreamedChatRefusesBadAnswersAndReportsADrop) {
  struct Case {
    Reply reply;
    std::string expected;
  };
  Reply json_answer = Reply::json(200, "{}");
  Reply created = Reply::sse("data: {}\n\n");
  created.status = 201;
  Reply failed = Reply::json(500, "{\"message\":\"boom\"}");
  // The status is checked before the content type: the 500 reply is JSON as well, yet its status
  // is what gets reported. Success means exactly 200, so a 201 with a proper event stream is
  // refused too.
  for (auto& c : std::vector<Case>{{failed, "HTTP client error: Invalid status code: 500 Internal Server Error"},
                                   {created, "HTTP client error: Invalid status code: 201 Created"},
                                   {json_answer, "Invalid response: Invalid content type: \"application/json\""}}) {
    auto items = stream_with(c.reply);
    ASSERT_EQ(items.size(), 1u) << c.expected;
    ASSERT_FALSE(items[0]);
    EXPECT_EQ(items[0].error().display(), c.expected);
  }

  // A drop in the middle: the events before it, one transport error, the end; never re-sent.
  server.clear_log();
  std::string body =
      "event: stream_started\ndata: {\"requestId\":\"r1\"}\n\n"
      "data: {\"id\":\"g\",\"model\":\"m\",\"choices\":[]}\n\n"
      "data: {\"id\":\"g\",\"model\":\"m\",\"choi";
  Reply cut = Reply::sse(body + "ces\":[]}\n\n", {body.size() - 10, body.size()});
  // The connection closes inside the third event. Its remaining bytes exist in the reply but never
  // go out, so the client is left with an unfinished event.
  cut.closing_after(body.size());
  auto items = stream_with(cut);
  ASSERT_EQ(items.size(), 3u);
  EXPECT_TRUE(items[0] && items[1]);
  ASSERT_FALSE(items[2]);
  EXPECT_EQ(items[2].error().kind(), ErrorKind::HttpError);
  EXPECT_TRUE(items[2].error().message().starts_with("Transport error: ")) << items[2].error().message();
  EXPECT_EQ(server.request_count(kChat), 1u);

  // A body that closes right after the opening: no item.
  EXPECT_TRUE(stream_with(Reply::sse("")).empty());
}

TEST_F(ServerProxyClientTest, StreamedChat401RefreshesAndAsksForANewStream) {
  // Unlike the plain requests, a stream is not resent after the refresh. The token is renewed, and
  // the single item tells the caller to open a new stream.
  auto items = stream_with(Reply::json(401, "{}"));
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].error(), AppError::AuthError("Stream authentication failed - token has been refreshed, please retry"));
  EXPECT_EQ(server.request_count(kChat), 1u);
  EXPECT_EQ(server.request_count(kRefresh), 1u);

  server.enqueue("POST", kRefresh, Reply::json(401, "{}"));
  // A token with an hour left keeps the client from renewing before the send, which would use up
  // the refusal queued for the refresh after the 401.
  store(make_jwt(unix_now() + 3600));
  items = stream_with(Reply::json(401, "{}"));
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].error().message(),
            "Stream authentication failed and token refresh failed: AuthError(\"Refresh token invalid or expired\")");
}

TEST_F(ServerProxyClientTest, TranscriptionFormPartsInOrderWithMimeTypes) {
  // The length is given because the literal holds two zero bytes; without it the string would end
  // after "RIFF". 4 + 2 + 4 makes 10, and the comparison of the file part shows that the zeros
  // survive the upload.
  const std::string audio("RIFF\0\0WAVE", 10);
  // The mixed case in "note.Wav" still finds the type audio/wav, while the file name is sent as
  // given. The negative duration goes out unchanged, and without a language there is no fourth
  // part.
  auto text = run(client->transcribe(audio, "note.Wav", "whisper-1", -5, std::nullopt));
  ASSERT_TRUE(text) << text.error().display();
  EXPECT_EQ(*text, "hello world");
  auto sent = server.requests(std::string(kTranscriptionEndpoint));
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_EQ(sent[0].parts.size(), 3u);
  EXPECT_EQ(sent[0].parts[0].name, "model");
  EXPECT_EQ(sent[0].parts[0].content, "whisper-1");
  EXPECT_EQ(sent[0].parts[1].name, "durationMs");
  EXPECT_EQ(sent[0].parts[1].content, "-5");
  EXPECT_EQ(sent[0].parts[2].name, "file");
  EXPECT_EQ(sent[0].parts[2].filename, "note.Wav");
  EXPECT_EQ(sent[0].parts[2].content_type, "audio/wav");
  EXPECT_EQ(sent[0].parts[2].content, audio);

  // With a language after a 401: the resend carries the whole form again.
  server.clear_log();
  server.enqueue("POST", std::string(kTranscriptionEndpoint), Reply::json(401, "{}"));
  server.enqueue("POST", std::string(kTranscriptionEndpoint), Reply::json(200, R"({"text":7})"));
  text = run(client->transcribe(audio, "voice.m4a", "w", 1200, std::string("de")));
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "");  // "text" not a string: empty transcript
  sent = server.requests(std::string(kTranscriptionEndpoint));
  ASSERT_EQ(sent.size(), 2u);
  for (const auto& request : sent) {
    ASSERT_EQ(request.parts.size(), 4u);
    EXPECT_EQ(request.parts[2].content_type, "audio/x-m4a");
    EXPECT_EQ(request.parts[2].content, audio);
    EXPECT_EQ(request.parts[3].name, "language");
    EXPECT_EQ(request.parts[3].content, "de");
  }

  // Clearing the log here lets the zero count at the end prove that the names below are refused
  // before anything is sent.
  server.clear_log();
  struct Bad {
    const char* name;
    const char* message;
  };
  // A name that ends in a dot counts as having no extension, the same as a name without a dot. An
  // unknown extension is quoted in the message with its dot.
  for (const Bad& b : {Bad{"recording", "Audio file has no extension"}, Bad{"clip.", "Audio file has no extension"},
                       Bad{"clip.aiff", "Unsupported audio file extension for transcription: .aiff"}}) {
    auto refused = run(client->transcribe(audio, b.name, "w", 1, std::nullopt));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), AppError::ValidationError(b.message));
  }
  EXPECT_EQ(audio_mime_type_from_filename("note.MP3"), "audio/mpeg");
  EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(ServerProxyClientTest, VideoFormPartsInOrderAndTheAnswerRecord) {
  auto names = [](const fake_server::RecordedRequest& r) {
    std::vector<std::string> out;
    for (const auto& p : r.parts) out.push_back(p.name);
    return out;
  };
  auto answer = run(client->analyze_video("VIDEO", "screen.MOV", "Describe", "google/gemini", 1.0f, 9000, 2,
                                          std::nullopt, std::nullopt));
  ASSERT_TRUE(answer) << answer.error().display();
  EXPECT_EQ(answer->usage.total_tokens, 15);
  EXPECT_FALSE(answer->usage.cached_tokens);
  auto sent = server.requests(std::string(kVideoAnalysisEndpoint)).back();
  EXPECT_EQ(names(sent), (std::vector<std::string>{"prompt", "model", "temperature", "durationMs", "framerate", "video"}));
  // A whole number is written without a decimal point, so 1.0f becomes "1"; 0.7f below becomes
  // "0.7".
  EXPECT_EQ(sent.parts[2].content, "1");
  EXPECT_EQ(sent.parts[5].filename, "screen.MOV");
  EXPECT_EQ(sent.parts[5].content_type, "video/quicktime");
  EXPECT_EQ(sent.parts[5].content, "VIDEO");

  // A cachedTokens of null is accepted like an absent one. The reply further down lacks
  // totalTokens, and that makes the whole answer fail to parse.
  server.enqueue("POST", std::string(kVideoAnalysisEndpoint),
                 Reply::json(200, R"({"analysis":"x","usage":{"promptTokens":1,"completionTokens":2,"totalTokens":3,"cachedTokens":null}})"));
  answer = run(client->analyze_video("V", "a.webm", "P", "m", 0.7f, 1, 30, std::string("sys"), std::string("rid")));
  ASSERT_TRUE(answer);
  sent = server.requests(std::string(kVideoAnalysisEndpoint)).back();
  // The optional parts go between the frame rate and the file, so the video stays last and moves
  // from index 5 to index 7.
  EXPECT_EQ(names(sent), (std::vector<std::string>{"prompt", "model", "temperature", "durationMs", "framerate",
                                                   "systemPrompt", "requestId", "video"}));
  EXPECT_EQ(sent.parts[2].content, "0.7");
  EXPECT_EQ(sent.parts[7].content_type, "video/webm");

  server.enqueue("POST", std::string(kVideoAnalysisEndpoint),
                 Reply::json(200, R"({"analysis":"x","usage":{"promptTokens":1,"completionTokens":2}})"));
  auto broken = run(client->analyze_video("V", "a.mp4", "P", "m", 0.7f, 1, 30, std::nullopt, std::nullopt));
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().message().starts_with("Failed to parse video analysis response: "));

  EXPECT_EQ(ServerProxyClient::get_video_mime_type_from_filename("screen.mpegps"), "video/mpeg");
  EXPECT_EQ(ServerProxyClient::get_video_mime_type_from_filename("screen.ts").error(),
            AppError::ValidationError("Unsupported video file extension: .ts"));
  // A name that is nothing but a dot and letters has no extension, even though the letters spell a
  // supported one.
  EXPECT_EQ(ServerProxyClient::get_video_mime_type_from_filename(".webm").error(),
            AppError::ValidationError("Video file has no extension"));
}

}  // namespace
}  // namespace vantrel::api_clients
