// Start-up: the wait for the core services, the recovery of stored rows (order, rows left running
// or preparing, rows that cannot be converted or queued), the once-only start and its event.

#include <gtest/gtest.h>

#include "headless/headless_app.hpp"
#include "job_system_support.hpp"
#include "jobs/job_system.hpp"

namespace vantrel::jobs::testing {
namespace {

using models::JobStatus;

// Registering the core services is left to each test, so that a test can also begin with some or
// all of them absent.
class JobStart : public JobSystemTest {
 protected:
  // The result's job_id stays unset here: FakeProcessor::process() copies the result and puts in
  // the id of the job it was given. With no task type passed, the processor accepts every job.
  std::shared_ptr<FakeProcessor> completing() {
    auto p = std::make_shared<FakeProcessor>("Completing");
    p->result.status = JobStatus::Completed;
    return p;
  }
  // Counts over the whole test, since events() returns the full list each time. The space after
  // the name keeps a longer event name with the same beginning out of the count.
  int initialized_events() {
    int n = 0;
    for (const auto& e : events())
      if (e.starts_with("jobs:initialized ")) ++n;
    return n;
  }
};

TEST_F(JobStart, RecoveryQueuesStoredRowsOldestFirstAndFailsRowsThatCannotRun) {
  register_core_services();
  // Rows go in as q3, q1, q2, so neither insertion order nor its reverse gives the expected q1,
  // q2, q3; only created_at does.
  insert_job("q3", "queued", kTextMetadata, 1'700'000'000'003);
  insert_job("q1", "queued", kTextMetadata, 1'700'000'000'001);
  insert_job("running", "running", kTextMetadata, 1'700'000'000'000);
  insert_job("preparing", "preparing", kTextMetadata, 1'700'000'000'000);
  // Without metadata the row cannot be converted to a job, which is a different failure from being
  // interrupted while running.
  insert_job("broken", "queued", std::nullopt, 1'700'000'000'000);
  insert_job("q2", "queued", kTextMetadata, 1'700'000'000'002);
  insert_job("done", "completed", kTextMetadata, 1'700'000'000'000);

  auto recovered = run(recover_queued_jobs(system, app.handle()));
  ASSERT_TRUE(recovered.has_value()) << recovered.error().display();

  std::vector<std::string> order;
  // Nothing has been started that takes jobs, so the test drains the queue itself until dequeue()
  // comes back empty. An empty process_after means that a recovered job is ready at once, without
  // a retry delay.
  while (auto job = run(system->queue->dequeue())) {
    EXPECT_EQ(job->process_after, std::nullopt);
    order.push_back(job->id);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"q1", "q2", "q3"}));
  // Recovery and dequeue() leave the row's status alone, so these still read "queued" although
  // their jobs have left the queue.
  for (const char* id : {"q1", "q2", "q3"}) EXPECT_EQ(column(id, "status"), "queued");
  for (const char* id : {"running", "preparing"}) {
    EXPECT_EQ(column(id, "status"), "failed") << id;
    EXPECT_EQ(column(id, "error_message"), "Interrupted by application restart") << id;
    EXPECT_TRUE(is_millis(column(id, "end_time"))) << id;
  }
  EXPECT_EQ(column("broken", "status"), "failed");
  EXPECT_EQ(column("broken", "error_message"), "Failed to convert job data on startup: Job error: Job metadata is missing");
  EXPECT_EQ(column("done", "status"), "completed");
}

TEST_F(JobStart, RowsThatCannotBeQueuedAreMarkedFailedAndRecoveryStillSucceeds) {
  register_core_services();
  insert_job("q1", "queued", kTextMetadata);
  // The row has valid metadata and converts; the closed queue is what makes the enqueue fail. That
  // is why the stored message speaks of re-queueing and not of conversion.
  run(system->queue->shutdown());
  // A row that cannot be queued is reported in the row itself and not as an error of the whole
  // recovery.
  ASSERT_TRUE(run(recover_queued_jobs(system, app.handle())).has_value());
  EXPECT_EQ(column("q1", "status"), "failed");
  EXPECT_EQ(column("q1", "error_message"), "Failed to re-queue on startup: Job error: Failed to send job to queue");
}

TEST_F(JobStart, StartsOnceRunsRecoveredJobsAndAnnouncesItselfOnce) {
  register_core_services();
  insert_job("q1", "queued", kTextMetadata);
  auto processor = completing();
  JobSystemStartGuard guard;
  ASSERT_TRUE(run(guard.start(system, app.handle(), {processor})).has_value());
  EXPECT_TRUE(guard.started());
  // A successful start does not mean that the recovered job has finished, so the row is polled.
  ASSERT_TRUE(test_support::eventually([&] { return column("q1", "status") == "completed"; }));

  insert_job("late", "queued", kTextMetadata);  // a second start recovers nothing
  ASSERT_TRUE(run(guard.start(system, app.handle(), {processor})).has_value());
  EXPECT_EQ(run(system->registry->size()), 1u);
  EXPECT_EQ(initialized_events(), 1);
  EXPECT_EQ(column("late", "status"), "queued");
  EXPECT_EQ(processor->started.load(), 1);
}

// The system, application handle and processors are taken by value, so the coroutine owns them
// after the spawning loop has moved on. The guard and the counter are the test's locals, which is
// why the test waits for all three starts to report.
runtime::Task<void> start_in_background(JobSystemStartGuard* guard, JobSystemPtr system, framework::AppHandle app,
                                        JobProcessors processors, std::atomic<int>* ok) {
  auto start = guard->start(std::move(system), std::move(app), std::move(processors));
  // Counts successes only, so a start that finds another one ahead of it must succeed too for the
  // count to reach 3.
  if (co_await std::move(start)) ++*ok;
}

TEST_F(JobStart, OverlappingStartsRecoverTheRowsOnce) {
  runtime::set_time_scale(0.01);
  insert_job("q1", "queued", kTextMetadata);
  auto processor = completing();
  JobSystemStartGuard guard;
  std::atomic<int> ok{0};
  for (int i = 0; i < 3; ++i) runtime::spawn(start_in_background(&guard, system, app.handle(), {processor}, &ok));
  // All three wait for the core services; then only one of them starts the system.
  ASSERT_TRUE(test_support::eventually([&] { return guard.state() == JobSystemStartGuard::State::Starting; }));
  // Registered only once the guard reports Starting, so that a start is already under way while
  // the services are still absent.
  register_core_services();
  ASSERT_TRUE(test_support::eventually([&] { return ok.load() == 3; }));
  ASSERT_TRUE(test_support::eventually([&] { return column("q1", "status") == "completed"; }));
  EXPECT_EQ(run(system->registry->size()), 1u);
  EXPECT_EQ(initialized_events(), 1);
  *clock_ms += 3'600'000;
  // The clock has just moved on by an hour (3'600'000 ms), so a second copy of q1 held back for a
  // later time would be due by now and turn up here.
  EXPECT_FALSE(run(system->queue->dequeue()).has_value());
  EXPECT_EQ(processor->started.load(), 1);
}

TEST_F(JobStart, MissingCoreServicesFailTheStartAndLeaveItUnstarted) {
  runtime::set_time_scale(0.0001);
  // Two of the five services that register_core_services() provides; the error has to name the
  // other three. It quotes the unscaled 30000ms despite the time scale set above.
  app.handle().manage(db.pool);
  app.handle().manage(db.settings);
  JobSystemStartGuard guard;
  auto started = run(guard.start(system, app.handle(), {completing()}));
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error().display(),
            "Job error: Failed to start job system: Initialization error: Core services did not initialize within "
            "30000ms. Missing services: [\"BackgroundJobRepository\", \"SessionRepository\", \"FileLockManager\"]");
  // The failed start must not leave the guard in Starting.
  EXPECT_EQ(guard.state(), JobSystemStartGuard::State::NotStarted);
  EXPECT_EQ(initialized_events(), 0);
}

// A plain TEST, because this queue and registry belong to the process and not to a fixture. The
// first call succeeds only if nothing has initialized them earlier in the same process.
TEST(JobSystemLight, CreatesTheProcessWideQueueAndRegistryOnce) {
  ASSERT_TRUE(run(job_system::initialize_job_system_light()).has_value());
  auto again = run(job_system::initialize_job_system_light());
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().display(), "Job error: Failed to initialize job system: Job error: Failed to initialize job registry");
  auto queue = run(get_job_queue());
  ASSERT_TRUE(queue.has_value());
  EXPECT_EQ(run(get_job_queue()).value(), *queue);
  // The repeated light start names only the registry in its error, so the queue's own refusal of a
  // second initialization is checked separately.
  auto second = run(init_job_queue());
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().display(), "Job error: Failed to initialize job queue");
  EXPECT_TRUE(run(get_job_registry()).has_value());
  EXPECT_FALSE(job_system::job_system_started());
}

}  // namespace
}  // namespace vantrel::jobs::testing
