// Idle workers of the real job system wait for work: with nothing due they do not ask the queue
// again, an enqueued job wakes them, a delayed job is taken when it becomes due, a queue that was
// shut down leaves them waiting, and the workers end with their system. Counted in the queue's
// answered dequeue requests, not timed.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "headless/headless_app.hpp"
#include "job_system_support.hpp"
#include "jobs/job_system.hpp"

namespace vantrel::jobs::testing {
namespace {

using namespace std::chrono_literals;
using models::JobStatus;

// A queue clock that runs with the runtime's scaled timers, so a delay of 20 s passes in 0.2 s
// at a time scale of 0.01, as a worker's bounded wait does.
std::int64_t scaled_clock_ms() {
  return 1'700'000'000'000 +
         std::chrono::duration_cast<std::chrono::milliseconds>(runtime::now().time_since_epoch()).count();
}

class JobIdle : public JobSystemTest {
 protected:
  void SetUp() override {
    JobSystemTest::SetUp();
    // At this scale a worker that polled every 100 ms would ask the queue 8 times per real
    // millisecond.
    runtime::set_time_scale(0.01);
    system->queue = JobQueue::create(scaled_clock_ms);
    processor->result.status = JobStatus::Completed;
    register_core_services();
    ASSERT_TRUE(run(guard.start(system, app.handle(), {processor})).has_value());
  }

  std::uint64_t polls() const { return system->queue->dequeue_requests(); }
  // Every worker waits on the signal (none is between cycles).
  bool all_waiting() const { return system->queue->work_signal()->waiting() == kMaxConcurrentJobs; }
  // A stretch of 30 s on the runtime's clock in which nothing is enqueued.
  static void idle() { std::this_thread::sleep_for(300ms); }

  void enqueue_delayed(const std::string& id, std::uint64_t delay_ms) {
    insert_job(id, "queued", std::string(kTextMetadata));
    auto row = run(shared_repo->get_job_by_id(id));
    ASSERT_TRUE(row && *row);
    auto job = convert_db_job_to_job(**row);
    ASSERT_TRUE(job.has_value());
    ASSERT_TRUE(run(system->queue->enqueue_with_delay(std::move(*job), JobPriority::Normal, delay_ms)).has_value());
  }

  std::shared_ptr<FakeProcessor> processor = std::make_shared<FakeProcessor>("Completing");
  JobSystemStartGuard guard;
};

TEST_F(JobIdle, IdleWorkersAskOnceAndThenWaitUntilAJobIsEnqueued) {
  // Each of the eight workers asked once, found nothing and now waits.
  ASSERT_TRUE(test_support::eventually([&] { return all_waiting(); }));
  EXPECT_EQ(polls(), kMaxConcurrentJobs);
  idle();
  EXPECT_EQ(polls(), kMaxConcurrentJobs);
  EXPECT_TRUE(all_waiting());

  // An enqueued job wakes them: it runs, every worker looks once, the one that ran it once more.
  queue_job("now");
  ASSERT_TRUE(test_support::eventually([&] { return column("now", "status") == "completed"; }));
  ASSERT_TRUE(test_support::eventually([&] { return all_waiting(); }));
  const std::uint64_t after_job = polls();
  EXPECT_LE(after_job, 3 * kMaxConcurrentJobs);
  idle();
  EXPECT_EQ(polls(), after_job);
  EXPECT_EQ(processor->started.load(), 1);
}

TEST_F(JobIdle, ADelayedJobIsTakenWhenItBecomesDueWithoutPollingMeanwhile) {
  ASSERT_TRUE(test_support::eventually([&] { return all_waiting(); }));
  const std::uint64_t before = polls();
  // Due 20 s from now on the queue's clock; polling every 100 ms would ask 1600 times meanwhile.
  enqueue_delayed("later", 20'000);
  ASSERT_TRUE(test_support::eventually([&] { return column("later", "status") == "completed"; }));
  ASSERT_TRUE(test_support::eventually([&] { return all_waiting(); }));
  // Woken by the enqueue, then once more at the due time, plus the worker that ran it.
  EXPECT_LE(polls() - before, 3 * kMaxConcurrentJobs);
  EXPECT_EQ(processor->started.load(), 1);
}

TEST_F(JobIdle, AfterAShutdownTheWorkersWaitAndEndWithTheirSystem) {
  ASSERT_TRUE(test_support::eventually([&] { return all_waiting(); }));
  enqueue_delayed("dropped", 10'000);
  run(system->queue->shutdown());
  idle();  // past the dropped job's due time: the workers looked once and found the queue gone
  ASSERT_TRUE(test_support::eventually([&] { return all_waiting(); }));
  const std::uint64_t settled = polls();
  idle();
  EXPECT_EQ(polls(), settled);
  EXPECT_TRUE(all_waiting());
  EXPECT_EQ(column("dropped", "status"), "queued");
  EXPECT_EQ(processor->started.load(), 0);

  // Dropping the system destroys its queue, which wakes the workers, and they end.
  auto signal = system->queue->work_signal();
  system.reset();
  EXPECT_TRUE(test_support::eventually([&] { return signal->waiting() == 0 && signal.use_count() == 1; }));
}

}  // namespace
}  // namespace vantrel::jobs::testing
