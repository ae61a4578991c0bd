#pragma once
// Runs a blocking function on the runtime's pool for blocking work and resumes the awaiting task
// on its executor with the function's value (or its exception). The value travels through
// locals of this frame; fn may capture the caller's locals by reference, since the caller
// awaits the result. Included only by .cpp files (it pulls in Asio).

#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/runtime.hpp"

namespace vantrel::utils {

namespace detail {
template <typename Work>
runtime::Task<void> run_on_blocking_pool(Work& work) {
  auto exec = co_await boost::asio::this_coro::executor;
  // The initiation is a named object: g++ 12 destroys a closure temporary inside the co_await
  // twice, which for the executor it holds means one reference released too many.
  auto initiate = [&work, exec](auto handler) {
    auto h = std::make_shared<decltype(handler)>(std::move(handler));
    runtime::detail::post_blocking([&work, exec, h]() {
      work();
      boost::asio::post(exec, [h]() mutable { std::move (*h)(); });
    });
  };
  co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(initiate,
                                                                                      boost::asio::use_awaitable);
}
}  // namespace detail

template <typename F>
auto offload(F fn) -> runtime::Task<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  std::exception_ptr error;
  if constexpr (std::is_void_v<R>) {
    auto work = [&] {
      try {
        fn();
      } catch (...) {
        error = std::current_exception();
      }
    };
    co_await detail::run_on_blocking_pool(work);
    if (error) std::rethrow_exception(error);
  } else {
    std::optional<R> out;
    auto work = [&] {
      try {
        out.emplace(fn());
      } catch (...) {
        error = std::current_exception();
      }
    };
    co_await detail::run_on_blocking_pool(work);
    if (error) std::rethrow_exception(error);
    R result = std::move(*out);
    co_return std::move(result);
  }
}

}  // namespace vantrel::utils
