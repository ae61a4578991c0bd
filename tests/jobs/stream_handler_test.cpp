// The streamed response handler over scripted item sequences, on a fast clock, against a real
// job row: throttled writes and progress, usage precedence, cancellation, partial answers versus
// errors, unreadable events skipped, a refused stream reopened once.

#include <cstdlib>
#include <deque>
#include <functional>

#include <gtest/gtest.h>

#include "job_test_support.hpp"
#include "job_processors/streaming_handler.hpp"
#include "models/stream_event.hpp"
#include "headless/scoped_env.hpp"

namespace vantrel::jobs::testing {
namespace {

using api_clients::ChatStream;
using api_clients::StreamItem;
using models::StreamEvent;
using job_processors::StreamedResponseHandler;
using job_processors::StreamResult;

using vantrel::test_support::ScopedEnv;

// One step of a script: an optional pause (scaled clock), an optional action, then an item
// (none: the step only pauses or acts).
struct Step {
  runtime::Duration pause{0};
  std::function<void()> action;
  std::optional<StreamItem> item;
};

// Plays the steps front to back and reports the end of the stream once none are left. The handler
// takes ownership of the stream, so the count of items handed out lives behind a shared pointer
// that the test can still read afterwards.
class ScriptedStream final : public ChatStream {
 public:
  ScriptedStream(std::deque<Step> steps, std::shared_ptr<int> pulls) : steps_(std::move(steps)), pulls_(std::move(pulls)) {}
  runtime::Task<std::optional<StreamItem>> next() override {
    // A step without an item does not return: its pause and action are carried out inside the same
    // call and the loop goes on to the next step. To the handler such a step shows only as a
    // longer wait before the following item.
    while (!steps_.empty()) {
      // The step is taken off the queue before the pause can suspend the coroutine, so no
      // reference into the deque is held across the wait.
      Step step = std::move(steps_.front());
      steps_.pop_front();
      if (step.pause.count() > 0) co_await runtime::sleep_for(step.pause);
      if (step.action) step.action();
      if (step.item) {
        // Counts items only. Pauses, actions and the end of the stream leave it alone, so the
        // count equals the number of events and errors the handler has read.
        ++*pulls_;
        co_return std::move(step.item);
      }
    }
    co_return std::nullopt;
  }

 private:
  std::deque<Step> steps_;
  std::shared_ptr<int> pulls_;
};

// With a completion count the chunk carries usage with 10 prompt tokens, so chunk("ab", 250)
// reports 10, 250 and 260. Without one the usage stays unset, which is not the same as a usage of
// zero.
models::OpenRouterStreamChunk chunk(std::string text, std::optional<int> completion_tokens = std::nullopt) {
  models::OpenRouterStreamChunk c;
  c.id = "gen";
  c.model = "m";
  models::OpenRouterStreamChoice choice;
  choice.delta.content = std::move(text);
  c.choices.push_back(choice);
  if (completion_tokens) {
    models::OpenRouterUsage u;
    u.prompt_tokens = 10;
    u.completion_tokens = *completion_tokens;
    u.total_tokens = 10 + *completion_tokens;
    c.usage = u;
  }
  return c;
}

Step content(std::string text, std::optional<int> usage_tokens = std::nullopt) {
  return Step{{}, {}, StreamItem(StreamEvent{StreamEvent::ContentChunk{chunk(std::move(text), usage_tokens)}})};
}
Step usage_update(std::int64_t in, std::int64_t out, double cost) {
  models::UsageUpdate u;
  u.request_id = "req";
  u.tokens_input = in;
  u.tokens_output = out;
  u.tokens_total = in + out;
  u.estimated_cost = cost;
  return Step{{}, {}, StreamItem(StreamEvent{StreamEvent::UsageUpdate{u}})};
}
// The cache counts 4 and 5 appear in no other scripted event, so finding them in a result proves
// that its usage was taken from this one.
Step completed(std::int64_t in, std::int64_t out, double cost) {
  StreamEvent::StreamCompleted c;
  c.request_id = "req";
  c.final_cost = cost;
  c.tokens_input = in;
  c.tokens_output = out;
  c.cache_read_tokens = 4;
  c.cache_write_tokens = 5;
  return Step{{}, {}, StreamItem(StreamEvent{c})};
}
Step started(std::string id) { return Step{{}, {}, StreamItem(StreamEvent{StreamEvent::StreamStarted{std::move(id)}})}; }
// The failure travels as an item and does not end the script. Whether later steps are read is thus
// up to the handler, which is what the test of skipped events relies on.
Step error(AppError e) { return Step{{}, {}, StreamItem(fail(std::move(e)))}; }
Step pause(std::chrono::milliseconds d) { return Step{d, {}, std::nullopt}; }

// Every test works on one running job, j1. Each consume() call builds a new handler, but the calls
// within a test share the row, the recorded events and the pull count, so a test that consumes
// more than once sees the effects of the earlier runs as well.
class StreamHandler : public JobDatabase {
 protected:
  void SetUp() override {
    JobDatabase::SetUp();
    insert_job("j1", "running", std::string(R"({"jobPayloadForWorker":{"type":"GenericLlmStream","data":{"promptText":"p","systemPrompt":null,"metadata":null}},"taskData":{}})"));
    shared = std::make_shared<BackgroundJobRepository>(app.handle(), db.pool);
    // The scale outlives the fixture object, which is why TearDown sets it back to 1.0. Scripted
    // pauses and the write interval have to run on the same scaled clock: a 1500 ms pause then
    // takes about 150 ms and still exceeds the interval.
    runtime::set_time_scale(0.1);
  }
  void TearDown() override { runtime::set_time_scale(1.0); }

  // Runs one script to its end. max_tokens is the figure progress is measured against, with 0
  // standing for no limit, and a null reopen leaves the handler no way to open a refused stream
  // again.
  Result<StreamResult> consume(std::deque<Step> steps, std::uint32_t max_tokens = 1000,
                               StreamedResponseHandler::Opener reopen = nullptr) {
    StreamedResponseHandler handler(shared, "j1", "s1", job_processors::create_stream_config("sys", "user", "m", max_tokens),
                                    app.handle());
    auto stream = std::make_unique<ScriptedStream>(std::move(steps), pulls);
    return run(handler.process_stream(std::move(stream), std::move(reopen)));
  }

  // The stream-state writes seen so far: the accumulated length of each, and its progress ("-"
  // when the write carried none).
  std::vector<std::string> writes() {
    std::vector<std::string> out;
    auto all = events();
    for (std::size_t i = 0; i < all.size(); ++i) {
      if (!all[i].starts_with("job:response-appended ")) continue;
      auto payload = nlohmann::json::parse(all[i].substr(all[i].find(' ') + 1));
      std::string entry = std::to_string(payload["accumulatedLength"].get<int>());
      // Only the event directly after the append counts as its progress. The bound covers an
      // append that is the last event recorded.
      if (i + 1 < all.size() && all[i + 1].starts_with("job:stream-progress ")) {
        auto progress = nlohmann::json::parse(all[i + 1].substr(all[i + 1].find(' ') + 1));
        // The cast cuts the fraction off, so the expected strings hold whole percents: "6@25" is
        // six characters written at 25 %.
        entry += "@" + std::to_string(static_cast<int>(progress["progress"].get<double>()));
      } else {
        entry += "@-";
      }
      out.push_back(entry);
    }
    return out;
  }

  // Changes nothing but the row. The handler gets no signal, so it can learn of the cancel only by
  // reading the job's status from the database.
  void cancel_row() { sql("UPDATE background_jobs SET status = 'canceled', error_message = 'Canceled by user' WHERE id = 'j1'"); }

  std::shared_ptr<BackgroundJobRepository> shared;
  std::shared_ptr<int> pulls = std::make_shared<int>(0);
  // Set as a member initialiser, so the interval is in place before SetUp runs and before a test
  // builds its first handler.
  ScopedEnv interval{"STREAM_UPDATE_INTERVAL_MS", "1000"};
};

// The final write does not depend on any content: an empty stream still succeeds and reports
// length 0 at 100 %, while usage and request id stay unset.
TEST_F(StreamHandler, AStreamWithoutEventsEndsWithOneFinalWriteAtFullProgress) {
  auto result = consume({});
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(result->accumulated_response, "");
  EXPECT_FALSE(result->usage);
  EXPECT_FALSE(result->request_id);
  EXPECT_FALSE(result->is_partial);
  EXPECT_EQ(writes(), (std::vector<std::string>{"0@100"}));
}

TEST_F(StreamHandler, WritesAreThrottledToTheIntervalAndCarryProgressFromTheUsageHeld) {
  // 1000 ms interval on a clock ten times as fast. The first chunk's usage is taken (250 of 1000
  // tokens: 25 %), a later chunk's is not; the usage update replaces it (1500: capped at 100 %).
  auto result = consume({content("ab", 250), content("cd", 999), pause(1500ms), content("ef"), usage_update(10, 1500, 0.5),
                         pause(1500ms), content("gh"), content("ij")});
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(result->accumulated_response, "abcdefghij");
  // "ab" and "cd" fall inside the first interval and are not written. After the pause "ef" brings
  // the length to 6 with 250 of 1000 tokens. The second pause lets "gh" through at 8, now under
  // the new usage, and "ij" is throttled again, so only the final write shows 10.
  EXPECT_EQ(writes(), (std::vector<std::string>{"6@25", "8@100", "10@100"}));
  ASSERT_TRUE(result->usage);
  EXPECT_EQ(result->usage->completion_tokens, 1500);
  EXPECT_EQ(result->usage->cost, 0.5);
  EXPECT_EQ(column("j1", "response"), "abcdefghij");
}

TEST_F(StreamHandler, WithoutATokenLimitThrottledWritesCarryNoProgressButTheFinalOneDoes) {
  auto result = consume({content("ab", 250), pause(1500ms), content("cd")}, 0);
  ASSERT_TRUE(result);
  // "cd" arrives after the interval and is written without progress, as a limit of 0 gives nothing
  // to divide by. The final write repeats length 4: it is made even when the text has not changed
  // since the last one.
  EXPECT_EQ(writes(), (std::vector<std::string>{"4@-", "4@100"}));
}

TEST_F(StreamHandler, TheCompletionEventReplacesTheUsageAndEndsTheStream) {
  auto result = consume({started("req-9"), content("x", 3), usage_update(10, 20, 0.25), completed(11, 22, 0.75), content("never read")});
  ASSERT_TRUE(result) << result.error().display();
  // The start, the content, the usage update and the completion make four. The fifth step stays in
  // the script because the handler stops reading at the completion.
  EXPECT_EQ(*pulls, 4);
  EXPECT_EQ(result->accumulated_response, "x");
  EXPECT_EQ(result->request_id, "req-9");
  ASSERT_TRUE(result->usage);
  EXPECT_EQ(result->usage->prompt_tokens, 11);
  EXPECT_EQ(result->usage->completion_tokens, 22);
  // The event carries no total, so 33 is the sum of 11 and 22. The 20 output tokens of the earlier
  // usage update are replaced, not added.
  EXPECT_EQ(result->usage->total_tokens, 33);
  EXPECT_EQ(result->usage->cache_read_tokens, 4);
  EXPECT_EQ(result->usage->cache_write_tokens, 5);
  EXPECT_EQ(result->usage->cost, 0.75);
  // The single content event came within the first interval, so the final write is the only one.
  EXPECT_EQ(writes(), (std::vector<std::string>{"1@100"}));
  EXPECT_EQ(column("j1", "tokens_sent"), "11");  // the final write carries the completion's usage
}

TEST_F(StreamHandler, ACancelStopsTheStreamAtTheNextContentEvent) {
  std::deque<Step> steps{content("first"), Step{{}, [this] { cancel_row(); }, std::nullopt}, started("req-2"),
                         usage_update(5, 6, 0.1), content("second"), content("never")};
  auto result = consume(std::move(steps));
  ASSERT_FALSE(result);
  // The text gathered before the cancel does not turn this into a partial success: a cancel is
  // reported as an error.
  EXPECT_EQ(result.error(), AppError::JobError("Job was canceled"));
  EXPECT_EQ(*pulls, 4);  // the events between the cancel and the next content were still handled
  EXPECT_EQ(column("j1", "status"), "canceled");
  // The 6 comes from the usage update that was read after the row had been canceled. Token counts
  // are still stored then, and storing them leaves the status as it was.
  EXPECT_EQ(column("j1", "tokens_received"), "6");
}

// A partial answer needs two things at once: text already gathered and an error that counts as a
// transport error. The second case lacks the text. The last two have text, but one has the wrong
// error kind and the other a message that does not match, as the comparison minds upper and lower
// case.
TEST_F(StreamHandler, ACutAfterSomeTextIsPartialAndBeforeAnyTextIsTheError) {
  struct Case {
    const char* name;
    std::deque<Step> steps;
    bool partial;
    std::optional<AppError> error;
  };
  std::vector<Case> cases;
  cases.push_back({"cut after text", {content("0123456789"), error(AppError::HttpError("Transport error: connection reset"))}, true, {}});
  cases.push_back({"cut before text", {started("r"), error(AppError::HttpError("Transport error: connection reset"))}, false,
                   AppError::HttpError("Transport error: connection reset")});
  cases.push_back({"network error is not transport", {content("abc"), error(AppError::NetworkError("connection lost"))}, false,
                   AppError::NetworkError("connection lost")});
  cases.push_back({"Connection with a capital C", {content("abc"), error(AppError::HttpError("Connection refused"))}, false,
                   AppError::HttpError("Connection refused")});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases use row j1, so the text stored by one case would otherwise still be there when the
    // next one runs.
    sql("UPDATE background_jobs SET response = NULL WHERE id = 'j1'");
    auto result = consume(std::move(c.steps));
    if (c.partial) {
      ASSERT_TRUE(result) << result.error().display();
      EXPECT_TRUE(result->is_partial);
      EXPECT_EQ(result->accumulated_response, "0123456789");
      EXPECT_EQ(column("j1", "response"), "0123456789");
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), *c.error);
    }
  }
}

TEST_F(StreamHandler, AStreamErrorOnACanceledJobReportsTheCancel) {
  cancel_row();
  auto result = consume({error(AppError::HttpError("Transport error: reset"))});
  ASSERT_FALSE(result);
  // The cancel takes precedence over the stream's own error. The kind becomes JobError, and the
  // original error survives only as its display text behind the prefix.
  EXPECT_EQ(result.error(), AppError::JobError("Job was canceled with error: HTTP client error: Transport error: reset"));
}

TEST_F(StreamHandler, UnreadableEventsAreSkippedAndAWrongContentTypeIsNot) {
  // The two skipped errors are of different kinds, and both kinds also occur in errors that end a
  // stream. The kind alone therefore does not decide whether reading goes on.
  auto result = consume({content("a"), error(AppError::InvalidResponse("Failed to parse stream data: expected value")),
                         error(AppError::NetworkError("SSE error: event is not UTF-8")), content("b")});
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(result->accumulated_response, "ab");

  auto refused = consume({error(AppError::InvalidResponse("Invalid content type: \"application/json\""))});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::InvalidResponse);
}

TEST_F(StreamHandler, ServerCancellationAndErrorDetailsEndTheStreamWithoutAFinalWrite) {
  StreamEvent::StreamCancelled cancelled{"req", "user left"};
  auto a = consume({content("a"), Step{{}, {}, StreamItem(StreamEvent{cancelled})}});
  ASSERT_FALSE(a);
  // "a" had already arrived, yet the result is an error and not a partial answer: a cancel by the
  // server is an event of its own and no cut connection.
  EXPECT_EQ(a.error(), AppError::JobError("Stream cancelled: user left"));

  models::ErrorDetails details;
  details.code = "context_length_exceeded";
  details.message = "too long";
  auto b = consume({Step{{}, {}, StreamItem(StreamEvent{StreamEvent::ErrorDetails{"req", details}})}});
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error(), AppError::JobError("context_length_exceeded: too long"));
  // Covers both runs above. "a" was still held back by the throttle when its stream ended, and
  // neither ending makes the final write that would have brought it out.
  EXPECT_EQ(writes(), std::vector<std::string>{});
  auto metadata = nlohmann::json::parse(column("j1", "metadata"));
  // The details are stored in the row's metadata even though the run itself fails, so the error
  // code can be read there as a field of its own.
  EXPECT_EQ(metadata["errorDetails"]["code"], "context_length_exceeded") << metadata.dump();
}

TEST_F(StreamHandler, AStreamRefusedBeforeAnyContentIsReopenedOnceAfterTheRefresh) {
  const AppError refused = AppError::AuthError("Stream authentication failed - token has been refreshed, please retry");
  int opened = 0;
  // consume() takes its own copy of the opener. The counter is captured by reference, so all
  // copies count together.
  StreamedResponseHandler::Opener reopen = [&, this]() -> runtime::Task<Result<std::unique_ptr<ChatStream>>> {
    ++opened;
    std::deque<Step> steps;
    // Only the first reopen yields a usable stream. Each later one is refused again with the same
    // error.
    if (opened == 1)
      steps = {content("after refresh")};
    else
      steps = {error(refused)};
    co_return std::unique_ptr<ChatStream>(std::make_unique<ScriptedStream>(std::move(steps), pulls));
  };
  auto ok = consume({error(refused)}, 1000, reopen);
  ASSERT_TRUE(ok) << ok.error().display();
  EXPECT_EQ(ok->accumulated_response, "after refresh");
  EXPECT_EQ(opened, 1);

  // Refused again after the reopen: that error is the answer.
  opened = 1;
  // With the counter put back to 1, the coming reopen is number 2 and gets the refusing stream. A
  // final count of 2 shows that there is no further try.
  auto twice = consume({error(refused)}, 1000, reopen);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error(), refused);
  EXPECT_EQ(opened, 2);
  // Without a reopen (or after content) the error stands.
  auto after_content = consume({content("x"), error(refused)}, 1000, reopen);
  ASSERT_FALSE(after_content);
  // The count has not moved: once content has arrived the opener is not called, even though the
  // error is the same one that led to a reopen before. Reopening then would start the answer over
  // behind text already gathered.
  EXPECT_EQ(opened, 2);
}

TEST(StreamSettings, UpdateIntervalFromTheEnvironment) {
  struct Case {
    std::optional<std::string> value;
    std::uint64_t expected;
  };
  // A single leading plus is accepted, while blanks, a minus sign and a lone plus are not. Zero is
  // a valid value and does not mean unset. The largest 64-bit number is taken as it is, and the
  // one above it overflows and gives the default of 500.
  for (const Case& c : {Case{std::nullopt, 500}, Case{"+250", 250}, Case{" 250", 500}, Case{"-1", 500}, Case{"abc", 500},
                        Case{"", 500}, Case{"+", 500}, Case{"0", 0}, Case{"18446744073709551616", 500},
                        Case{"18446744073709551615", 18446744073709551615ull}}) {
    ScopedEnv env("STREAM_UPDATE_INTERVAL_MS", c.value);
    EXPECT_EQ(job_processors::stream_update_interval_ms(), c.expected) << c.value.value_or("<unset>");
  }
}

TEST(StreamSettings, TransportErrorsAreHttpErrorsNamingTheTransport) {
  struct Case {
    AppError error;
    bool transport;
  };
  // Both the kind and the text count. The last case has the same message as the first but is a
  // NetworkError, and "Connection refused" fails where "lost the connection" passes, because only
  // the lower-case word matches.
  for (const Case& c : {Case{AppError::HttpError("Transport error: reset"), true},
                        Case{AppError::HttpError("error decoding response body"), true},
                        Case{AppError::HttpError("lost the connection"), true},
                        Case{AppError::HttpError("network unreachable"), true},
                        Case{AppError::HttpError("Connection refused"), false},
                        Case{AppError::HttpError("Invalid status code: 500"), false},
                        Case{AppError::NetworkError("Transport error: reset"), false}}) {
    EXPECT_EQ(job_processors::is_transport_error(c.error), c.transport) << c.error.display();
  }
}

}  // namespace
}  // namespace vantrel::jobs::testing
