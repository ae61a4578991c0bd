// End to end on the headless host: a database seeded with queued jobs of every text task type,
// the job system started with the model-calling processors, and the fake server. The client
// slots are filled only after the first attempts, as when the sign-in finishes after start-up.

#include <atomic>
#include <chrono>

#include <gtest/gtest.h>

#include "jobs/job_context.hpp"
#include "jobs/job_system.hpp"
#include "job_processors/llm_processors.hpp"
#include "processor_test_support.hpp"
#include "headless/hang_guard.hpp"

namespace vantrel::jobs::testing {
namespace {

using fake_server::RecordedRequest;
using fake_server::Reply;

class EndToEnd : public ProcessorHost {
 protected:
  void SetUp() override {
    ProcessorHost::SetUp();
    // The queue's clock runs 50 times as fast, so the retry delays of 2, 4 and 8 s pass quickly.
    const auto start = std::chrono::steady_clock::now();
    const std::int64_t wall = fake_server::unix_now() * 1000;
    system = std::make_shared<JobSystem>();
    system->queue = JobQueue::create([start, wall] {
      auto real = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
      return wall + real.count() * 50;
    });
    system->registry = std::make_shared<JobRegistry>();
  }
  void TearDown() override {
    if (system) run(system->queue->shutdown());
    system.reset();
    ProcessorHost::TearDown();
  }

  // The events of one job in arrival order, as "name status" for status changes and "name" else.
  std::vector<std::string> events_of(const std::string& id) {
    std::vector<std::string> out;
    for (const std::string& e : events()) {
      const auto space = e.find(' ');
      auto payload = Json::parse(e.substr(space + 1), nullptr, false);
      if (!payload.is_object() || payload.value("jobId", "") != id) continue;
      std::string name = e.substr(0, space);
      if (name == "job:status-changed") name += " " + payload.value("status", "");
      out.push_back(name);
    }
    return out;
  }

  JobSystemPtr system;
};

Json user_text(const RecordedRequest& req) {
  auto body = Json::parse(req.body, nullptr, false);
  if (!body.is_object()) return "";
  return body["messages"][1]["content"][0]["text"];
}

std::size_t index_of(const std::vector<std::string>& v, const std::string& what, std::size_t from = 0) {
  for (std::size_t i = from; i < v.size(); ++i)
    if (v[i] == what) return i;
  return v.size();
}

TEST_F(EndToEnd, QueuedJobsOfEveryTextTaskReachTheirFinalState) {
  write_file(project / "notes.md", "Remember the milk");
  insert("t1", "text_improvement", text_improvement_metadata("please improve"));
  insert("r1", "task_refinement", task_refinement_metadata("refine it", {"notes.md"}));
  insert("g1", "generic_llm_stream", generic_stream_metadata("stream full"));
  insert("g2", "generic_llm_stream", generic_stream_metadata("stream cut"));
  insert("c2", "generic_llm_stream", generic_stream_metadata("stream canceled"));
  insert("c1", "text_improvement", text_improvement_metadata("canceled before start"), "s2", "canceled");

  server.set_responder("POST", "/api/llm/chat/completions", [](const RecordedRequest& req) -> std::optional<Reply> {
    const std::string text = user_text(req).get<std::string>();
    if (text.find("please improve") != std::string::npos) return Reply::json(200, chat_answer("Improved.", 0.0003));
    if (text.find("refine it") != std::string::npos) return Reply::json(200, chat_answer("  Refined.  ", 0.0004));
    if (text.find("stream full") != std::string::npos)
      return Reply::sse(sse_started("req-g1") + sse_content("The whole ") + sse_content("answer.") + sse_usage(12, 3, 0.004) +
                        "data: [DONE]\n\n" + sse_completed(12, 3, 0.005));
    if (text.find("stream cut") != std::string::npos) {
      const std::string head = sse_started("req-g2") + sse_content("Half an ans");
      Reply r = Reply::sse(head + sse_content("wer that never arrives"));
      r.close_after = head.size() + 12;
      return r;
    }
    if (text.find("stream canceled") != std::string::npos) {
      Reply r = Reply::sse("");
      r.chunks = {sse_started("req-c2") + sse_content("One"), sse_content(" two"), sse_content(" three"), sse_content(" four")};
      return r.with_rest_held_until("c2-rest");  // the rest once the cancel is stored
    }
    return std::nullopt;
  });

  // Signed in, but the client set-up has not filled the slots yet.
  run(proxy_slot->replace(nullptr));
  empty_api_slot();

  JobSystemStartGuard guard;
  ASSERT_TRUE(run(guard.start(system, app.handle(), job_processors::make_llm_job_processors())).has_value());

  // The first attempts found no client: the jobs go back to the queue instead of failing.
  ASSERT_TRUE(test_support::eventually([&] {
    auto metadata = Json::parse(column("t1", "metadata"), nullptr, false);
    return metadata.is_object() && metadata["taskData"].value("retryCount", 0) >= 1;
  }));
  EXPECT_NE(column("t1", "status"), "failed");
  fill_slots();

  // The user cancels c2 while its answer streams.
  ASSERT_TRUE(test_support::eventually([&] { return server.request_count("/api/llm/chat/completions") >= 5; }, test_support::kHangGuard));
  ASSERT_TRUE(test_support::eventually(
      [&] { return column("c2", "json_extract(metadata, '$.requestId')") == "req-c2"; }, std::chrono::seconds(60)));
  sql("UPDATE background_jobs SET status = 'canceled', error_message = 'Canceled by user' WHERE id = 'c2'");
  server.open_gate("c2-rest");

  auto final_state = [&](const char* id) { return column(id, "status") == "completed" || column(id, "status") == "failed"; };
  ASSERT_TRUE(test_support::eventually([&] { return final_state("t1") && final_state("r1") && final_state("g1") && final_state("g2"); },
                                       30s));
  ASSERT_TRUE(test_support::eventually([&] { return !events_of("c2").empty() && events_of("c2").back() == "job:status-changed canceled"; }));

  EXPECT_EQ(column("t1", "status"), "completed");
  EXPECT_EQ(column("t1", "response"), "Improved.");
  EXPECT_EQ(column("t1", "actual_cost"), "0.0003");
  EXPECT_EQ(column("t1", "system_prompt_template"), "You help with text_improvement.");

  EXPECT_EQ(column("r1", "status"), "completed");
  EXPECT_EQ(column("r1", "response"), "Refined.");

  EXPECT_EQ(column("g1", "status"), "completed");
  EXPECT_EQ(column("g1", "response"), "The whole answer.");
  EXPECT_EQ(column("g1", "tokens_sent"), "12");
  EXPECT_EQ(column("g1", "tokens_received"), "3");
  EXPECT_EQ(column("g1", "actual_cost"), "0.005");

  EXPECT_EQ(column("g2", "status"), "completed");
  EXPECT_EQ(column("g2", "response"), "Half an ans");
  EXPECT_EQ(Json::parse(column("g2", "metadata")).value("isPartial", false), true) << column("g2", "metadata");
  EXPECT_EQ(column("g2", "actual_cost"), "NULL");  // the stream never told a cost

  EXPECT_EQ(column("c2", "status"), "canceled");
  EXPECT_EQ(column("c2", "error_message"), "Canceled by user");
  EXPECT_EQ(column("c1", "status"), "canceled");
  EXPECT_EQ(events_of("c1"), std::vector<std::string>{});

  // Events in order: the retry put t1 back in the queue; it then ran to completion and was
  // finalized with its cost.
  const auto t1 = events_of("t1");
  const std::size_t queued = index_of(t1, "job:status-changed queued");
  const std::size_t completed = index_of(t1, "job:status-changed completed");
  ASSERT_LT(queued, t1.size()) << ::testing::PrintToString(t1);
  ASSERT_LT(completed, t1.size()) << ::testing::PrintToString(t1);
  EXPECT_LT(queued, completed);
  EXPECT_LT(index_of(t1, "job:status-changed running", queued), completed);
  EXPECT_EQ(index_of(t1, "job:finalized"), completed + 1) << ::testing::PrintToString(t1);
  EXPECT_EQ(index_of(t1, "job:status-changed failed"), t1.size());

  const auto g1 = events_of("g1");
  const std::size_t g1_done = index_of(g1, "job:status-changed completed");
  ASSERT_LT(g1_done, g1.size()) << ::testing::PrintToString(g1);
  EXPECT_LT(index_of(g1, "job:response-appended"), g1_done);
  EXPECT_LT(index_of(g1, "job:tokens-updated"), g1_done);
  EXPECT_LT(g1_done, index_of(g1, "job:finalized"));

  // The cut stream has no cost, so no "job:finalized" with a false $0 went out.
  EXPECT_EQ(index_of(events_of("g2"), "job:finalized"), events_of("g2").size());
  for (const char* id : {"t1", "r1", "g1", "g2", "c2"})
    EXPECT_EQ(index_of(events_of(id), "job:status-changed failed"), events_of(id).size()) << id;
}

}  // namespace
}  // namespace vantrel::jobs::testing
