// The token counts of a stream_completed event: their sum must fit in 64 bits, else the event is
// refused with an error item in its place.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "api_clients/chat_request.hpp"

namespace vantrel::api_clients {
namespace {

using models::StreamEvent;

TEST(StreamCompletedCounts, SumsThatLeaveTheRangeAreRefused) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  struct Case {
    const char* data;
    bool refused;
    std::int64_t input, output;
  };
  const Case cases[] = {
      {R"({"tokensInput":9223372036854775807,"tokensOutput":1})", true, 0, 0},
      {R"({"tokensInput":1,"tokensOutput":9223372036854775807})", true, 0, 0},
      {R"({"tokensInput":-9223372036854775808,"tokensOutput":-1})", true, 0, 0},
      {R"({"tokensInput":9223372036854775807,"tokensOutput":0})", false, kMax, 0},
      {R"({"tokensInput":9223372036854775806,"tokensOutput":1})", false, kMax - 1, 1},
      {R"({"tokensInput":-9223372036854775808,"tokensOutput":9223372036854775807})", false, kMin, kMax},
      {R"({"tokensInput":12,"tokensOutput":7})", false, 12, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    auto item = decode_stream_event("stream_completed", c.data);
    if (c.refused) {
      ASSERT_FALSE(item);
      EXPECT_EQ(item.error(), AppError::InvalidResponse("Failed to parse stream_completed: token counts overflow"));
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
