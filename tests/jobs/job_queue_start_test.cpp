// The queue cell's start: a caller that finds another task making the queue waits for that start
// to end, however long it takes, and gets its queue or its error. The test holds the start back.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "job_test_support.hpp"
#include "jobs/job_queue.hpp"
#include "runtime/runtime.hpp"

namespace vantrel::jobs::testing {
namespace {

using QueueResult = Result<std::shared_ptr<JobQueue>>;

// A start that tells when it has begun and ends with what the test hands it.
struct HeldStart {
  std::atomic<int> calls{0};
  std::promise<void> entered;
  std::promise<QueueResult> outcome;
  std::shared_future<QueueResult> released = outcome.get_future().share();
};

runtime::Task<QueueResult> held_start(std::shared_ptr<HeldStart> held) {
  if (held->calls++ == 0) held->entered.set_value();
  auto released = held->released;
  auto wait = runtime::blocking([released] { return released.get(); });
  co_return co_await std::move(wait);
}

JobQueueCell::Factory factory_of(const std::shared_ptr<HeldStart>& held) {
  return [held] { return held_start(held); };
}

struct ScopedTimeScale {
  explicit ScopedTimeScale(double factor) { runtime::set_time_scale(factor); }
  ~ScopedTimeScale() { runtime::set_time_scale(1.0); }
};

// A start begun on a thread of its own, then a caller of get() on another, while the start is held.
struct StartAndCaller {
  explicit StartAndCaller(const std::shared_ptr<HeldStart>& held) : cell(factory_of(held)) {
    start = std::async(std::launch::async, [this] { return run(cell.init()); });
    held->entered.get_future().wait();
    caller = std::async(std::launch::async, [this] { return run(cell.get()); });
  }
  JobQueueCell cell;
  std::future<QueueResult> start;
  std::future<QueueResult> caller;
};

TEST(JobQueueStart, ACallerWaitsForAStartThatEndsAfterFiveSecondsAndGetsItsQueue) {
  ScopedTimeScale scale(0.1);  // ten runtime seconds a real second; the hang bound stays a minute
  auto held = std::make_shared<HeldStart>();
  StartAndCaller run_of(held);

  // Hold the start until well past the five seconds the caller used to wait.
  const auto begun = runtime::now();
  while (runtime::now() - begun < 8s) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(run_of.caller.wait_for(0s), std::future_status::timeout) << "the caller gave up while the start went on";

  held->outcome.set_value(JobQueue::create());
  auto made = run_of.start.get();
  ASSERT_TRUE(made.has_value()) << made.error().display();
  auto got = run_of.caller.get();
  ASSERT_TRUE(got.has_value()) << got.error().display();
  EXPECT_EQ(*got, *made);
  EXPECT_EQ(run_of.cell.stored(), *made);
  EXPECT_EQ(held->calls.load(), 1);

  // The queue the caller got answers.
  Job job;
  job.id = "after-a-slow-start";
  job.session_id = "s1";
  ASSERT_TRUE(run((*got)->enqueue(job, JobPriority::Normal)).has_value());
  auto next = run((*got)->dequeue());
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->id, "after-a-slow-start");
}

TEST(JobQueueStart, ACallerOfAStartThatFailsGetsItsErrorAndTheCellStaysUnset) {
  auto held = std::make_shared<HeldStart>();
  StartAndCaller run_of(held);

  const auto failure = AppError::InitializationError("the queue task could not be started");
  held->outcome.set_value(fail(failure));
  auto made = run_of.start.get();
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(made.error().display(), failure.display());
  auto got = run_of.caller.get();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().display(), failure.display());
  EXPECT_EQ(run_of.cell.stored(), nullptr);

  // A failed start leaves nothing behind: the next caller starts again.
  const int before = held->calls.load();
  auto later = run(run_of.cell.get());
  ASSERT_FALSE(later.has_value());
  EXPECT_EQ(held->calls.load(), before + 1);
}

}  // namespace
}  // namespace vantrel::jobs::testing
