// One dispatch cycle over a real database with scripted processors: how each outcome is stored,
// the time-out that ends the run before the retry rules, and the bound of eight jobs at once.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "headless/headless_app.hpp"
#include "job_system_support.hpp"
#include "jobs/dispatcher.hpp"

namespace vantrel::jobs::testing {
namespace {

using models::JobStatus;

// Runs dispatch cycles by hand, one per `cycle()` call. The outcome has two layers: an error means
// the cycle itself failed, while an empty optional means there was no job result to report, as
// with an empty queue, a job not yet due or a timed-out job put back for a retry.
class Dispatcher : public JobSystemTest {
 protected:
  void SetUp() override {
    // GoogleTest calls only the override, so the base set-up has to be called here, ahead of the
    // lines that use the base's members.
    JobSystemTest::SetUp();
    app.handle().manage(shared_repo);
    processor = std::make_shared<FakeProcessor>("FakeProcessor");
    add_processor(processor);
  }
  CycleOutcome cycle() { return run(process_next_job(system, app.handle())); }

  std::shared_ptr<FakeProcessor> processor;
};

TEST_F(Dispatcher, StoresEachResultStatus) {
  // `name` doubles as the job's id, so each case has its own row. The last three fields are the
  // column texts expected after the cycle, with "NULL" standing for an unset column.
  struct Case {
    const char* name;
    JobProcessResult result;
    const char* status;
    const char* error_message;
    const char* response;
  };
  JobProcessResult completed;
  completed.status = JobStatus::Completed;
  completed.metadata = JsonValue(nlohmann::json{{"modelUsed", "m-1"}});
  completed.actual_cost = 0.5;
  JobProcessResult json_answer;
  json_answer.status = JobStatus::Completed;
  // The keys are given as b, a but stored as a, b, because nlohmann::json keeps object keys
  // sorted.
  json_answer.response = JobResultData(JsonValue(nlohmann::json{{"b", 1}, {"a", 2}}));
  // No error text is set here or for the canceled result, so the stored messages are the
  // dispatcher's defaults.
  JobProcessResult failed;
  failed.status = JobStatus::Failed;
  JobProcessResult canceled;
  canceled.status = JobStatus::Canceled;
  canceled.actual_cost = 1.0;
  // Running is not an end state, yet it is stored as given and without an error message.
  JobProcessResult unexpected;
  unexpected.status = JobStatus::Running;
  const Case cases[] = {
      {"completed", completed, "completed", "NULL", "No response content"},
      {"json", json_answer, "completed", "NULL", R"({"a":2,"b":1})"},
      {"failed", failed, "failed", "Unknown error", "NULL"},
      {"canceled", canceled, "canceled", "Job canceled", "NULL"},
      {"unexpected", unexpected, "running", "NULL", "NULL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    queue_job(c.name);
    processor->result = c.result;
    auto outcome = cycle();
    ASSERT_TRUE(outcome.has_value()) << outcome.error().display();
    ASSERT_TRUE(outcome->has_value());
    EXPECT_EQ((*outcome)->status, c.result.status);
    EXPECT_EQ(column(c.name, "status"), c.status);
    EXPECT_EQ(column(c.name, "error_message"), c.error_message);
    EXPECT_EQ(column(c.name, "response"), c.response);
  }
  // The result's metadata is merged into the stored document; its model is stored.
  auto meta = nlohmann::json::parse(column("completed", "metadata"));
  EXPECT_EQ(meta["modelUsed"], "m-1");
  // The processor's metadata held only `modelUsed`, so this key can only have survived through a
  // merge, not a replacement.
  EXPECT_TRUE(meta.contains("jobPayloadForWorker"));
  EXPECT_EQ(column("completed", "model_used"), "m-1");
  EXPECT_EQ(column("completed", "is_finalized"), "1");
  // The canceled result did carry a cost of 1.0; it is dropped, not stored.
  EXPECT_EQ(column("canceled", "actual_cost"), "NULL");
  // A processor's own failure is final: nothing went back into the queue.
  *clock_ms += 3'600'000;
  // With the clock an hour ahead, a retry due within that hour would come out of the queue here.
  EXPECT_FALSE(run(system->queue->dequeue()).has_value());
  EXPECT_EQ(processor->started.load(), 5);
}

TEST_F(Dispatcher, ATimeOutEndsTheRunBeforeTheJobIsRetried) {
  runtime::set_time_scale(0.01);
  system->limits.job_timeout = std::chrono::seconds(2);
  processor->sleep = std::chrono::hours(1);  // far past the bound; the sleep honours cancellation
  queue_job("slow");
  auto outcome = cycle();
  ASSERT_TRUE(outcome.has_value()) << outcome.error().display();
  EXPECT_FALSE(outcome->has_value());  // a retry is scheduled
  EXPECT_EQ(processor->finished.load(), 1);  // the run had ended when the cycle returned
  // Together with the line above, this rules out an abandoned run that goes on in the background
  // and overlaps with its own retry.
  EXPECT_EQ(processor->running.load(), 0);
  EXPECT_EQ(system->queue->semaphore().available(), 8u);  // the worker's permit is free again
  EXPECT_EQ(column("slow", "status"), "queued");
  auto meta = nlohmann::json::parse(column("slow", "metadata"));
  EXPECT_EQ(meta["taskData"]["retryCount"], 1);
  // The message names the configured limit of 2 seconds, whatever time scale is set.
  EXPECT_EQ(meta["taskData"]["retryInfo"]["errorMessage"], "Job error: Job slow timed out after 2 seconds");

  // Due after 2 s on the queue clock; the second run completes.
  processor->sleep.reset();
  processor->result.status = JobStatus::Completed;
  // The clock has not moved yet, so the retry is not due and the cycle ends with neither an error
  // nor a job.
  EXPECT_TRUE(cycle().value() == std::nullopt);
  *clock_ms += 2000;
  auto second = cycle();
  ASSERT_TRUE(second.has_value() && second->has_value());
  EXPECT_EQ(column("slow", "status"), "completed");
  // Two starts: the run that timed out and the retry.
  EXPECT_EQ(processor->started.load(), 2);
}

TEST_F(Dispatcher, AJobNoProcessorAcceptsGoesToTheRetryRules) {
  // The copy shares the queue with `system`, so it sees the job queued below, while a new registry
  // can be put in without touching the fixture's own.
  auto picky = std::make_shared<JobSystem>(*system);
  picky->registry = std::make_shared<JobRegistry>();
  run(picky->registry->register_processor(std::make_shared<FakeProcessor>("VideoOnly", models::TaskType::VideoAnalysis)));
  queue_job("orphan");
  auto outcome = run(process_next_job(picky, app.handle()));
  // Unlike after a time-out, the optional is filled here although the job goes back to the queue,
  // so a filled outcome does not mean that the job has ended.
  ASSERT_TRUE(outcome.has_value() && outcome->has_value());
  EXPECT_EQ((*outcome)->error,
            "Error finding processor for task type 'text_improvement': Job error: No processor found for job type: "
            "TextImprovement");
  EXPECT_EQ(column("orphan", "status"), "queued");  // a JobError is retried
  EXPECT_EQ(nlohmann::json::parse(column("orphan", "metadata"))["taskData"]["retryCount"], 1);
}

TEST_F(Dispatcher, AnErrorAndAMissingRowEndTheCycleCleanly) {
  // A validation error is final, in contrast to the JobError above. The row gets a general message
  // for the user; the "bad input" text does not reach it.
  processor->error = AppError::ValidationError("bad input");
  queue_job("invalid");
  auto outcome = cycle();
  ASSERT_TRUE(outcome.has_value() && outcome->has_value());
  EXPECT_EQ(column("invalid", "status"), "failed");
  EXPECT_EQ(column("invalid", "error_message"), "Invalid input data. Please check your request and try again. (Type: AppError)");

  processor->error.reset();
  processor->result.status = JobStatus::Completed;
  queue_job("deleted");
  // The row goes while the job is still in the queue. The cycle then returns an error, but has to
  // give back its permit and must not leave the job to be picked up again.
  sql("DELETE FROM background_jobs WHERE id = 'deleted'");
  auto gone = cycle();
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(system->queue->semaphore().available(), 8u);
  EXPECT_FALSE(cycle().value().has_value());  // an empty queue: nothing to do
}

// Takes the system and the handle by value, because a spawned coroutine outlives the expression
// that started it and references could dangle. `done` has to outlive every cycle, which the test
// ensures by waiting for the count to reach 9.
runtime::Task<void> run_cycle(JobSystemPtr system, framework::AppHandle app, std::atomic<int>* done) {
  auto cycle = process_next_job(std::move(system), std::move(app));
  co_await std::move(cycle);
  ++*done;
}

TEST_F(Dispatcher, AtMostEightJobsRunAtOnce) {
  processor->gate = std::make_shared<runtime::AsyncMutex>();
  // While the test holds the gate, started runs stay inside the processor, so the number running
  // at once can be read at leisure.
  auto held = run(processor->gate->lock());
  processor->result.status = JobStatus::Completed;
  for (int i = 0; i < 9; ++i) queue_job("j" + std::to_string(i));
  std::atomic<int> done{0};
  for (int i = 0; i < 9; ++i) runtime::spawn(run_cycle(system, app.handle(), &done));

  ASSERT_TRUE(test_support::eventually([&] { return processor->running.load() == 8; }));
  // Without this wait the checks below could run before the ninth cycle had reached the semaphore,
  // and would then prove nothing about the bound.
  ASSERT_TRUE(test_support::eventually([&] { return system->queue->semaphore().waiting() == 1; }));
  EXPECT_EQ(system->queue->semaphore().available(), 0u);
  EXPECT_EQ(column("j8", "status"), "queued");  // the ninth waits for a permit
  EXPECT_EQ(processor->started.load(), 8);

  held.release();
  ASSERT_TRUE(test_support::eventually([&] { return done.load() == 9; }));
  EXPECT_EQ(processor->started.load(), 9);
  for (int i = 0; i < 9; ++i) EXPECT_EQ(column("j" + std::to_string(i), "status"), "completed");
  EXPECT_EQ(system->queue->semaphore().available(), 8u);
}

}  // namespace
}  // namespace vantrel::jobs::testing
