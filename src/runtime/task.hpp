#pragma once
// The coroutine type every asynchronous operation of the program returns.
// Only the light awaitable header is included here; executors and spawning live in runtime.hpp.
//
// Compiler hazard (g++ 12): a lambda with captures, or any other aggregate temporary (`Foo{...}`),
// created in the same full-expression as a co_await is destroyed twice, e.g.
//     co_await runtime::blocking([path] { return read(path); });        // double destruction
// Bind it to a variable first:
//     auto work = [path] { return read(path); };
//     co_await runtime::blocking(std::move(work));                      // fine
// Captures that are only references or trivially destructible values are harmless. Temporaries of
// classes with their own constructors (std::string, std::function, Task) are not affected.

#include <boost/asio/awaitable.hpp>

namespace vantrel::runtime {

template <typename T = void>
using Task = boost::asio::awaitable<T>;

}  // namespace vantrel::runtime
