// The values of a stream_completed event: a count that is no count (below zero, a fraction, text,
// past 64 bits), counts whose sum leaves 64 bits, a negative cost or a completion that is no
// object refuse the event with an error item in its place.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "api_clients/chat_request.hpp"

namespace vantrel::api_clients {
namespace {

using models::StreamEvent;

TEST(StreamCompletedCounts, ValuesThatAreNoCountOrCostAreRefused) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr const char* kOverflow = "token counts overflow";
  constexpr const char* kNegative = "negative token count";
  struct Case {
    const char* data;
    const char* refused;  // the reason, or nullptr when the event is read
    std::int64_t input, output;
  };
  const Case cases[] = {
      {R"({"tokensInput":9223372036854775807,"tokensOutput":1})", kOverflow, 0, 0},
      {R"({"tokensInput":1,"tokensOutput":9223372036854775807})", kOverflow, 0, 0},
      {R"({"tokensInput":-9223372036854775808,"tokensOutput":-1})", kNegative, 0, 0},
      {R"({"tokensInput":-9223372036854775808,"tokensOutput":9223372036854775807})", kNegative, 0, 0},
      {R"({"tokensInput":-1,"tokensOutput":7})", kNegative, 0, 0},
      {R"({"tokensInput":12,"tokensOutput":-1})", kNegative, 0, 0},
      {R"({"tokensInput":12,"tokensOutput":7,"cacheReadTokens":-3})", kNegative, 0, 0},
      {R"({"tokensInput":12,"tokensOutput":7,"cacheWriteTokens":-9223372036854775808})", kNegative, 0, 0},
      {R"({"tokensInput":9223372036854775807,"tokensOutput":0})", nullptr, kMax, 0},
      {R"({"tokensInput":9223372036854775806,"tokensOutput":1})", nullptr, kMax - 1, 1},
      {R"({"tokensInput":12,"tokensOutput":7})", nullptr, 12, 7},
      {R"({"tokensInput":0,"tokensOutput":0,"cacheReadTokens":0,"cacheWriteTokens":0})", nullptr, 0, 0},
      // The cache counts are part of the sum.
      {R"({"tokensInput":9223372036854775807,"cacheReadTokens":1})", kOverflow, 0, 0},
      {R"({"tokensOutput":4611686018427387904,"cacheWriteTokens":4611686018427387904})", kOverflow, 0, 0},
      {R"({"tokensInput":1,"tokensOutput":2,"cacheReadTokens":9223372036854775804})", nullptr, 1, 2},
      // What is no count at all.
      {R"({"tokensInput":1.5,"tokensOutput":7})", "tokensInput is not a whole number", 0, 0},
      {R"({"tokensInput":3,"cacheReadTokens":-0.5})", "cacheReadTokens is not a whole number", 0, 0},
      {R"({"tokensInput":"5","tokensOutput":7})", "tokensInput is not a number", 0, 0},
      {R"({"tokensOutput":true})", "tokensOutput is not a number", 0, 0},
      {R"({"cacheWriteTokens":[1]})", "cacheWriteTokens is not a number", 0, 0},
      {R"({"tokensInput":18446744073709551615})", "tokensInput is out of the 64-bit range", 0, 0},
      {R"({"tokensOutput":9223372036854775808})", "tokensOutput is out of the 64-bit range", 0, 0},
      {R"({"tokensInput":1e19})", "tokensInput is out of the 64-bit range", 0, 0},
      // A whole number written with a fraction part counts as absent; null is absent.
      {R"({"tokensInput":12.0,"tokensOutput":7})", nullptr, 0, 7},
      {R"({"tokensInput":null,"tokensOutput":7,"cacheReadTokens":null})", nullptr, 0, 7},
      // The cost.
      {R"({"finalCost":-0.01,"tokensInput":1})", "negative final cost", 0, 0},
      {R"({"finalCost":-1})", "negative final cost", 0, 0},
      {R"({"finalCost":0,"tokensInput":1})", nullptr, 1, 0},
      // A completion is an object.
      {"[]", "not an object", 0, 0},
      {"null", "not an object", 0, 0},
      {"7", "not an object", 0, 0},
      {"{}", nullptr, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    auto item = decode_stream_event("stream_completed", c.data);
    if (c.refused) {
      EXPECT_FALSE(item);
      if (!item) {
        EXPECT_EQ(item.error(), AppError::InvalidResponse(std::string("Failed to parse stream_completed: ") + c.refused))
            << item.error().display();
      }
      continue;
    }
    ASSERT_TRUE(item) << item.error().display();
    auto* done = item->get_if<StreamEvent::StreamCompleted>();
    ASSERT_NE(done, nullptr);
    EXPECT_EQ(done->tokens_input, c.input);
    EXPECT_EQ(done->tokens_output, c.output);
  }
}

}  // namespace
}  // namespace vantrel::api_clients
