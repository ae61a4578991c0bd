// Payloads of the job events: every key present, null for absent and non-finite values.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "events/job_events.hpp"
#include "headless/headless_app.hpp"
#include "runtime/rfc3339.hpp"

namespace vantrel::events {
namespace {

using namespace std::chrono_literals;

// Payloads are compared as dumped text, so key order is pinned along with the values. Events built
// from fewer initializers, such as JobTokensUpdatedEvent{"j", "s"}, leave their optional members
// unset, and those must still appear as null.
TEST(JobEvents, EveryKeyIsWrittenAndNonFiniteNumbersAreNull) {
  struct Case {
    nlohmann::ordered_json payload;
    const char* text;
  };
  const Case cases[] = {
      {JobFinalizedEvent{"j", "s", "completed", std::nullopt, std::nan("")}.to_json(),
       R"({"jobId":"j","sessionId":"s","status":"completed","response":null,"actualCost":null,"tokensSent":null,"tokensReceived":null,"cacheReadTokens":null,"cacheWriteTokens":null})"},
      {JobCostUpdatedEvent{"j", "s", std::numeric_limits<double>::infinity(), std::nullopt}.to_json(),
       R"({"jobId":"j","sessionId":"s","actualCost":null,"isFinalized":null})"},
      {JobStatusChangedEvent{"j", "s", "running"}.to_json(),
       R"({"jobId":"j","sessionId":"s","status":"running","startTime":null,"endTime":null,"subStatusMessage":null})"},
      {JobTokensUpdatedEvent{"j", "s"}.to_json(),
       R"({"jobId":"j","sessionId":"s","tokensSent":null,"tokensReceived":null,"cacheReadTokens":null,"cacheWriteTokens":null})"},
      {JobStreamProgressEvent{"j", "s", 0.7f, std::nullopt, std::nullopt}.to_json(),
       R"({"jobId":"j","sessionId":"s","progress":0.7,"responseLength":null,"lastStreamUpdateTime":null})"},
      {JobResponseAppendedEvent{"j", "s", "", 0}.to_json(), R"({"jobId":"j","sessionId":"s","chunk":"","accumulatedLength":0})"},
  };
  // The 0.7f row also guards number formatting: widened to double it would print as
  // 0.699999988079071, while the expected text is 0.7.
  for (const auto& c : cases) EXPECT_EQ(c.payload.dump(), c.text);
}

TEST(JobEvents, EmittersBroadcastAndInitializedCarriesAnRfc3339Time) {
  test_support::HeadlessApp app{framework::Builder()};
  ASSERT_TRUE(app.ready());
  emit_job_cost_updated(app.handle(), JobCostUpdatedEvent{"j", "s", 0.1, false});
  emit_jobs_initialized(app.handle());
  emit_job_status_changed(framework::AppHandle(), JobStatusChangedEvent{"j", "s", "x"});  // logged, not thrown
  // Draining comes before the events are read; otherwise the assertions below could look before
  // the emitted events have arrived.
  app.backend().drain(5s);
  auto events = app.backend().events_for("main");
  // Two of the three emits count, as the one through a default-constructed handle reaches no
  // window here. The check is fatal because the lines below index events[0] and events[1].
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].name, "job:cost-updated");
  EXPECT_EQ(events[0].payload, R"({"jobId":"j","sessionId":"s","actualCost":0.1,"isFinalized":false})");
  EXPECT_EQ(events[1].name, "jobs:initialized");
  auto payload = nlohmann::ordered_json::parse(events[1].payload);
  ASSERT_EQ(payload.size(), 2u);
  EXPECT_EQ(payload.begin().key(), "status");
  EXPECT_EQ(payload["status"], "ready");
  // The timestamp differs on each run, so it is checked by parsing it, not by comparing text.
  EXPECT_TRUE(runtime::rfc3339::parse(payload["ts"].get<std::string>()).has_value()) << payload["ts"];
}

}  // namespace
}  // namespace vantrel::events
