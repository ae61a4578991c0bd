/*
 * Pins the exact JSON text written for chat requests, and the rules for reading full answers and
 * stream chunks back into records. Request cases compare whole strings, so key order and the
 * treatment of absent values are part of the contract. Reading cases run through tables that pair
 * an input with either an empty error, meaning it must be accepted, or the full message it must
 * fail with. The two readers differ in spelling: full answers take camelCase usage keys, while
 * stream chunks take snake_case ones. Later checks look at defaults and debug text once a parse
 * has succeeded.
 */
#include <gtest/gtest.h>

#include <limits>

#include "models/chat.hpp"

namespace vantrel::models {
namespace {

// Wraps the text in a one-element part list, because content is written as an array even for plain
// text: "hi" becomes [{"type":"text","text":"hi"}].
OpenRouterRequestMessage text_message(std::string role, std::string text) {
  return {std::move(role), {OpenRouterContent::text_part(std::move(text))}};
}

// Compares complete output strings, so a moved key, an added space or an optional written as null
// when it was never set fails the test.
TEST(OpenRouterRequest, WritesRequiredKeysThenPresentOptionalsInOrder) {
  struct Case {
    const char* label;
    OpenRouterRequest request;
    const char* text;
  };
  OpenRouterRequest full{"m", {text_message("system", "Be brief"), text_message("user", "line\n\"q\"")}, true};
  full.max_tokens = 4096;
  full.temperature = 0.7f;
  // A negative duration is written as it stands, -250; the writer applies no lower bound.
  full.duration_ms = -250;
  full.request_id = "r-1";
  full.task_type = "text_improvement";
  OpenRouterRequest some{"m", {}, false};
  // NaN is a present value, so the temperature key stays in the output with null, while the unset
  // max_tokens leaves no key at all. This keeps "not set" apart from "set but not expressible in
  // JSON".
  some.temperature = std::numeric_limits<float>::quiet_NaN();
  some.task_type = "t";
  OpenRouterRequest image{"vision", {{"user", {OpenRouterContent::image_part("data:image/png;base64,AA")}}}, false};

  const Case cases[] = {
      {"required only", OpenRouterRequest{"m", {text_message("user", "hi")}, false},
       R"({"model":"m","messages":[{"role":"user","content":[{"type":"text","text":"hi"}]}],"stream":false})"},
      {"empty messages", OpenRouterRequest{"m", {}, true}, R"({"model":"m","messages":[],"stream":true})"},
      {"every optional", full,
       R"({"model":"m","messages":[{"role":"system","content":[{"type":"text","text":"Be brief"}]},)"
       R"({"role":"user","content":[{"type":"text","text":"line\n\"q\""}]}],"stream":true,"max_tokens":4096,)"
       R"("temperature":0.7,"duration_ms":-250,"request_id":"r-1","task_type":"text_improvement"})"},
      {"non-finite temperature", some, R"({"model":"m","messages":[],"stream":false,"temperature":null,"task_type":"t"})"},
      {"image part", image,
       R"({"model":"vision","messages":[{"role":"user","content":[{"type":"image_url","image_url":)"
       R"({"url":"data:image/png;base64,AA"}}]}],"stream":false})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(c.request.to_json_string(), c.text);
  }
}

// The default choice for answer(). It carries every field the later value checks read, including
// the optional finish_reason.
const char* const kChoice = R"({"message":{"role":"assistant","content":"Hello"},"index":0,"finish_reason":"stop"})";

// Builds a full answer around raw JSON fragments, which are spliced in unchecked. An empty usage
// leaves the key out, whereas "null" writes "usage":null, so both forms can be tested. For
// example, answer("5") ends in ,"usage":5}.
std::string answer(const std::string& usage, const std::string& choice = kChoice) {
  return R"({"id":"gen-1","choices":[)" + choice + R"(],"created":1700000000,"model":"m","object":"chat.completion")" +
         (usage.empty() ? "" : ",\"usage\":" + usage) + "}";
}

// Each message names the field and its struct first, then the place of that struct after "at"; a
// fault in the top-level record has no place. Duplicate keys are reported without a struct name.
TEST(OpenRouterResponse, ReadingRules) {
  struct Case {
    const char* label;
    std::string text;
    const char* error;  // empty: accepted
  };
  // Null is judged per field: usage and cost accept it, but cachedInputTokens may be left out and
  // still refuses null. The last case is one past the i32 maximum of 2147483647, so it is an
  // invalid value, not an invalid type.
  const Case cases[] = {
      {"no usage", answer(""), ""},
      {"usage null", answer("null"), ""},
      {"cost null", answer(R"({"promptTokens":1,"completionTokens":2,"totalTokens":3,"cost":null})"), ""},
      {"snake_case usage", answer(R"({"prompt_tokens":1,"completion_tokens":2,"total_tokens":3})"),
       "missing field `promptTokens` in struct OpenRouterUsage at usage"},
      {"cachedInputTokens null",
       answer(R"({"promptTokens":1,"completionTokens":2,"totalTokens":3,"cachedInputTokens":null})"),
       "invalid type: null, expected i32 for field `cachedInputTokens` in struct OpenRouterUsage at usage"},
      {"content null", answer("", R"({"message":{"role":"assistant","content":null},"index":0})"),
       "invalid type: null, expected a string for field `content` in struct OpenRouterResponseMessage at "
       "choices[0].message"},
      {"choice without index", answer("", R"({"message":{"role":"assistant","content":"x"}})"),
       "missing field `index` in struct OpenRouterChoice at choices[0]"},
      {"created with fraction", R"({"id":"g","choices":[],"created":1.5,"model":"m"})",
       "invalid type: floating point `1.5`, expected i64 for field `created` in struct OpenRouterResponse"},
      {"unknown keys skipped", R"({"id":"g","choices":[],"model":"m","provider":"x","system_fingerprint":{"a":1}})", ""},
      {"missing id and model: first named", R"({"choices":[]})", "missing field `id` in struct OpenRouterResponse"},
      {"duplicate key", R"({"id":"g","id":"h","choices":[],"model":"m"})", "duplicate field `id`"},
      {"usage is a number", answer("5"), "invalid type: integer `5`, expected struct OpenRouterUsage at usage"},
      {"index beyond i32", answer("", R"({"message":{"role":"a","content":"x"},"index":2147483648})"),
       "invalid value: integer `2147483648`, expected i32 for field `index` in struct OpenRouterChoice at choices[0]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto r = OpenRouterResponse::parse(c.text);
    // Looks at the first character of the literal, so "" selects the accepted branch.
    if (*c.error == 0) {
      EXPECT_TRUE(r.has_value()) << r.error().message();
      continue;
    }
    // Must be an ASSERT: the lines below read error(), which only makes sense on a failed result.
    // A wrongly accepted input therefore ends the whole test, and later cases do not run.
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), ErrorKind::JsonError);
    EXPECT_EQ(r.error().message(), c.error);
  }
}

TEST(OpenRouterResponse, DefaultsAndValues) {
  // The cost is written as the integer 2 to show that a floating field takes integers, and the
  // details object is present but empty.
  auto r = OpenRouterResponse::parse(
      answer(R"({"promptTokens":10,"completionTokens":5,"totalTokens":15,"cost":2,"promptTokensDetails":{}})"));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  ASSERT_EQ(r->choices.size(), 1u);
  EXPECT_EQ(r->choices[0].message.content, "Hello");
  EXPECT_EQ(r->choices[0].finish_reason, "stop");
  EXPECT_EQ(r->created, 1700000000);
  // Refers into r, so r must stay alive and unchanged while u is used.
  const OpenRouterUsage& u = r->usage.value();
  EXPECT_EQ(u.total_tokens, 15);
  EXPECT_EQ(u.cost, 2.0);
  // The three cache counters fall back to 0 when their keys are missing, unlike cost, which stays
  // empty and so can tell "unknown" from zero.
  EXPECT_EQ(u.cached_input_tokens, 0);
  EXPECT_EQ(u.cache_write_tokens, 0);
  EXPECT_EQ(u.cache_read_tokens, 0);
  // An empty details object still counts as present; only its inner field is absent.
  ASSERT_TRUE(u.prompt_tokens_details.has_value());
  EXPECT_FALSE(u.prompt_tokens_details->cached_tokens.has_value());

  auto plain = OpenRouterResponse::parse(answer(R"({"promptTokens":1,"completionTokens":2,"totalTokens":3})"));
  ASSERT_TRUE(plain.has_value());
  EXPECT_FALSE(plain->usage->cost.has_value());
  EXPECT_FALSE(plain->usage->prompt_tokens_details.has_value());
  // Debug text uses the snake_case field names, not the camelCase JSON keys, and shows an absent
  // optional as None.
  EXPECT_EQ(plain->usage->debug_string(),
            "OpenRouterUsage { prompt_tokens: 1, completion_tokens: 2, total_tokens: 3, cost: None, "
            "cached_input_tokens: 0, cache_write_tokens: 0, cache_read_tokens: 0, prompt_tokens_details: None }");
  // A present optional is wrapped, as in Some("stop"), while plain fields such as index appear
  // bare.
  EXPECT_EQ(plain->choices[0].debug_string(),
            "OpenRouterChoice { message: OpenRouterResponseMessage { role: \"assistant\", content: \"Hello\" }, "
            "index: 0, finish_reason: Some(\"stop\") }");
}

// Usage keys here are snake_case, so the camelCase form that a full answer requires fails on its
// first missing field, prompt_tokens.
TEST(OpenRouterStreamChunk, ReadingRules) {
  struct Case {
    const char* label;
    std::string text;
    const char* error;  // empty: accepted
  };
  // Entries 0 and 3 are parsed again by position after the loop, so inserting or reordering cases
  // means updating those indexes. A single bad choice fails the whole chunk rather than being
  // skipped.
  const Case cases[] = {
      {"empty choices with usage",
       R"({"id":"c","choices":[],"model":"m","usage":{"prompt_tokens":1,"completion_tokens":2,"total_tokens":3,)"
       R"("cost":0.25,"cache_read_tokens":7,"prompt_tokens_details":{"cached_tokens":7}}})",
       ""},
      {"camelCase usage", R"({"id":"c","choices":[],"model":"m","usage":{"promptTokens":1,"completionTokens":2,"totalTokens":3}})",
       "missing field `prompt_tokens` in struct OpenRouterStreamChunkUsage at usage"},
      {"no model", R"({"id":"c","choices":[]})", "missing field `model` in struct OpenRouterStreamChunk"},
      {"empty delta", R"({"id":"c","choices":[{"delta":{},"index":0}],"model":"m"})", ""},
      {"null content", R"({"id":"c","choices":[{"delta":{"content":null},"index":0}],"model":"m"})", ""},
      {"delta not an object", R"({"id":"c","choices":[{"delta":"x","index":0}],"model":"m"})",
       "invalid type: string \"x\", expected struct OpenRouterDelta at choices[0].delta"},
      {"one bad choice fails the chunk",
       R"({"id":"c","choices":[{"delta":{},"index":0},{"delta":{},"index":"1"}],"model":"m"})",
       "invalid type: string \"1\", expected i32 for field `index` in struct OpenRouterStreamChoice at choices[1]"},
      {"duplicate inside delta", R"({"id":"c","choices":[{"delta":{"content":"a","content":"b"},"index":0}],"model":"m"})",
       "duplicate field `content` at choices[0].delta"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto r = OpenRouterStreamChunk::parse(c.text);
    if (*c.error == 0) {
      EXPECT_TRUE(r.has_value()) << r.error().message();
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.error);
  }

  auto chunk = OpenRouterStreamChunk::parse(cases[0].text);
  ASSERT_TRUE(chunk.has_value());
  EXPECT_EQ(chunk->usage->cost, 0.25);
  EXPECT_EQ(chunk->usage->cache_read_tokens, 7);
  // The 7 cached tokens inside prompt_tokens_details are not copied into this counter; with its
  // own key missing it stays at 0.
  EXPECT_EQ(chunk->usage->cached_input_tokens, 0);
  EXPECT_EQ(chunk->usage->prompt_tokens_details->cached_tokens, 7);
  auto empty = OpenRouterStreamChunk::parse(cases[3].text);
  ASSERT_TRUE(empty.has_value());
  // An empty delta object reads to the same record as a default-built one, so a chunk with nothing
  // new in it is valid.
  EXPECT_EQ(empty->choices[0].delta, OpenRouterDelta{});
  EXPECT_EQ(empty->debug_string(),
            "OpenRouterStreamChunk { id: \"c\", choices: [OpenRouterStreamChoice { delta: OpenRouterDelta { role: None, "
            "content: None }, index: 0, finish_reason: None }], created: None, model: \"m\", object: None, usage: None }");
}

}  // namespace
}  // namespace vantrel::models
