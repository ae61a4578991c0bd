#include "runtime/runtime.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/log.hpp"

namespace asio = boost::asio;

namespace vantrel::runtime {
namespace {

thread_local bool t_on_runtime = false;

struct Pools {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
  std::vector<std::thread> workers;
  asio::thread_pool blocking_pool{std::max(4u, std::thread::hardware_concurrency())};

  Pools() {
    unsigned n = std::max(2u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < n; ++i) {
      workers.emplace_back([this] {
        t_on_runtime = true;
        io.run();
      });
    }
  }
  void stop() {
    guard.reset();
    io.stop();
    for (auto& t : workers)
      if (t.joinable()) t.join();
    workers.clear();
    blocking_pool.stop();
    blocking_pool.join();
  }
  ~Pools() { stop(); }
};

std::mutex g_pools_mutex;
Pools* g_pools = nullptr;

Pools& pools() {
  std::lock_guard lock(g_pools_mutex);
  if (!g_pools) g_pools = new Pools();  // lives until shutdown(); never destroyed at static exit
  return *g_pools;
}

std::atomic<double> g_scale{1.0};
const TimePoint g_epoch = std::chrono::steady_clock::now();

}  // namespace

asio::any_io_executor executor() { return pools().io.get_executor(); }

void shutdown() {
  Pools* p = nullptr;
  {
    std::lock_guard lock(g_pools_mutex);
    std::swap(p, g_pools);
  }
  if (p) {
    p->stop();
    delete p;
  }
}

bool on_runtime_thread() noexcept { return t_on_runtime; }

namespace detail {

void spawn_erased(std::function<Task<void>()> make, std::string name) {
  asio::co_spawn(
      executor(), [make = std::move(make)]() { return make(); },
      [name = std::move(name)](std::exception_ptr e) {
        if (!e) return;
        try {
          std::rethrow_exception(e);
        } catch (const std::exception& ex) {
          log::get("app::runtime::runtime")->error("Task {} ended with an exception: {}", name, ex.what());
        } catch (...) {
          log::get("app::runtime::runtime")->error("Task {} ended with an unknown exception", name);
        }
      });
}

void post_blocking(std::function<void()> work) { asio::post(pools().blocking_pool, std::move(work)); }

Task<void> blocking_erased(std::function<void()> work) {
  std::exception_ptr error;
  // The task is resumed on its own executor once the work has run on the blocking pool.
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [&work, &error](auto handler) {
        asio::post(pools().blocking_pool, [&work, &error, handler = std::move(handler)]() mutable {
          try {
            work();
          } catch (...) {
            error = std::current_exception();
          }
          auto ex = asio::get_associated_executor(handler);
          asio::post(ex, std::move(handler));
        });
      },
      asio::use_awaitable);
  if (error) std::rethrow_exception(error);
}

void block_on_erased(std::function<Task<void>()> make) {
  std::promise<void> done;
  auto fut = done.get_future();
  asio::co_spawn(executor(), [make = std::move(make)]() { return make(); },
                 [&done](std::exception_ptr e) {
                   if (e)
                     done.set_exception(e);
                   else
                     done.set_value();
                 });
  fut.get();
}

}  // namespace detail

void set_time_scale(double factor) { g_scale.store(factor > 0 && std::isfinite(factor) ? factor : 1.0); }
double time_scale() noexcept { return g_scale.load(); }

TimePoint now() {
  auto real = std::chrono::steady_clock::now() - g_epoch;
  double s = time_scale();
  if (s == 1.0) return g_epoch + real;
  return g_epoch + std::chrono::duration_cast<Duration>(real / s);
}

Duration scaled(Duration d) {
  double s = time_scale();
  if (s == 1.0) return d;
  return std::chrono::duration_cast<Duration>(d * s);
}

Task<void> sleep_for(Duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, scaled(d));
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace vantrel::runtime
