// The dictation queue outlives an operation that throws, whatever it throws: the operations
// posted after it still run, in order.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <mutex>
#include <string>
#include <vector>

#include "dictation/serial_queue.hpp"

namespace vantrel::dictation {
namespace {

using namespace std::chrono_literals;

TEST(SerialQueue, AnOperationThatThrowsAnythingLeavesTheQueueRunning) {
  // Its drain task may still be closing after the last operation: the queue outlives the test.
  static SerialQueue queue;
  std::mutex mutex;
  std::vector<std::string> ran;
  auto record = [&](std::string what) {
    std::lock_guard lock(mutex);
    ran.push_back(std::move(what));
  };
  auto last = std::make_shared<std::promise<void>>();
  auto done = last->get_future();
  queue.post([&]() -> runtime::Task<void> {
    record("int");
    throw 42;
    co_return;
  });
  queue.post([&]() -> runtime::Task<void> {
    record("text");
    throw std::string("not an exception class");
    co_return;
  });
  queue.post([&]() -> runtime::Task<void> {
    record("standard");
    throw std::runtime_error("boom");
    co_return;
  });
  queue.post([&record, last]() -> runtime::Task<void> {
    record("after");
    last->set_value();
    co_return;
  });
  // The deadline only guards against a hang: a dead queue never runs the last operation.
  ASSERT_EQ(done.wait_for(60s), std::future_status::ready);
  std::lock_guard lock(mutex);
  EXPECT_EQ(ran, (std::vector<std::string>{"int", "text", "standard", "after"}));
}

}  // namespace
}  // namespace vantrel::dictation
