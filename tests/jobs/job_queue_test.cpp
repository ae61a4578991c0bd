// The queue's order (due time, priority, arrival), its attention check, its channel through the
// queue task on a clock the test moves, and the processor registry.

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <vector>

#include "headless/headless_app.hpp"
#include "job_system_support.hpp"
#include "jobs/job_queue.hpp"
#include "jobs/job_registry.hpp"

namespace vantrel::jobs::testing {
namespace {

// The tests work upward from the plain lists to the queue task and then the registry. JobLists
// takes the time as an argument, so due times are checked to the millisecond without sleeping,
// while JobQueueTask puts a queue on a shared counter that the test advances by hand. A job's id
// is what most checks follow: job() gives it in, and drain() or dequeue() gives it back in leaving
// order. The registry tests need neither clock nor queue.
Job job(std::string id, std::optional<std::int64_t> process_after = std::nullopt, std::int64_t created_at = 0,
        std::string session = "s1") {
  Job j;
  j.id = std::move(id);
  j.session_id = std::move(session);
  j.created_at = created_at;
  j.process_after = process_after;
  return j;
}

// Stops at the first dequeue that finds nothing due, so jobs still waiting stay in the lists and
// can be drained later with a larger now.
std::vector<std::string> drain(JobLists& lists, std::int64_t now) {
  std::vector<std::string> out;
  while (auto j = lists.dequeue(now)) out.push_back(j->id);
  return out;
}

TEST(JobLists, DueJobsLeaveByPriorityThenArrivalAndWaitingJobsBlockNothing) {
  const std::int64_t now = 1'000'000;
  JobLists lists;
  lists.enqueue(job("low-due"), JobPriority::Low, std::nullopt, now);
  lists.enqueue(job("high-later"), JobPriority::High, 10'000, now);  // due at now + 10 s
  lists.enqueue(job("normal-1"), JobPriority::Normal, std::nullopt, now);
  lists.enqueue(job("normal-at-now", now), JobPriority::Normal, std::nullopt, now);  // process_after == now is due
  lists.enqueue(job("normal-zero-delay"), JobPriority::Normal, 0, now);           // a delay of 0 is due at once
  lists.enqueue(job("high-due"), JobPriority::High, std::nullopt, now);

  // low-due arrived first and leaves last, and the three normal jobs keep their arrival order.
  // high-later has the top priority but is not due, so it is passed over.
  EXPECT_EQ(drain(lists, now), (std::vector<std::string>{"high-due", "normal-1", "normal-at-now", "normal-zero-delay", "low-due"}));
  ASSERT_EQ(lists.size(), 1u);
  // The delay is stored as an absolute time: 1'000'000 + 10'000 = 1'010'000. One millisecond
  // before that the job is still held back.
  EXPECT_EQ(lists.list(JobPriority::High).front().process_after, now + 10'000);
  EXPECT_FALSE(lists.dequeue(now + 9'999).has_value());
  EXPECT_EQ(drain(lists, now + 10'000), (std::vector<std::string>{"high-later"}));
  EXPECT_FALSE(lists.dequeue(now).has_value());
}

TEST(JobLists, EarliestDueTimeFollowsTheWaitingJobs) {
  JobLists lists;
  EXPECT_EQ(lists.earliest_due(), std::nullopt);
  lists.enqueue(job("later"), JobPriority::High, 5'000, 1'000);
  lists.enqueue(job("sooner"), JobPriority::Low, 2'000, 1'000);
  EXPECT_EQ(lists.earliest_due(), 3'000);
  lists.enqueue(job("any-time"), JobPriority::Normal, std::nullopt, 1'000);
  // A job without a due time counts as the smallest possible time, so it comes ahead of every real
  // timestamp.
  EXPECT_EQ(lists.earliest_due(), std::numeric_limits<std::int64_t>::min());
  ASSERT_EQ(lists.dequeue(1'000)->id, "any-time");
  EXPECT_EQ(lists.earliest_due(), 3'000);
  EXPECT_TRUE(lists.cancel_job("sooner"));
  // With the job due at 3'000 canceled, the next one is due at 1'000 + 5'000 = 6'000.
  EXPECT_EQ(lists.earliest_due(), 6'000);
}

TEST(JobLists, AttentionCheckBoundaries) {
  const std::int64_t now = 10'000'000;
  JobLists lists;
  lists.enqueue(job("exactly-30-min", std::nullopt, now - 1'800'000), JobPriority::High, std::nullopt, now);
  lists.enqueue(job("just-over", std::nullopt, now - 1'800'001), JobPriority::Normal, std::nullopt, now);
  lists.enqueue(job("almost-90", std::nullopt, now - 5'399'999), JobPriority::Low, std::nullopt, now);
  // Exactly 30 minutes is not reported; one millisecond more is. Whole minutes are cut, not
  // rounded: 1'800'001 ms gives 30 and 5'399'999 ms gives 89. The comparison also fixes the order
  // of the notices.
  EXPECT_EQ(lists.requiring_attention(now),
            (std::vector<AttentionNotice>{{"almost-90", JobPriority::Low, 89}, {"just-over", JobPriority::Normal, 30}}));
  EXPECT_EQ(lists.size(), 3u);  // the check changes nothing

  EXPECT_FALSE(attention_check_due(0, 299'999));
  // The bound is inclusive: the check is due once 300'000 ms have passed since the last one.
  EXPECT_TRUE(attention_check_due(0, 300'000));
  EXPECT_FALSE(attention_check_due(500'000, 100'000));  // a clock that went backwards counts as no time
}

TEST(JobLists, CancelByIdAndBySession) {
  JobLists lists;
  lists.enqueue(job("a", std::nullopt, 0, "s1"), JobPriority::Low, std::nullopt, 0);
  lists.enqueue(job("b", std::nullopt, 0, "s2"), JobPriority::Normal, std::nullopt, 0);
  lists.enqueue(job("c", std::nullopt, 0, "s1"), JobPriority::High, std::nullopt, 0);
  lists.enqueue(job("d", std::nullopt, 0, "s1"), JobPriority::High, std::nullopt, 0);
  EXPECT_FALSE(lists.cancel_job("unknown"));
  EXPECT_TRUE(lists.cancel_job("d"));
  EXPECT_EQ(lists.cancel_session_jobs("none"), 0u);
  // "d" went by id just before, so only "a" and "c" are left to count for s1.
  EXPECT_EQ(lists.cancel_session_jobs("s1"), 2u);
  EXPECT_EQ(drain(lists, 0), (std::vector<std::string>{"b"}));
}

// Queue and job are taken by value so that the spawned task owns them. The counter is only
// borrowed and must outlive the task; it counts successful sends, not refused ones.
runtime::Task<void> send_one(std::shared_ptr<JobQueue> queue, Job j, std::atomic<int>* answered) {
  auto send = queue->enqueue(std::move(j), JobPriority::High);
  if (co_await std::move(send)) ++*answered;
}

// The clock must be declared before the queue, because members are initialized in order and the
// queue's clock function copies this pointer. That copy keeps the counter alive for as long as the
// queue holds the function.
class JobQueueTask : public ::testing::Test {
 protected:
  std::shared_ptr<std::atomic<std::int64_t>> now = std::make_shared<std::atomic<std::int64_t>>(5'000'000);
  std::shared_ptr<JobQueue> queue = JobQueue::create([c = now] { return c->load(); });
};

// The retry job is due at 5'000'000 + 2'000 = 5'002'000. Until then the 150 jobs of lower priority
// must pass it in the order they were sent.
TEST_F(JobQueueTask, DelayedJobsBecomeDueOnTheQueueClockAndFifoHoldsThroughTheChannel) {
  ASSERT_TRUE(run(queue->enqueue_with_delay(job("retry"), JobPriority::Normal, 2000)).has_value());
  for (int i = 0; i < 150; ++i)  // more than the channel holds: senders wait for room, nothing is refused
    ASSERT_TRUE(run(queue->enqueue(job("n" + std::to_string(i)), JobPriority::Low)).has_value());
  for (int i = 0; i < 150; ++i) {
    auto next = run(queue->dequeue());
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(next->id, "n" + std::to_string(i));
  }
  EXPECT_FALSE(run(queue->dequeue()).has_value());
  *now += 1999;
  // At 5'001'999 the job is still one millisecond early; the next step reaches its due time
  // exactly.
  EXPECT_FALSE(run(queue->dequeue()).has_value());
  *now += 1;
  auto retried = run(queue->dequeue());
  ASSERT_TRUE(retried.has_value());
  EXPECT_EQ(retried->id, "retry");
  EXPECT_EQ(retried->process_after, 5'002'000);
}

TEST_F(JobQueueTask, ConcurrentSendersAreAllAnswered) {
  std::atomic<int> answered{0};
  for (int i = 0; i < 200; ++i) runtime::spawn(send_one(queue, job("c" + std::to_string(i)), &answered));
  // Draining starts only after all sends have succeeded; otherwise an empty answer could just mean
  // that a sender was still on its way.
  ASSERT_TRUE(test_support::eventually([&] { return answered.load() == 200; }));
  int seen = 0;
  while (run(queue->dequeue())) ++seen;
  EXPECT_EQ(seen, 200);
}

TEST_F(JobQueueTask, AfterShutdownSendsFailAndCancelMessagesAreAnsweredBefore) {
  ASSERT_TRUE(run(queue->enqueue(job("x"), JobPriority::Normal)).has_value());
  EXPECT_EQ(run(queue->cancel_job("x")), Result<bool>(true));
  // The session's only job was already canceled by id, so nothing is left to count.
  EXPECT_EQ(run(queue->cancel_session_jobs("s1")), Result<std::size_t>(0u));
  run(queue->shutdown());
  auto refused = run(queue->enqueue(job("y"), JobPriority::Normal));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(), "Job error: Failed to send job to queue");
  EXPECT_FALSE(run(queue->dequeue()).has_value());
}

// Recording keeps the larger count, so a late report of 1 after 2 cannot lower it. Resetting an id
// that was never recorded succeeds as well.
TEST_F(JobQueueTask, InMemoryRetryCountsOnlyGrowUntilReset) {
  EXPECT_EQ(queue->retry_count("j"), 0u);
  queue->record_retry("j", 2);
  queue->record_retry("j", 1);
  EXPECT_EQ(queue->retry_count("j"), 2u);
  EXPECT_TRUE(queue->reset_retry_count("j").has_value());
  EXPECT_TRUE(queue->reset_retry_count("never-seen").has_value());
  EXPECT_EQ(queue->retry_count("j"), 0u);
  EXPECT_EQ(queue->max_concurrent(), 8u);
  EXPECT_EQ(queue->semaphore().available(), 8u);
}

TEST(JobRegistry, FirstAcceptingProcessorWinsAndNoneGivesTheTaskTypeInItsDebugForm) {
  JobRegistry registry;
  Job video;
  video.task_type = models::TaskType::VideoAnalysis;
  auto empty = run(registry.find_processor(video));
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().display(), "Job error: No processor found for job type: VideoAnalysis");

  auto text_only = std::make_shared<FakeProcessor>("TextOnly", models::TaskType::TextImprovement);
  auto first_any = std::make_shared<FakeProcessor>("FirstAny");
  auto second_any = std::make_shared<FakeProcessor>("SecondAny");
  run(registry.register_processor(text_only));
  run(registry.register_processor(first_any));
  run(registry.register_processor(second_any));
  run(registry.register_processor(first_any));  // duplicates stay
  EXPECT_EQ(run(registry.size()), 4u);

  Job text;
  text.task_type = models::TaskType::TextImprovement;
  // Registration order decides: text_only came before the processors that take any type. The video
  // job passes it by and gets first_any, not second_any.
  EXPECT_EQ(run(registry.find_processor(text)).value(), text_only);
  EXPECT_EQ(run(registry.find_processor(video)).value(), first_any);
}

}  // namespace
}  // namespace vantrel::jobs::testing
