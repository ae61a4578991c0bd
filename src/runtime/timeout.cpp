#include "runtime/timeout.hpp"

#include <array>
#include <exception>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace asio = boost::asio;

namespace vantrel::runtime::detail {
namespace {

// Both branches and the group's own completion run on one strand, so the cancellation that the
// group sends to the loser never runs alongside the loser's own steps on another thread.
Task<bool> race_on_strand(Duration d, Task<void> op) {
  auto strand = co_await asio::this_coro::executor;
  // wait_for_one: the first branch to end, successfully or not, cancels the other. (The `||`
  // operator waits for the first *success*, which would turn an early failure of the operation
  // into a full-length wait followed by a time-out.)
  // The group is built in its own statement: g++ 12 mishandles aggregate temporaries inside a
  // co_await expression.
  auto group = asio::experimental::make_parallel_group(asio::co_spawn(strand, std::move(op), asio::deferred),
                                                       asio::co_spawn(strand, sleep_for(d), asio::deferred));
  auto wait = std::move(group).async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  auto [order, op_error, timer_error] = co_await std::move(wait);
  if (order[0] == 0) {
    if (op_error) std::rethrow_exception(op_error);
    co_return true;
  }
  // The timer ended first: either the bound passed, or the awaiting task was cancelled (then the
  // timer reports operation_aborted, which is the caller's own cancellation).
  if (timer_error) std::rethrow_exception(timer_error);
  co_return false;
}

}  // namespace

Task<bool> race_timeout(Duration d, Task<void> op) {
  auto ex = co_await asio::this_coro::executor;
  auto race = asio::co_spawn(asio::make_strand(ex), race_on_strand(d, std::move(op)), asio::use_awaitable);
  co_return co_await std::move(race);
}

}  // namespace vantrel::runtime::detail
