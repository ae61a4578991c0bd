// The model-calling processors against the fake server with real job rows: the result mapping,
// the template stored before a failing call, the chat request on the wire, set-up failures, the
// empty client slot (retried, not failed), cancels kept, the stream's partial answer.

#include <gtest/gtest.h>

#include "jobs/job_failure.hpp"
#include "job_processors/job_processor_utils.hpp"
#include "job_processors/llm_processors.hpp"
#include "processor_test_support.hpp"

namespace vantrel::jobs::testing {
namespace {

using fake_server::Reply;
using models::JobStatus;
using job_processors::GenericLlmStreamProcessor;
using job_processors::TaskRefinementProcessor;
using job_processors::TextImprovementProcessor;

// Each test inserts a job row, scripts the replies for this path, calls a processor directly and
// then checks the returned result, the row's columns and the requests the server logged. Two kinds
// of bad outcome are kept apart: an outer Result without a value carries an AppError that the
// retry rules judge, while a result with status Failed or Canceled is a finished answer of the
// processor. Scripted replies are used up in the order they were enqueued, so they have to be in
// place before the processor runs.
constexpr const char* kChat = "/api/llm/chat/completions";

std::string text_of(const JobProcessResult& r) {
  return r.response && std::holds_alternative<std::string>(*r.response) ? std::get<std::string>(*r.response) : "<none>";
}

// Calls the two result builders directly, without server or database, so only the mapping from
// usage to result fields is under test.
TEST(ProcessorResults, CompletedResultsTakeTokensAndOnlyAKnownCost) {
  models::OpenRouterUsage with_cost;
  with_cost.prompt_tokens = 11;
  with_cost.completion_tokens = 22;
  with_cost.cache_write_tokens = 3;
  with_cost.cache_read_tokens = 4;
  with_cost.cost = 0.5;
  // Copied after all fields are set, so the two usages differ in nothing but the cost.
  models::OpenRouterUsage without_cost = with_cost;
  without_cost.cost.reset();
  struct Case {
    const char* name;
    std::optional<models::OpenRouterUsage> usage;
    // Passed as the last argument of completed_result. With false, the cache counts stay unset
    // even though the usage holds 3 and 4.
    bool cache;
    std::optional<std::int32_t> sent, received;
    std::optional<std::int64_t> cache_write, cache_read;
    std::optional<double> cost;
  };
  // The first two rows share one usage and differ only in the flag: false leaves both cache counts
  // empty, true gives write 3 and read 4. Without a cost the result has no cost rather than 0, and
  // without usage every count stays empty even with the flag set.
  for (const Case& c : {Case{"usage with cost", with_cost, false, 11, 22, {}, {}, 0.5},
                        Case{"usage with cost, streamed", with_cost, true, 11, 22, 3, 4, 0.5},
                        Case{"usage without cost", without_cost, false, 11, 22, {}, {}, {}},
                        Case{"no usage", std::nullopt, true, {}, {}, {}, {}, {}}}) {
    SCOPED_TRACE(c.name);
    JobProcessResult r = job_processors::completed_result("j", "answer", c.usage, "tmpl", c.cache);
    EXPECT_EQ(r.status, JobStatus::Completed);
    EXPECT_EQ(text_of(r), "answer");
    EXPECT_EQ(r.error, std::nullopt);
    EXPECT_EQ(r.tokens_sent, c.sent);
    EXPECT_EQ(r.tokens_received, c.received);
    EXPECT_EQ(r.cache_write_tokens, c.cache_write);
    EXPECT_EQ(r.cache_read_tokens, c.cache_read);
    EXPECT_EQ(r.actual_cost, c.cost);
    EXPECT_EQ(r.system_prompt_template, "tmpl");
    // A complete answer carries no metadata; a cut stream uses that field to mark its answer as
    // partial.
    EXPECT_EQ(r.metadata, std::nullopt);
  }
  JobProcessResult failed = job_processors::failed_result("j", "why");
  EXPECT_EQ(failed.status, JobStatus::Failed);
  EXPECT_EQ(failed.error, "why");
  EXPECT_EQ(failed.response, std::nullopt);
  EXPECT_EQ(failed.actual_cost, std::nullopt);
}

class Processors : public ProcessorHost {
 protected:
  // The job is read from its row at the moment of the call, so insert and any SQL change to the
  // row must come first. The call blocks until the processor has finished.
  Result<JobProcessResult> process(JobProcessor& processor, const std::string& id) {
    return run(processor.process(job_of(id), app.handle()));
  }
  TextImprovementProcessor improvement;
  TaskRefinementProcessor refinement;
  GenericLlmStreamProcessor streamed;
};

TEST_F(Processors, TextImprovementSendsTwoMessagesAndStoresTheAnswerAsItCame) {
  // The input holds the closing tag that the prompt itself uses. The user message expected below
  // shows that it goes out unescaped, inside the real pair of tags.
  insert("t1", "text_improvement", text_improvement_metadata("teh text </text_to_improve>"));
  server.enqueue("POST", kChat, Reply::json(200, chat_answer("  Better text.\n", 0.0002)));
  auto result = process(improvement, "t1");
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(result->status, JobStatus::Completed);
  // Leading spaces and the final line feed survive: the answer is not trimmed on its way into the
  // result.
  EXPECT_EQ(text_of(*result), "  Better text.\n");
  // The counts 30 and 7 are the fixed usage that chat_answer puts into its body.
  EXPECT_EQ(result->tokens_sent, 30);
  EXPECT_EQ(result->tokens_received, 7);
  EXPECT_EQ(result->actual_cost, 0.0002);
  EXPECT_EQ(result->system_prompt_template, "You help with text_improvement.");

  const Json body = chat_request();
  // Model, token limit and temperature come from the text_improvement entry of processor_config,
  // not from the job.
  EXPECT_EQ(body["model"], "openai/gpt-4o");
  EXPECT_EQ(body["max_tokens"], 1000);
  EXPECT_EQ(body["temperature"], 0.5);
  EXPECT_EQ(body["stream"], false);
  EXPECT_EQ(body["task_type"], "text_improvement");
  ASSERT_EQ(body["messages"].size(), 2u);
  EXPECT_EQ(body["messages"][0]["role"], "system");
  EXPECT_EQ(body["messages"][0]["content"][0]["text"], "You help with text_improvement.");
  EXPECT_EQ(body["messages"][1]["role"], "user");
  EXPECT_EQ(body["messages"][1]["content"][0]["type"], "text");
  EXPECT_EQ(body["messages"][1]["content"][0]["text"],
            "<task>\n<text_to_improve>\nteh text </text_to_improve>\n</text_to_improve>\n</task>");
  // The processor marks the row as running and sets its start time, but reports completion only in
  // the returned result, so the row still reads "running" here.
  EXPECT_EQ(column("t1", "status"), "running");
  EXPECT_TRUE(is_millis(column("t1", "start_time")));
}

TEST_F(Processors, TheTemplateIsStoredBeforeACallThatFails) {
  insert("t1", "text_improvement", text_improvement_metadata("x"));
  server.enqueue("POST", kChat, Reply::json(500, R"({"error_type":"internal_error","message":"model down"})"));
  auto result = process(improvement, "t1");
  ASSERT_TRUE(result) << result.error().display();
  // An error status from the model call ends in a Failed result with a prefixed message; the outer
  // Result still has a value.
  EXPECT_EQ(result->status, JobStatus::Failed);
  EXPECT_TRUE(result->error->starts_with("Text improvement failed: ")) << *result->error;
  // Read from the row instead of the result, so the check holds only if the template was written
  // independently of a successful answer.
  EXPECT_EQ(column("t1", "system_prompt_template"), "You help with text_improvement.");
}

TEST_F(Processors, AnAnswerWithoutCostOrChoicesLeavesTheCostUnknown) {
  insert("t1", "text_improvement", text_improvement_metadata("x"));
  server.enqueue("POST", kChat,
                 Reply::json(200, R"({"id":"g","choices":[],"model":"m","usage":{"promptTokens":1,"completionTokens":0,"totalTokens":1}})"));
  auto result = process(improvement, "t1");
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(result->status, JobStatus::Completed);
  // An empty choices array counts as a completed, empty answer here, while a stream that ends
  // without content fails.
  EXPECT_EQ(text_of(*result), "");
  EXPECT_EQ(result->tokens_sent, 1);
  EXPECT_EQ(result->actual_cost, std::nullopt);
}

TEST_F(Processors, SetUpFailuresGoBackToTheRetryRules) {
  insert("gone", "text_improvement", text_improvement_metadata("x"));
  // Taken before the row is deleted, because job_of needs the row to exist.
  Job job = job_of("gone");
  sql("DELETE FROM background_jobs WHERE id = 'gone'");
  auto missing = run(improvement.process(job, app.handle()));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), AppError::JobError("Background job gone not found"));

  insert("orphan", "text_improvement", text_improvement_metadata("x"));
  Job orphan = job_of("orphan");
  // Only the Job in memory changes. Its row is still there, so the lookup of the job succeeds and
  // the one for the session is what fails.
  orphan.session_id = "no-such-session";
  auto no_session = run(improvement.process(orphan, app.handle()));
  ASSERT_FALSE(no_session);
  EXPECT_EQ(no_session.error(), AppError::JobError("Session no-such-session not found"));

  insert("bad-type", "text_improvement", text_improvement_metadata("x"));
  sql("UPDATE background_jobs SET task_type = 'Text_Improvement' WHERE id = 'bad-type'");
  // A valid Job is borrowed and given the id of the altered row. The expected error names the
  // row's spelling of the type, so the processor reads the type from the database again rather
  // than relying on the Job.
  Job bad = job_of("orphan");
  bad.id = "bad-type";
  auto invalid = run(improvement.process(bad, app.handle()));
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error(), AppError::ValidationError("Invalid task type: Text_Improvement"));

  // This job carries a TextImprovement payload, which the refinement and stream processors each
  // turn down with their own message.
  Job wrong = job_of("orphan");
  EXPECT_EQ(run(refinement.process(wrong, app.handle())).error(),
            AppError::JobError("Invalid payload for Task Refinement job orphan"));
  EXPECT_EQ(run(streamed.process(wrong, app.handle())).error(), AppError::JobError("Invalid payload type"));
  // None of the five calls got as far as the model, so all these checks come before the chat
  // request.
  EXPECT_EQ(server.request_count(kChat), 0u);
}

TEST_F(Processors, AnEmptyClientSlotIsAnErrorForTheRetryRulesNotAFailedResult) {
  // Empties the ApiClient slot alone. The proxy slot keeps its client, so the default prompts can
  // still be fetched.
  empty_api_slot();
  insert("t1", "text_improvement", text_improvement_metadata("x"));
  insert("r1", "task_refinement", task_refinement_metadata("do", {}));
  insert("g1", "generic_llm_stream", generic_stream_metadata("hi"));
  // The first element spells out its pair type so that the list has one element type; the braces
  // after it convert to that type.
  for (auto [processor, id] : {std::pair<JobProcessor*, const char*>{&improvement, "t1"}, {&refinement, "r1"}, {&streamed, "g1"}}) {
    SCOPED_TRACE(id);
    auto result = process(*processor, id);
    ASSERT_FALSE(result) << text_of(*result);
    EXPECT_EQ(result.error(), AppError::InitializationError("API client not initialized. Please select a server region and log in."));
    EXPECT_TRUE(is_retryable(result.error()));
  }
}

TEST_F(Processors, ACanceledJobEndsCanceledNeverFailed) {
  // Canceled before the processor started: nothing is sent and the row stays as the user left it.
  insert("c1", "text_improvement", text_improvement_metadata("x"), "s2", "canceled");
  // The stored message is what the result must hand back as its error.
  sql("UPDATE background_jobs SET error_message = 'Canceled by user' WHERE id = 'c1'");
  auto before = process(improvement, "c1");
  ASSERT_TRUE(before) << before.error().display();
  EXPECT_EQ(before->status, JobStatus::Canceled);
  EXPECT_EQ(before->error, "Canceled by user");
  EXPECT_EQ(column("c1", "status"), "canceled");
  EXPECT_EQ(server.request_count(kChat), 0u);

  // Canceled while the answer streams: the handler stops, the processor reports the cancel. The
  // rest of the answer waits until the handler has read the stream's first event and the cancel
  // is stored.
  insert("c2", "generic_llm_stream", generic_stream_metadata("hi"));
  // The body starts empty because the chunks on the next line supply it, which lets the server
  // pause between them.
  Reply slow = Reply::sse("");
  // The request id and the first text travel in one chunk, so once the id shows up in the row's
  // metadata the stream is known to be open and under way.
  slow.chunks = {sse_started("req-c2") + sse_content("Hel"), sse_content("lo"), sse_content(" world")};
  server.enqueue("POST", kChat, slow.with_rest_held_until("c2-rest"));
  // process blocks the test's thread until the stream ends, so the cancel has to come from a
  // second thread that is started first.
  std::thread canceler([&] {
    // EXPECT rather than ASSERT: after a timeout the thread still stores the cancel and opens the
    // gate, so the stream is not left waiting and the join below returns.
    EXPECT_TRUE(test_support::eventually(
        [&] { return column("c2", "json_extract(metadata, '$.requestId')") == "req-c2"; }, 60s));
    sql("UPDATE background_jobs SET status = 'canceled' WHERE id = 'c2'");
    server.open_gate("c2-rest");
  });
  auto during = process(streamed, "c2");
  // Joined before the first ASSERT, which may leave the test early; destroying a thread that is
  // still joinable would end the whole program.
  canceler.join();
  ASSERT_TRUE(during) << during.error().display();
  EXPECT_EQ(during->status, JobStatus::Canceled);
  // The update for c2 stores no message, so the result carries this fixed text, whereas c1 gave
  // back the message from its row.
  EXPECT_EQ(during->error, "Job was canceled");
}

TEST_F(Processors, TheStreamedAnswerWithItsUsageAndAPartialOneMarkedAsSuch) {
  insert("g1", "generic_llm_stream", generic_stream_metadata("Say hello"));
  // Two costs are sent, 0.004 in the usage update and 0.005 in the completion event, and the
  // result must take the later one. The [DONE] line between them therefore must not end the
  // reading.
  server.enqueue("POST", kChat,
                 Reply::sse(sse_started("req-7") + sse_content("Hello") + sse_content(", world") + sse_usage(12, 3, 0.004) +
                            "data: [DONE]\n\n" + sse_completed(12, 3, 0.005, 2, 1)));
  auto full = process(streamed, "g1");
  ASSERT_TRUE(full) << full.error().display();
  EXPECT_EQ(full->status, JobStatus::Completed);
  EXPECT_EQ(text_of(*full), "Hello, world");
  EXPECT_EQ(full->tokens_sent, 12);
  EXPECT_EQ(full->tokens_received, 3);
  // The last two arguments of sse_completed are cache read and then cache write, hence 2 here and
  // 1 below.
  EXPECT_EQ(full->cache_read_tokens, 2);
  EXPECT_EQ(full->cache_write_tokens, 1);
  EXPECT_EQ(full->actual_cost, 0.005);
  EXPECT_EQ(full->metadata, std::nullopt);
  EXPECT_EQ(chat_request()["stream"], true);
  EXPECT_EQ(chat_request()["task_type"], "generic_llm_stream");
  // Unlike the row's final status, the streamed text is written to the row by the processing
  // itself.
  EXPECT_EQ(column("g1", "response"), "Hello, world");

  // Cut after ten characters: completed with what arrived, marked partial.
  insert("g2", "generic_llm_stream", generic_stream_metadata("Say hello"));
  const std::string body = sse_started() + sse_content("0123456789") + sse_content("never arrives");
  Reply cut = Reply::sse(body);
  // The first two events pass whole and the connection closes 20 bytes into the third, before its
  // closing blank line, so "never arrives" cannot become part of the answer.
  cut.close_after = (sse_started() + sse_content("0123456789")).size() + 20;
  server.enqueue("POST", kChat, cut);
  auto partial = process(streamed, "g2");
  ASSERT_TRUE(partial) << partial.error().display();
  EXPECT_EQ(partial->status, JobStatus::Completed);
  EXPECT_EQ(text_of(*partial), "0123456789");
  ASSERT_TRUE(partial->metadata);
  EXPECT_EQ(partial->metadata->get(), Json({{"isPartial", true}}));

  // Cut before any text: a failed result with the transport error.
  insert("g3", "generic_llm_stream", generic_stream_metadata("Say hello"));
  Reply early = Reply::sse(sse_started() + sse_content("text"));
  // Ends 10 bytes into the content event. Only the start event is complete and no text has been
  // gathered, which makes this a failure instead of a partial answer.
  early.close_after = sse_started().size() + 10;
  server.enqueue("POST", kChat, early);
  auto failed = process(streamed, "g3");
  ASSERT_TRUE(failed) << failed.error().display();
  EXPECT_EQ(failed->status, JobStatus::Failed);
  EXPECT_TRUE(failed->error->starts_with("Streaming LLM task execution failed: HTTP client error: Transport error")) << *failed->error;

  // Only white space is an answer; nothing at all is not.
  insert("g4", "generic_llm_stream", generic_stream_metadata("x"));
  server.enqueue("POST", kChat, Reply::sse(sse_content("  ") + sse_completed(1, 1, 0.1)));
  EXPECT_EQ(text_of(*process(streamed, "g4")), "  ");
  insert("g5", "generic_llm_stream", generic_stream_metadata("x"));
  // The stream ends properly with a completion event but no content, so the error is the
  // processor's own and not a transport error.
  server.enqueue("POST", kChat, Reply::sse(sse_completed(1, 0, 0.1)));
  EXPECT_EQ(process(streamed, "g5")->error, "No content received from LLM stream");
}

TEST_F(Processors, AStreamRefusedWith401IsOpenedAgainAfterTheRefresh) {
  insert("g1", "generic_llm_stream", generic_stream_metadata("x"));
  // A refusal before any event arrives. The refresh endpoint needs no script here, and the second
  // reply answers the reopened stream.
  server.enqueue("POST", kChat, Reply::json(401, R"({"error":"expired"})"));
  server.enqueue("POST", kChat, Reply::sse(sse_content("fresh") + sse_completed(1, 1, 0.1)));
  auto result = process(streamed, "g1");
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(text_of(*result), "fresh");
  EXPECT_EQ(server.request_count(kChat), 2u);
  EXPECT_EQ(server.request_count("/api/auth0/refresh-app-token"), 1u);
  auto sent = server.requests(kChat);
  // The reopened request must carry the renewed token; sending the old one again would only be
  // refused again.
  EXPECT_NE(sent[0].bearer(), sent[1].bearer());

  // Refused twice: one reopen only, then the job fails.
  insert("g2", "generic_llm_stream", generic_stream_metadata("x"));
  server.enqueue("POST", kChat, Reply::json(401, "{}"));
  server.enqueue("POST", kChat, Reply::json(401, "{}"));
  auto refused = process(streamed, "g2");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, JobStatus::Failed);
  // The log covers the whole test: two requests for g1 and two for g2. A second reopen would make
  // it five.
  EXPECT_EQ(server.request_count(kChat), 4u);
}

TEST_F(Processors, AnUnreadableStreamEventIsSkipped) {
  insert("g1", "generic_llm_stream", generic_stream_metadata("x"));
  // Two kinds of unreadable event stand between the texts: data that is not JSON, and valid JSON
  // whose token count is a string. Neither may end the stream or lose the "b" that follows.
  server.enqueue("POST", kChat,
                 Reply::sse(sse_content("a") + "data: {not json\n\n" + "event: usage_update\ndata: {\"tokensInput\":\"x\"}\n\n" +
                            sse_content("b") + sse_completed(1, 2, 0.1)));
  auto result = process(streamed, "g1");
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(text_of(*result), "ab");
}

}  // namespace
}  // namespace vantrel::jobs::testing
