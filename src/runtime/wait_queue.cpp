#include "runtime/wait_queue.hpp"

#include <mutex>
#include <utility>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace asio = boost::asio;

namespace vantrel::runtime::detail {

class WaitNode {
 public:
  std::mutex mutex;
  bool finished = false;
  // Posts the suspended task's resumption to the task's own executor.
  std::move_only_function<void(WaitResult)> resume;
  std::optional<asio::steady_timer> timer;

  // Marks the node finished and hands out the resumption; empty when it was finished before.
  std::move_only_function<void(WaitResult)> finish_locked() {
    if (finished) return {};
    finished = true;
    if (timer) timer->cancel();
    return std::move(resume);
  }
};

void wake(const WaitNodePtr& node, WaitResult result) {
  std::move_only_function<void(WaitResult)> resume;
  {
    std::lock_guard lock(node->mutex);
    resume = node->finish_locked();
  }
  if (resume) resume(result);
}

void throw_cancelled() {
  throw boost::system::system_error(asio::error::operation_aborted, "wait cancelled");
}

Task<WaitResult> suspend(std::optional<Duration> timeout, std::function<bool(const WaitNodePtr&)> enqueue,
                         std::function<bool(const WaitNodePtr&)> withdraw) {
  auto node = std::make_shared<WaitNode>();
  WaitResult result = co_await asio::async_initiate<const asio::use_awaitable_t<>, void(WaitResult)>(
      [&node, &enqueue, &withdraw, &timeout](auto handler) {
        auto ex = asio::get_associated_executor(handler);
        auto slot = asio::get_associated_cancellation_slot(handler);
        std::move_only_function<void(WaitResult)> ready_now;
        {
          // Held until the node is fully set up, so a waker on another thread that finds the node
          // right after enqueue() waits here instead of seeing half of it.
          std::lock_guard lock(node->mutex);
          node->resume = [handler = std::move(handler), work = asio::make_work_guard(ex)](WaitResult r) mutable {
            auto target = work.get_executor();
            asio::post(target, [handler = std::move(handler), r]() mutable { std::move(handler)(r); });
          };
          // Stored before its timer and its cancellation are armed: either may fire on another
          // thread at once, and must find the node to withdraw.
          if (!enqueue(node)) {
            ready_now = node->finish_locked();  // satisfied at once: no timer, no cancellation
          } else {
            if (timeout) {
              node->timer.emplace(ex, scaled(*timeout));
              node->timer->async_wait([node, withdraw](const boost::system::error_code& ec) {
                if (ec) return;  // cancelled: the wait ended another way
                if (withdraw(node)) wake(node, WaitResult::timed_out);
              });
            }
            if (slot.is_connected()) {
              slot.assign([node, withdraw](asio::cancellation_type_t type) {
                if (type == asio::cancellation_type::none) return;
                if (withdraw(node)) wake(node, WaitResult::cancelled);
              });
            }
          }
        }
        if (ready_now) ready_now(WaitResult::ready);
      },
      asio::use_awaitable);
  co_return result;
}

}  // namespace vantrel::runtime::detail
