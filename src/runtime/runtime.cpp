#include "runtime/runtime.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <stdexcept>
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
#include "runtime/wait_queue.hpp"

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

struct ClockSegment {
  std::chrono::steady_clock::time_point real_anchor;
  TimePoint scaled_anchor;
  double scale = 1.0;
};
std::mutex g_clock_mutex;
ClockSegment g_clock{std::chrono::steady_clock::now(), std::chrono::steady_clock::now(), 1.0};

TimePoint scaled_now_locked(std::chrono::steady_clock::time_point real) {
  auto elapsed = real - g_clock.real_anchor;
  if (g_clock.scale == 1.0) return g_clock.scaled_anchor + elapsed;
  return g_clock.scaled_anchor +
         std::chrono::duration_cast<Duration>(std::chrono::duration<double, Duration::period>(elapsed) / g_clock.scale);
}

std::atomic<bool> g_system_override_set{false};
std::atomic<std::chrono::system_clock::rep> g_system_override{0};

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

Task<void> blocking_erased(std::move_only_function<void()> work) {
  // The job owns the work and its outcome, so a task that stops waiting (cancelled) leaves the job
  // to finish on the pool with nothing dangling.
  struct Job {
    std::move_only_function<void()> work;
    std::exception_ptr error;
  };
  auto job = std::make_shared<Job>(Job{std::move(work), nullptr});
  std::function<bool(const WaitNodePtr&)> enqueue = [job](const WaitNodePtr& node) {
        asio::post(pools().blocking_pool, [job, node] {
          try {
            job->work();
          } catch (...) {
            job->error = std::current_exception();
          }
          job->work = nullptr;  // whatever the work holds goes now, on the pool
          wake(node, WaitResult::ready);
        });
        return true;
      };
  // Cancelling always ends the wait; the job keeps running on its own.
  std::function<bool(const WaitNodePtr&)> withdraw = [](const WaitNodePtr&) { return true; };
  WaitResult result = co_await suspend(std::nullopt, std::move(enqueue), std::move(withdraw));
  if (result != WaitResult::ready) throw_cancelled();
  if (job->error) std::rethrow_exception(job->error);
}

void block_on_erased(std::function<Task<void>()> make) {
  if (on_runtime_thread())
    throw std::logic_error("block_on called on a runtime thread; co_await the task instead");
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

// now() is kept continuous: each change of the factor starts a new segment at the current
// scaled time, so the clock never jumps back when a test restores the factor.
void set_time_scale(double factor) {
  if (!(factor > 0 && std::isfinite(factor))) factor = 1.0;
  std::lock_guard lock(g_clock_mutex);
  auto real = std::chrono::steady_clock::now();
  g_clock.scaled_anchor = scaled_now_locked(real);
  g_clock.real_anchor = real;
  g_clock.scale = factor;
  g_scale.store(factor);
}
double time_scale() noexcept { return g_scale.load(); }

TimePoint now() {
  auto real = std::chrono::steady_clock::now();
  std::lock_guard lock(g_clock_mutex);
  return scaled_now_locked(real);
}

Duration scaled(Duration d) {
  double s = time_scale();
  if (s == 1.0) return d;
  auto real = std::chrono::duration<double, Duration::period>(d) * s;
  if (real.count() >= static_cast<double>(Duration::max().count())) return Duration::max();
  if (real.count() <= static_cast<double>(Duration::min().count())) return Duration::min();
  return std::chrono::duration_cast<Duration>(real);
}

Task<void> sleep_for(Duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, scaled(d));
  co_await timer.async_wait(asio::use_awaitable);
}

std::chrono::system_clock::time_point system_now() {
  if (g_system_override_set.load())
    return std::chrono::system_clock::time_point(std::chrono::system_clock::duration(g_system_override.load()));
  return std::chrono::system_clock::now();
}

void set_system_now_override(std::optional<std::chrono::system_clock::time_point> instant) {
  if (instant) {
    g_system_override.store(instant->time_since_epoch().count());
    g_system_override_set.store(true);
  } else {
    g_system_override_set.store(false);
  }
}

}  // namespace vantrel::runtime
