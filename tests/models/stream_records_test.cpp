/*
 * Pins the JSON and diagnostic text of the usage, error detail and stream event records. Tables of
 * inputs are read one by one, and each must either be accepted or fail with an exact message that
 * names the field, the struct or the path to it. Records are then written out and read back to
 * show that nothing is lost. The two readers treat repeated keys differently: a usage update
 * refuses them, while error details parsed through the general JSON reader keep the later value.
 */
#include <gtest/gtest.h>

#include "models/error_details.hpp"
#include "models/stream_event.hpp"
#include "models/usage_update.hpp"
#include "runtime/json.hpp"

namespace vantrel::models {
namespace {

namespace json = runtime::json;

TEST(UsageUpdate, ReadingRules) {
  // Holds members only, without braces, so each case can wrap it and append the cost and final
  // flag it wants to test.
  const std::string base = R"("requestId":"r","tokensInput":10,"tokensOutput":5,"tokensTotal":15)";
  struct Case {
    const char* label;
    std::string text;
    const char* error;  // empty: accepted
  };
  const Case cases[] = {
      {"no cache counters", "{" + base + R"(,"estimatedCost":0.5,"isFinal":true})", ""},
      {"integer cost", "{" + base + R"(,"estimatedCost":2,"isFinal":false,"extra":"x"})", ""},
      {"missing isFinal", "{" + base + R"(,"estimatedCost":0.5})", "missing field `isFinal` in struct UsageUpdate"},
      {"missing estimatedCost", "{" + base + R"(,"isFinal":true})",
       "missing field `estimatedCost` in struct UsageUpdate"},
      {"fractional tokensInput", R"({"requestId":"r","tokensInput":1.5,"tokensOutput":5,"tokensTotal":15,"estimatedCost":0,"isFinal":true})",
       "invalid type: floating point `1.5`, expected i64 for field `tokensInput` in struct UsageUpdate"},
      {"isFinal as number", "{" + base + R"(,"estimatedCost":0,"isFinal":1})",
       "invalid type: integer `1`, expected a boolean for field `isFinal` in struct UsageUpdate"},
      {"duplicate key", "{" + base + R"(,"estimatedCost":0,"isFinal":true,"isFinal":false})",
       "duplicate field `isFinal`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto r = UsageUpdate::parse(c.text);
    // An empty expected message has its terminator as first character, which marks the input as
    // one that must be accepted.
    if (*c.error == 0) {
      EXPECT_TRUE(r.has_value()) << r.error().message();
      continue;
    }
    // Reading the error needs a failed result, so an unexpected success ends the whole test here
    // and the remaining cases do not run.
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.error);
  }
  // One cache counter is null and the other is left out; both must read as no value. The integer
  // cost 2 becomes a floating point number and prints as 2.0.
  auto u = UsageUpdate::parse("{" + base + R"(,"cacheReadTokens":null,"estimatedCost":2,"isFinal":true})");
  ASSERT_TRUE(u.has_value());
  EXPECT_FALSE(u->cache_read_tokens.has_value());
  EXPECT_FALSE(u->cache_write_tokens.has_value());
  EXPECT_EQ(u->estimated_cost, 2.0);
  EXPECT_EQ(u->debug_string(),
            "UsageUpdate { request_id: \"r\", tokens_input: 10, tokens_output: 5, cache_read_tokens: None, "
            "cache_write_tokens: None, estimated_cost: 2.0, tokens_total: 15, is_final: true }");
}

// Reads in two steps: the text is parsed into a JSON value, whose error is passed on as it is, and
// the record is then built from that value. Repeated keys are settled in the first step, so the
// record sees one value for each key.
Result<ErrorDetails> details_from(const std::string& text) {
  auto v = json::parse(text);
  if (!v) return fail(v.error());
  return ErrorDetails::from_json(*v);
}

TEST(ErrorDetails, ReadingRules) {
  struct Case {
    const char* label;
    std::string text;
    const char* error;  // empty: accepted
  };
  // The closing brace is left off on purpose. A case either closes the object at once or first
  // appends a context member, and then adds a second brace for the enclosing object.
  const std::string provider = R"({"provider":"openai","statusCode":429,"errorType":"rate_limit","details":"slow down")";
  // The checks after the loop pick cases 3 and 8 by index, so a new case belongs at the end or
  // those indexes must move with it. The status code 65536 is one more than the largest value of
  // an unsigned 16-bit number, 65535. Errors inside nested objects end with their path, such as
  // providerError.context.
  const Case cases[] = {
      {"no provider", R"({"code":"c","message":"m","fallbackAttempted":false})", ""},
      {"provider null", R"({"code":"c","message":"m","providerError":null,"fallbackAttempted":true})", ""},
      {"no fallbackAttempted", R"({"code":"c","message":"m"})",
       "missing field `fallbackAttempted` in struct ErrorDetails"},
      {"provider without context", R"({"code":"c","message":"m","fallbackAttempted":false,"providerError":)" + provider + "}}",
       ""},
      {"statusCode beyond u16",
       R"({"code":"c","message":"m","fallbackAttempted":false,"providerError":{"provider":"p","statusCode":65536,"errorType":"e","details":"d"}})",
       "invalid value: integer `65536`, expected u16 for field `statusCode` in struct ProviderErrorInfo at "
       "providerError"},
      {"provider as string", R"({"code":"c","message":"m","fallbackAttempted":false,"providerError":"openai"})",
       "invalid type: string \"openai\", expected struct ProviderErrorInfo at providerError"},
      {"context as number",
       R"({"code":"c","message":"m","fallbackAttempted":false,"providerError":)" + provider + R"(,"context":1}})",
       "invalid type: integer `1`, expected struct ErrorContext at providerError.context"},
      {"fallbackAttempted as string", R"({"code":"c","message":"m","fallbackAttempted":"no"})",
       "invalid type: string \"no\", expected a boolean for field `fallbackAttempted` in struct ErrorDetails"},
      {"duplicate key: later value holds", R"({"code":"a","code":"b","message":"m","fallbackAttempted":false})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto r = details_from(c.text);
    if (*c.error == 0) {
      EXPECT_TRUE(r.has_value()) << r.error().message();
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.error);
  }
  // Both values of the repeated key are valid text, so only the content shows which one won: the
  // second.
  EXPECT_EQ(details_from(cases[8].text)->code, "b");

  auto with_empty_context =
      details_from(R"({"code":"c","message":"m","fallbackAttempted":false,"providerError":)" + provider + R"(,"context":{}}})");
  ASSERT_TRUE(with_empty_context.has_value());
  // An empty object counts as a context that is present with nothing filled in, which differs from
  // leaving the key out, where the optional stays empty.
  EXPECT_EQ(with_empty_context->provider_error->context, ErrorContext{});
  EXPECT_FALSE(details_from(cases[3].text)->provider_error->context.has_value());
}

TEST(ErrorDetails, WritesEveryKeyWithNullsAndReadsBack) {
  // The missing provider error must be written as null and not dropped, so readers find the same
  // keys in each document.
  ErrorDetails plain{"STREAM_ERROR", "dropped", std::nullopt, false};
  EXPECT_EQ(plain.to_json_string(),
            R"({"code":"STREAM_ERROR","message":"dropped","providerError":null,"fallbackAttempted":false})");

  // The context here is present but blank, so it is written as an object with four nulls instead
  // of a single null.
  ErrorDetails full{"TOKEN_LIMIT", "too long",
                    ProviderErrorInfo{"anthropic", 400, "invalid_request", "prompt too long", ErrorContext{}}, true};
  EXPECT_EQ(full.to_json_string(),
            R"({"code":"TOKEN_LIMIT","message":"too long","providerError":{"provider":"anthropic","statusCode":400,)"
            R"("errorType":"invalid_request","details":"prompt too long","context":{"requestedTokens":null,)"
            R"("maxTokens":null,"modelLimit":null,"additionalInfo":null}},"fallbackAttempted":true})");

  // Fills each member of the context, so the round trip below covers numbers and text as well as
  // the nulls of the plain record.
  full.provider_error->context = ErrorContext{250000, 4096, 200000, "trim the input"};
  // The list holds copies of both records, and equality after reading back compares the whole
  // record, including the nested optional parts.
  for (const ErrorDetails& d : {plain, full}) {
    auto back = details_from(d.to_json_string());
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_EQ(*back, d);
  }
  // Placed as a member inside an enclosing document.
  json::OrderedValue metadata = json::OrderedValue::object();
  // Uses the JSON value and not the text form; inserting the text would store a quoted string
  // instead of a nested object.
  metadata["errorDetails"] = plain.to_json();
  EXPECT_EQ(json::to_text(metadata),
            R"({"errorDetails":{"code":"STREAM_ERROR","message":"dropped","providerError":null,"fallbackAttempted":false}})");
}

TEST(StreamEvent, KindsAndDiagnosticTexts) {
  // The arguments are positional and the counts differ, so a swapped pair shows up in the text
  // below: input 10, output 5, cache read 2, cache write 1.
  StreamEvent completed{StreamEvent::StreamCompleted{"r1", 0.5, 10, 5, 2, 1}};
  StreamEvent cancelled{StreamEvent::StreamCancelled{"r2", "user \"stop\""}};
  StreamEvent started{StreamEvent::StreamStarted{"r3"}};
  StreamEvent error{StreamEvent::ErrorDetails{"r4", ErrorDetails{"E", "m", std::nullopt, false}}};
  StreamEvent usage{StreamEvent::UsageUpdate{UsageUpdate{"r5", 1, 2, 3, std::nullopt, 0.25, 3, true}}};
  StreamEvent chunk{StreamEvent::ContentChunk{OpenRouterStreamChunk{"c", {}, std::nullopt, "m", std::nullopt, std::nullopt}}};

  EXPECT_EQ(chunk.kind_name(), "ContentChunk");
  EXPECT_EQ(usage.kind_name(), "UsageUpdate");
  EXPECT_EQ(started.kind_name(), "StreamStarted");
  EXPECT_EQ(cancelled.kind_name(), "StreamCancelled");
  EXPECT_EQ(error.kind_name(), "ErrorDetails");
  EXPECT_EQ(completed.kind_name(), "StreamCompleted");
  // Asking for the kind that is held gives a pointer, and asking for another kind gives null. The
  // fatal check protects the dereference that follows.
  ASSERT_NE(completed.get_if<StreamEvent::StreamCompleted>(), nullptr);
  EXPECT_EQ(completed.get_if<StreamEvent::StreamCompleted>()->tokens_output, 5);
  EXPECT_EQ(completed.get_if<StreamEvent::StreamStarted>(), nullptr);

  EXPECT_EQ(completed.debug_string(),
            "StreamCompleted { request_id: \"r1\", final_cost: 0.5, tokens_input: 10, tokens_output: 5, "
            "cache_read_tokens: 2, cache_write_tokens: 1 }");
  // Quotes inside a text are escaped in the diagnostic form, so the reason stays readable as one
  // quoted value.
  EXPECT_EQ(cancelled.debug_string(), "StreamCancelled { request_id: \"r2\", reason: \"user \\\"stop\\\"\" }");
  EXPECT_EQ(error.debug_string(),
            "ErrorDetails { request_id: \"r4\", error: ErrorDetails { code: \"E\", message: \"m\", provider_error: None, "
            "fallback_attempted: false } }");
  // Usage and chunk events wrap a whole record, so the text shows the event name, then the record
  // in parentheses. The other kinds print their fields directly in braces.
  EXPECT_EQ(usage.debug_string(),
            "UsageUpdate(UsageUpdate { request_id: \"r5\", tokens_input: 1, tokens_output: 2, cache_read_tokens: Some(3), "
            "cache_write_tokens: None, estimated_cost: 0.25, tokens_total: 3, is_final: true })");
  EXPECT_EQ(chunk.debug_string(),
            "ContentChunk(OpenRouterStreamChunk { id: \"c\", choices: [], created: None, model: \"m\", object: None, "
            "usage: None })");
}

}  // namespace
}  // namespace vantrel::models
