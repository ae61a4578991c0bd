// Canceled jobs are never run or re-run by the dispatcher, and the status writes survive a busy
// database: a real database file, a lock held by a connection of the test's own, and a processor
// whose run and lookup call back into the test.

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "job_system_support.hpp"
#include "jobs/dispatcher.hpp"
#include "runtime/timeout.hpp"
#include "headless/headless_app.hpp"

namespace vantrel::jobs::testing {
namespace {

using models::JobStatus;

class HookedProcessor : public JobProcessor {
 public:
  std::string_view name() const override { return "HookedProcessor"; }
  bool can_handle(const Job& job) const override {
    if (on_lookup) on_lookup(job.id);
    return true;
  }
  runtime::Task<Result<JobProcessResult>> process(Job job, framework::AppHandle) override {
    ++runs;
    if (during_run) during_run(job.id);
    if (error) co_return fail(*error);
    JobProcessResult out;
    out.job_id = job.id;
    out.status = JobStatus::Completed;
    out.actual_cost = 0.25;
    co_return out;
  }

  std::function<void(const std::string&)> on_lookup;   // between "Finding..." and "Processor found"
  std::function<void(const std::string&)> during_run;  // inside the processor's run
  std::optional<AppError> error;
  std::atomic<int> runs{0};
};

// The job system over a pool whose connections wait only 20 ms on a lock, so a busy database
// shows within a test's time.
class CancelAndBusy : public JobSystemTest {
 protected:
  void SetUp() override {
    JobSystemTest::SetUp();
    db_utils::PoolOptions options;
    options.path = db.db_path;
    options.busy_timeout = std::chrono::milliseconds(20);
    auto pool = run(db_utils::DbPool::open(options));
    ASSERT_TRUE(pool.has_value()) << pool.error().display();
    fast_pool = *pool;
    shared_repo = std::make_shared<BackgroundJobRepository>(app.handle(), fast_pool);
    app.handle().manage(shared_repo);
    processor = std::make_shared<HookedProcessor>();
    add_processor(processor);
  }

  CycleOutcome cycle() { return run(process_next_job(system, app.handle())); }

  // What the user's cancel command writes, from outside the dispatcher.
  void cancel(const std::string& id) {
    sql("UPDATE background_jobs SET status = 'canceled', error_message = 'Canceled by user' WHERE id = '" + id + "'");
  }

  // Holds the write lock from a connection of the test's own for `hold`, from another thread.
  std::thread lock_for(std::chrono::milliseconds hold) {
    return lock_until([hold] { std::this_thread::sleep_for(hold); });
  }
  // Holds the write lock from a connection of the test's own, from another thread, until
  // `released` returns.
  std::thread lock_until(std::function<void()> released) {
    auto locked = std::make_shared<std::atomic<bool>>(false);
    std::thread t([this, released = std::move(released), locked] {
      SQLite::Database conn = connect();
      conn.exec("BEGIN IMMEDIATE");
      conn.exec("UPDATE sessions SET name = name WHERE id = 's1'");
      *locked = true;
      released();
      conn.exec("COMMIT");
    });
    while (!*locked) std::this_thread::yield();
    return t;
  }

  db_utils::DbPoolPtr fast_pool;
  std::shared_ptr<HookedProcessor> processor;
};

TEST_F(CancelAndBusy, ACanceledJobRunsAtMostOnceAndStaysCanceled) {
  struct Case {
    const char* name;
    const char* moment;
    bool run_fails;
    int runs;
  };
  const Case cases[] = {
      {"at-queued", "queued", false, 0},
      {"at-preparing", "lookup", false, 0},
      {"failing-run", "run", true, 1},
      {"succeeding-run", "run", false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    processor->runs = 0;
    processor->on_lookup = nullptr;
    processor->during_run = nullptr;
    processor->error.reset();
    const std::string moment = c.moment;
    if (c.run_fails) processor->error = AppError::JobError("Job was canceled");
    queue_job(c.name);
    if (moment == "queued") cancel(c.name);
    if (moment == "lookup") processor->on_lookup = [this](const std::string& id) { cancel(id); };
    if (moment == "run") processor->during_run = [this](const std::string& id) { cancel(id); };

    auto outcome = cycle();
    ASSERT_TRUE(outcome.has_value()) << outcome.error().display();
    EXPECT_EQ(processor->runs.load(), c.runs);
    EXPECT_EQ(column(c.name, "status"), "canceled");
    EXPECT_EQ(column(c.name, "error_message"), "Canceled by user");
    EXPECT_EQ(column(c.name, "response"), "NULL");
    EXPECT_EQ(column(c.name, "actual_cost"), "NULL");
    // Nothing is due later either: no retry was scheduled.
    *clock_ms += 3'600'000;
    EXPECT_FALSE(run(system->queue->dequeue()).has_value());
    EXPECT_EQ(processor->runs.load(), c.runs);
    EXPECT_EQ(system->queue->semaphore().available(), 8u);
  }
}

TEST_F(CancelAndBusy, StatusWritesLeaveACanceledRowAloneAndSaySo) {
  insert_job("j1", "canceled", std::string(kTextMetadata));
  struct Write {
    const char* name;
    std::function<Result<int>()> call;
  };
  bool transformed = false;
  const Write writes[] = {
      {"preparing", [&] { return run(shared_repo->update_job_status("j1", JobStatus::Preparing, "Processor found")); }},
      {"running", [&] { return run(shared_repo->mark_job_running("j1")); }},
      {"with metadata",
       [&] { return run(shared_repo->update_job_status_with_metadata("j1", JobStatus::Queued, std::nullopt, "{}")); }},
      {"retry",
       [&] {
         MetadataTransform t = [&](const std::optional<std::string>&) -> Result<std::string> {
           transformed = true;
           return std::string("{}");
         };
         return run(shared_repo->update_job_status_with_transformed_metadata("j1", JobStatus::Queued, "Retry #1", t));
       }},
      {"final failure", [&] { return run(shared_repo->update_job_status("j1", JobStatus::Failed, "gave up")); }},
  };
  new_events();
  for (const auto& w : writes) {
    SCOPED_TRACE(w.name);
    auto changed = w.call();
    ASSERT_TRUE(changed.has_value()) << changed.error().display();
    EXPECT_EQ(*changed, 0);
    EXPECT_EQ(column("j1", "status"), "canceled");
  }
  EXPECT_FALSE(transformed);
  EXPECT_EQ(column("j1", "metadata"), kTextMetadata);
  EXPECT_TRUE(new_events().empty());
  insert_job("j2", "queued", std::nullopt);
  auto changed = run(shared_repo->mark_job_running("j2"));
  ASSERT_TRUE(changed.has_value());
  EXPECT_EQ(*changed, 1);
}

TEST_F(CancelAndBusy, ATransientBusyDatabaseDelaysTheStatusWritesWithoutLosingTheJob) {
  struct Case {
    const char* name;
    const char* moment;  // when the lock is taken
  };
  const Case cases[] = {
      {"busy-preparing", "before"},
      {"busy-final-write", "run"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    processor->runs = 0;
    processor->during_run = nullptr;
    queue_job(c.name);
    std::thread holder;
    if (std::string(c.moment) == "before") holder = lock_for(std::chrono::milliseconds(150));
    if (std::string(c.moment) == "run")
      processor->during_run = [&](const std::string&) { holder = lock_for(std::chrono::milliseconds(150)); };
    auto outcome = cycle();
    holder.join();
    ASSERT_TRUE(outcome.has_value()) << outcome.error().display();
    ASSERT_TRUE(outcome->has_value());
    EXPECT_EQ((*outcome)->status, JobStatus::Completed);
    EXPECT_EQ(processor->runs.load(), 1);
    EXPECT_EQ(column(c.name, "status"), "completed");
    EXPECT_EQ(column(c.name, "is_finalized"), "1");
  }
}

TEST_F(CancelAndBusy, ALastingBusyDatabaseHandsTheJobToTheRetryRules) {
  runtime::set_time_scale(0.2);  // the retry pauses
  queue_job("stuck");
  std::promise<void> cycled;
  auto holder = lock_until([done = cycled.get_future().share()] { done.wait(); });  // for the whole cycle
  auto outcome = cycle();
  cycled.set_value();
  holder.join();
  ASSERT_TRUE(outcome.has_value()) << outcome.error().display();
  EXPECT_EQ(processor->runs.load(), 0);
  // Still in memory: due again once its retry pause has passed, and then it runs.
  *clock_ms += 60'000;
  auto again = cycle();
  ASSERT_TRUE(again.has_value()) << again.error().display();
  ASSERT_TRUE(again->has_value());
  EXPECT_EQ((*again)->status, JobStatus::Completed);
  EXPECT_EQ(processor->runs.load(), 1);
  EXPECT_EQ(column("stuck", "status"), "completed");
}

TEST_F(CancelAndBusy, AMetadataUpdateWhoseCallerGaveUpKeepsItsConnection) {
  insert_job("j1", "running", std::string(R"({"taskData":{}})"));
  // A lock held longer than the caller waits: the update's transaction is still waiting for it
  // when the caller gives up.
  std::atomic<bool> locked = false;
  std::atomic<bool> release = false;
  std::thread holder([&] {
    SQLite::Database conn = connect();
    conn.exec("BEGIN IMMEDIATE");
    conn.exec("UPDATE sessions SET name = name WHERE id = 's1'");
    locked = true;
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    conn.exec("COMMIT");
  });
  while (!locked) std::this_thread::yield();
  auto first = run(runtime::with_timeout(
      std::chrono::milliseconds(50), repo->update_job_metadata("j1", JsonValue(nlohmann::json{{"first", 1}}))));
  EXPECT_FALSE(first.has_value());  // the caller stopped waiting
  release = true;
  holder.join();
  auto second = run(repo->update_job_metadata("j1", JsonValue(nlohmann::json{{"second", 2}})));
  ASSERT_TRUE(second.has_value()) << second.error().display();
  // The abandoned update still lands, on its own connection.
  EXPECT_TRUE(test_support::eventually([&] {
    auto meta = nlohmann::json::parse(column("j1", "metadata"));
    return meta.contains("first") && meta.contains("second");
  })) << column("j1", "metadata");
}

}  // namespace
}  // namespace vantrel::jobs::testing
