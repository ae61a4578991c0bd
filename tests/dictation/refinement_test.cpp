// Refinement: the response-shape table and its fall-backs, the request on the wire, the server
// address, 401 then 200, 401 twice, 500 once, through vantrel_refine_text_command.

#include <gtest/gtest.h>

#include "dictation/refinement.hpp"
#include "dictation_host.hpp"

namespace vantrel::dictation_test {
namespace {

// Replies are queued and captured requests read back under this one path, so it has to equal the
// path the command posts to.
constexpr std::string_view kPath = "/api/llm/chat/completions";

// Each response goes straight to the extractor, with no host or server. The whitespace-only
// content case pins the fall-through: "   " trims to nothing, so the search goes on to the
// choice's own text and finds "later".
TEST(RefineExtraction, ResponseShapes) {
  struct Case {
    std::string name;
    Json response;
    // std::nullopt means that no text was found, as when content is the number 5; the command then
    // falls back to its input.
    std::optional<std::string> want;
  } cases[] = {
      {"message content trimmed", Json::parse(R"({"choices":[{"message":{"content":"  Hi  "}}]})"), "Hi"},
      {"content parts joined",
       Json::parse(R"({"choices":[{"message":{"content":[{"text":"a"},{"text":"b"}]}}]})"), "a\nb"},
      {"refusal when content is null",
       Json::parse(R"({"choices":[{"message":{"content":null,"refusal":"No."}}]})"), "No."},
      {"text of a choice", Json::parse(R"({"choices":[{"text":" t "}]})"), "t"},
      {"output_text", Json::parse(R"({"output_text":"o"})"), "o"},
      {"output items", Json::parse(R"({"output":[{"content":[{"type":"output_text","text":"deep"}]}]})"),
       "deep"},
      {"candidates parts",
       Json::parse(R"({"candidates":[{"content":{"parts":[{"text":"x"},{"text":"y"}]}}]})"), "x\ny"},
      {"text value object", Json::parse(R"({"content":{"text":{"value":" v "}}})"), "v"},
      {"empty strings skipped", Json::parse(R"({"choices":[{"message":{"content":"   "},"text":"later"}]})"),
       "later"},
      {"nothing usable", Json::parse(R"({"choices":[{"message":{"content":5}}],"id":"x"})"), std::nullopt},
      {"not an object", Json::parse(R"([1,2])"), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(dictation::extract_refined_text_from_response(c.response), c.want);
  }
  // The limit counts the characters kept, not the dots: the 13 characters of {"a":"bcdef"} are cut
  // to the first 5 and "..." is added, 8 in all. The 7 characters of {"a":1} fit within 50 and
  // stay whole.
  EXPECT_EQ(dictation::truncate_json_for_error(Json{{"a", "bcdef"}}, 5), R"({"a":...)");
  EXPECT_EQ(dictation::truncate_json_for_error(Json{{"a", 1}}, 50), R"({"a":1})");
}

// Each instance brings its own host and fake server, so request indexes and counts start at zero
// wherever one is created.
struct Refine {
  DictationHost host;
  test_support::InvokeResult call(Json args) {
    return host.app->invoke("vantrel_refine_text_command", std::move(args));
  }
  // Requests are indexed in order of arrival; at() throws when fewer than i + 1 came, which fails
  // the test.
  Json body(std::size_t i = 0) { return Json::parse(host.server.requests(kPath).at(i).body); }
};

TEST(RefineCommand, TheRequestBodyWithDefaults) {
  Refine r;
  // Takes the variable out of the environment, so that a value set on the machine can't replace
  // the default model expected below.
  ScopedEnv model("VANTREL_TEXT_MODEL", std::nullopt);
  r.host.server.enqueue("POST", std::string(kPath),
                        fake_server::Reply::json(200, R"({"choices":[{"message":{"content":" Fixed. "}}]})"));
  auto answer = r.call({{"text", "  hello there \n"}, {"instruction", "   "}});
  ASSERT_TRUE(answer.ok) << answer.text;
  EXPECT_EQ(answer.value, nlohmann::ordered_json({{"text", "Fixed."}}));
  const auto sent = r.host.server.requests(kPath).at(0);
  // The body is compared as text, which fixes key order and number spelling too. The temperature
  // is 0.2 held as a float and widened to double, hence its long tail; dump() gives the prompt the
  // same JSON escaping as in the request.
  EXPECT_EQ(
      sent.body,
      std::string(R"({"max_tokens":512,"messages":[{"content":)") +
          Json(std::string(dictation::kBuiltInRefinementPrompt)).dump() +
          R"(,"role":"system"},{"content":"Original text:\nhello there\n\nRefinement instruction:\nRefine this transcript for clarity and readability while preserving intent and facts.","role":"user"}],"model":"openai/gpt-5.2-codex","stream":false,"temperature":0.20000000298023224})");
  EXPECT_EQ(sent.header("Content-Type").value_or(""), "application/json");
  EXPECT_EQ(sent.header("X-Title").value_or(""), "Vantrel Desktop");

  ScopedEnv env_model("VANTREL_TEXT_MODEL", "  env/model ");
  // A maxTokens of 0 must reach the server as 0 and not be taken for a missing value, which would
  // send 512. No reply is queued for this call or the next, so both rely on what the fake server
  // answers by itself.
  ASSERT_TRUE(
      r.call({{"text", "x"}, {"temperature", 0.5}, {"maxTokens", 0}, {"instruction", " Shorter "}}).ok);
  auto body = r.body(1);
  EXPECT_EQ(body["model"], "env/model");
  EXPECT_EQ(body["max_tokens"], 0);
  EXPECT_EQ(body["temperature"], 0.5);
  EXPECT_EQ(body["messages"][1]["content"], "Original text:\nx\n\nRefinement instruction:\nShorter");
  // An empty model is sent as given although VANTREL_TEXT_MODEL is still set: only an absent one
  // falls back, unlike the instruction, where blank counts as absent.
  ASSERT_TRUE(r.call({{"text", "x"}, {"model", ""}}).ok);
  EXPECT_EQ(r.body(2)["model"], "");
}

TEST(RefineCommand, FallsBackToTheInputText) {
  Refine r;
  r.host.server.enqueue("POST", std::string(kPath), fake_server::Reply::json(200, R"({"choices":[]})"));
  auto answer = r.call({{"text", "  keep me  "}});
  ASSERT_TRUE(answer.ok);
  EXPECT_EQ(answer.value["text"], "keep me");
}

TEST(RefineCommand, Failures) {
  Refine r;
  auto empty = r.call({{"text", " \n\t "}});
  EXPECT_EQ(empty.error_text(), "Validation error: Text is required for refinement");
  auto bad_args = r.call({{"text", "x"}, {"maxTokens", -1}});
  EXPECT_FALSE(bad_args.ok);
  EXPECT_NE(bad_args.error_text().find("maxTokens"), std::string::npos);
  // Signing out comes last, so the two calls above fail on their arguments while a token is still
  // held.
  runtime::block_on(r.host.tokens->set(std::nullopt));
  auto signed_out = r.call({{"text", "x"}});
  EXPECT_EQ(signed_out.error_text(), "Authentication error: Not authenticated. Please log in and try again.");
  // Covers all three calls: each was refused before anything was posted.
  EXPECT_EQ(r.host.server.request_count(kPath), 0u);
}

TEST(RefineCommand, AnswersOfTheServer) {
  struct Case {
    std::string name;
    std::vector<fake_server::Reply> replies;
    // One 401 leads to one token refresh and one more post; a second 401 ends the call, and a 500
    // is neither refreshed nor retried.
    std::size_t posts, refreshes;
    bool ok;
  } cases[] = {
      {"401 then 200",
       {fake_server::Reply::json(401, "{}"), fake_server::Reply::json(200, R"({"output_text":"ok"})")},
       2,
       1,
       true},
      {"401 twice", {fake_server::Reply::json(401, "{}"), fake_server::Reply::json(401, "{}")}, 2, 1, false},
      {"500 once", {fake_server::Reply::json(500, R"({"message":"down"})")}, 1, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Refine r;
    for (const auto& reply : c.replies) r.host.server.enqueue("POST", std::string(kPath), reply);
    auto answer = r.call({{"text", "t"}});
    EXPECT_EQ(answer.ok, c.ok) << answer.text;
    EXPECT_EQ(r.host.server.request_count(kPath), c.posts);
    EXPECT_EQ(r.host.server.request_count("/api/auth0/refresh-app-token"), c.refreshes);
    if (c.posts == 2) {
      // The retry repeats the same body but has to carry a different token, or the refresh had no
      // effect.
      EXPECT_EQ(r.host.server.requests(kPath)[0].body, r.host.server.requests(kPath)[1].body);
      EXPECT_NE(r.host.server.requests(kPath)[0].bearer(), r.host.server.requests(kPath)[1].bearer());
    }
  }
}

TEST(RefineCommand, ServerAddress) {
  Refine r;
  // A selected URL ending in "//" loses both slashes.
  r.host.app_state->set_server_url(r.host.server.base_url() + "//");
  ASSERT_TRUE(r.call({{"text", "x"}}).ok);
  // With only one slash removed, the target would begin with "//api".
  EXPECT_EQ(r.host.server.requests(kPath).at(0).target, "/api/llm/chat/completions");
  // Unset and blank variables both read as nullopt, and a set one comes back trimmed, so a caller
  // has a single "not set" case to handle.
  EXPECT_EQ(dictation::env_string("VANTREL_NO_SUCH_VARIABLE_X"), std::nullopt);
  ScopedEnv blank("VANTREL_SERVER_URL", "   ");
  EXPECT_EQ(dictation::env_string("VANTREL_SERVER_URL"), std::nullopt);
  ScopedEnv set("SERVER_API_URL", " http://127.0.0.1:1 ");
  EXPECT_EQ(dictation::env_string("SERVER_API_URL"), "http://127.0.0.1:1");
}

}  // namespace
}  // namespace vantrel::dictation_test
