// A queue closed by a normal shutdown answers the workers that still ask with nothing and logs
// no error for it; a queue that ends without a shutdown still reports its failed hand-over.

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "headless/headless_app.hpp"
#include "job_system_support.hpp"
#include "jobs/job_queue.hpp"
#include "runtime/runtime.hpp"

namespace vantrel::jobs::testing {
namespace {

runtime::Task<void> ask(std::shared_ptr<JobQueue> queue, std::atomic<int>* answered) {
  auto next = queue->dequeue();
  (void)co_await std::move(next);
  ++*answered;
}

TEST(JobQueueClose, DequeuesAroundAShutdownLogNoError) {
  std::shared_ptr<JobQueue> queue = JobQueue::create([] { return std::int64_t{0}; });
  ::testing::internal::CaptureStderr();
  // Workers asking while the queue closes, and after it closed.
  std::atomic<int> answered{0};
  constexpr int kAsks = 64;
  for (int i = 0; i < kAsks / 2; ++i) runtime::spawn(ask(queue, &answered));
  runtime::block_on(queue->shutdown());
  for (int i = 0; i < kAsks / 2; ++i) runtime::spawn(ask(queue, &answered));
  EXPECT_FALSE(runtime::block_on(queue->dequeue()).has_value());
  const bool all = test_support::eventually([&] { return answered.load() == kAsks; });
  const std::string written = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(all) << answered.load() << " of " << kAsks << " asks answered";
  EXPECT_EQ(written.find("Failed to send dequeue message to queue"), std::string::npos) << written;
  EXPECT_EQ(written.find("Failed to receive response from queue"), std::string::npos) << written;
}

}  // namespace
}  // namespace vantrel::jobs::testing
