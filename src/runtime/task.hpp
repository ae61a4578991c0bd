#pragma once
// The coroutine type every asynchronous operation of the program returns.
// Only the light awaitable header is included here; executors and spawning live in runtime.hpp.

#include <boost/asio/awaitable.hpp>

namespace vantrel::runtime {

template <typename T = void>
using Task = boost::asio::awaitable<T>;

}  // namespace vantrel::runtime
