// The waiting primitives' building block: a bound that passes while its wait is still being
// stored ends that wait. (The timer used to be armed before the wait was stored: a timer of zero
// that fired on another runtime thread found nothing to withdraw, and the wait went on with no
// bound; the rendezvous's waits with a bound of zero hung so, now and then.)

#include "runtime/wait_queue.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "test_util.hpp"

namespace vantrel::runtime {
namespace {

using namespace std::chrono_literals;

// What the owner of one wait holds; shared with the wait, which may outlive a failed test.
struct Owner {
  std::mutex mutex;
  std::condition_variable changed;
  detail::WaitNodePtr stored;
  bool storing = false;
  bool withdrawn_while_storing = false;
};

TEST(Suspend, ABoundThatPassesWhileTheWaitIsStoredEndsIt) {
  auto owner = std::make_shared<Owner>();
  // Stores the node only after a pause in which a timer of zero, had it been armed already, fires
  // on another thread.
  std::function<bool(const detail::WaitNodePtr&)> enqueue = [owner](const detail::WaitNodePtr& node) {
    std::unique_lock lock(owner->mutex);
    owner->storing = true;
    owner->changed.wait_for(lock, 200ms, [&] { return owner->withdrawn_while_storing; });
    owner->storing = false;
    owner->stored = node;
    return true;
  };
  std::function<bool(const detail::WaitNodePtr&)> withdraw = [owner](const detail::WaitNodePtr& node) {
    std::lock_guard lock(owner->mutex);
    if (owner->storing) {
      owner->withdrawn_while_storing = true;
      owner->changed.notify_all();
    }
    if (owner->stored != node) return false;
    owner->stored.reset();
    return true;
  };
  // The wait straight on the runtime's executor (a strand, as with_timeout's, would hold the
  // timer back until the set-up ends); a thread of its own, so that a wait that lost its bound
  // fails the test instead of hanging it.
  std::promise<detail::WaitResult> ended;
  auto result = ended.get_future();
  std::thread([enqueue, withdraw, ended = std::move(ended)]() mutable {
    ended.set_value(block_on(detail::suspend(0s, enqueue, withdraw)));
  }).detach();
  auto fired_first = [&] {
    std::lock_guard lock(owner->mutex);
    return owner->withdrawn_while_storing;
  };
  ASSERT_TRUE(testing::eventually_blocking(
      [&] { return fired_first() || result.wait_for(0s) == std::future_status::ready; }))
      << "the wait outlived its bound";
  ASSERT_FALSE(fired_first()) << "its timer fired before the wait was stored, and the wait went on";
  EXPECT_EQ(result.get(), detail::WaitResult::timed_out);
}

}  // namespace
}  // namespace vantrel::runtime
