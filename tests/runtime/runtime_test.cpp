#include <gtest/gtest.h>

#include <thread>

#include "runtime/runtime.hpp"

namespace vantrel::runtime {
namespace {

TEST(Runtime, BlockingWorkRunsOffTheRuntimeAndReturnsItsValue) {
  auto result = block_on([]() -> Task<std::pair<int, bool>> {
    bool caller_on_runtime = on_runtime_thread();
    int value = co_await blocking([] { return on_runtime_thread() ? -1 : 42; });
    co_return std::pair{value, caller_on_runtime};
  }());
  EXPECT_EQ(result.first, 42);
  EXPECT_TRUE(result.second);
}

TEST(Runtime, BlockOnPropagatesExceptions) {
  EXPECT_THROW(block_on([]() -> Task<void> {
                 co_await blocking([] { throw std::runtime_error("boom"); });
               }()),
               std::runtime_error);
}

}  // namespace
}  // namespace vantrel::runtime
