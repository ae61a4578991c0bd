// utils::offload runs work on the blocking pool and resumes the awaiting task on its own
// executor. Every copy of that executor it makes must be released exactly once: an executor
// released twice drops a strand (or any shared executor) while tasks still run on it.

#include <atomic>
#include <chrono>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/query.hpp>
#include <gtest/gtest.h>

#include "utils/offload.hpp"

namespace asio = boost::asio;

namespace {

// An executor over an io_context that counts its live copies; small enough that an
// any_io_executor holds it in place, so every copy and release of the type-erased executor is
// a constructor or destructor call here.
struct CountingExecutor {
  static inline std::atomic<int> live{0};

  asio::io_context::executor_type inner;

  explicit CountingExecutor(asio::io_context::executor_type e) : inner(e) { ++live; }
  CountingExecutor(const CountingExecutor& other) noexcept : inner(other.inner) { ++live; }
  CountingExecutor(CountingExecutor&& other) noexcept : inner(other.inner) { ++live; }
  CountingExecutor& operator=(const CountingExecutor&) noexcept = default;
  CountingExecutor& operator=(CountingExecutor&&) noexcept = default;
  ~CountingExecutor() { --live; }

  asio::execution_context& query(asio::execution::context_t) const noexcept {
    return asio::query(inner, asio::execution::context);
  }
  static constexpr asio::execution::blocking_t query(asio::execution::blocking_t) noexcept {
    return asio::execution::blocking.never;
  }
  CountingExecutor require(asio::execution::blocking_t::never_t) const noexcept { return *this; }

  template <typename F>
  void execute(F&& f) const {
    inner.execute(std::forward<F>(f));
  }
  bool operator==(const CountingExecutor& other) const noexcept { return inner == other.inner; }
  bool operator!=(const CountingExecutor& other) const noexcept { return !(*this == other); }
};

// Runs the task on an io_context of this thread through a counting executor and returns what it
// gave once the context has run out of work.
template <typename T>
T run_counted(vantrel::runtime::Task<T> task) {
  asio::io_context io;
  std::optional<T> out;
  std::exception_ptr error;
  // The counting executor tracks no work, so the context is kept running until the task ends.
  auto running = asio::make_work_guard(io);
  asio::co_spawn(asio::any_io_executor(CountingExecutor(io.get_executor())), std::move(task),
                 [&](std::exception_ptr e, T value) {
                   running.reset();
                   error = e;
                   if (!e) out.emplace(std::move(value));
                 });
  io.run();
  if (error) std::rethrow_exception(error);
  return std::move(*out);
}

// The live copies once the pool's threads have let go of theirs: a pool job drops its closure (and
// the executor copy in it) just after handing the result back, possibly after the task ended.
int settled_live_copies() {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (CountingExecutor::live.load() > 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  return CountingExecutor::live.load();
}

vantrel::runtime::Task<std::string> offload_several(int times) {
  std::string seen;
  for (int i = 0; i < times; ++i) {
    auto part = co_await vantrel::utils::offload([&] { return std::to_string(i); });
    seen += part;
  }
  co_return seen;
}

vantrel::runtime::Task<std::string> offload_throwing() {
  try {
    co_await vantrel::utils::offload([]() -> int { throw std::runtime_error("disk gone"); });
  } catch (const std::runtime_error& e) {
    co_return std::string(e.what());
  }
  co_return std::string("no exception");
}

}  // namespace

TEST(Offload, EveryCopyOfTheAwaitingTasksExecutorIsReleasedOnce) {
  CountingExecutor::live = 0;
  EXPECT_EQ(run_counted(offload_several(5)), "01234");
  EXPECT_EQ(settled_live_copies(), 0);
}

TEST(Offload, AnExceptionOfTheWorkReachesTheAwaitingTaskAndReleasesTheExecutorOnce) {
  CountingExecutor::live = 0;
  EXPECT_EQ(run_counted(offload_throwing()), "disk gone");
  EXPECT_EQ(settled_live_copies(), 0);
}
