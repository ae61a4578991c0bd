#include "runtime/runtime.hpp"

#include <malloc.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <condition_variable>
#include <deque>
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
#include <boost/asio/use_awaitable.hpp>

#include "runtime/log.hpp"
#include "runtime/wait_queue.hpp"

namespace asio = boost::asio;

namespace vantrel::runtime {
namespace {

thread_local bool t_on_runtime = false;

// The pool for blocking work: threads are started as work arrives and finds none idle, up to
// `max_threads`, and a thread idle for `idle_exit` ends (one stays), so the pool holds as many
// threads as the work of the moment needs instead of its most ever. The idle time runs on the
// runtime's scaled clock.
class BlockingPool {
 public:
  BlockingPool(unsigned max_threads, std::chrono::milliseconds idle_exit)
      : max_threads_(std::max(1u, max_threads)), idle_exit_(idle_exit) {}
  ~BlockingPool() { stop(); }

  void post(std::move_only_function<void()> work) {
    std::unique_lock lock(mutex_);
    if (stopped_) return;
    queue_.push_back(std::move(work));
    if (idle_ > queue_.size() - 1) {
      lock.unlock();
      cv_.notify_one();
      return;
    }
    if (running_ < max_threads_) {
      ++running_;
      reap_locked();
      threads_.emplace_back([this] {
        pthread_setname_np(pthread_self(), "vantrel-block");
        serve();
      });
    }
  }

  void stop() {
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mutex_);
      stopped_ = true;
      threads.swap(threads_);
    }
    cv_.notify_all();
    for (auto& t : threads)
      if (t.joinable()) t.join();
    std::lock_guard lock(mutex_);
    queue_.clear();
  }

  unsigned threads() const {
    std::lock_guard lock(mutex_);
    return running_;
  }

 private:
  void serve() {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (queue_.empty()) {
        ++idle_;
        const bool woken = cv_.wait_for(lock, scaled(idle_exit_), [this] { return stopped_ || !queue_.empty(); });
        --idle_;
        if (!woken && running_ > 1) break;  // idle too long: one thread stays for the next work
        if (stopped_ && queue_.empty()) break;
        if (queue_.empty()) continue;
      }
      if (stopped_) break;
      auto work = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      work();
      work = nullptr;  // what the work holds goes before the lock is taken again
      lock.lock();
    }
    --running_;
    finished_.push_back(std::this_thread::get_id());
  }

  // Joins the threads that have ended (their ids are in finished_).
  void reap_locked() {
    for (auto id : finished_) {
      auto it = std::find_if(threads_.begin(), threads_.end(), [id](const std::thread& t) { return t.get_id() == id; });
      if (it != threads_.end()) {
        it->join();
        threads_.erase(it);
      }
    }
    finished_.clear();
  }

  const unsigned max_threads_;
  const std::chrono::milliseconds idle_exit_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::move_only_function<void()>> queue_;
  std::vector<std::thread> threads_;
  std::vector<std::thread::id> finished_;
  unsigned running_ = 0;
  std::size_t idle_ = 0;
  bool stopped_ = false;
};

unsigned hardware_threads() { return std::max(1u, std::thread::hardware_concurrency()); }

// The runtime's tasks mostly wait (network, timers, the pool for blocking work); half the hardware
// threads, at least 2 and at most 4, keep them served without a crowd of idle threads that each
// hold a stack and an allocator arena and are woken in turn for every handler.
unsigned runtime_worker_count() { return std::clamp(hardware_threads() / 2, 2u, 4u); }

struct Pools {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
  std::vector<std::thread> workers;
  BlockingPool blocking_pool{std::max(4u, hardware_threads()), std::chrono::seconds(10)};

  Pools() {
    unsigned n = runtime_worker_count();
    for (unsigned i = 0; i < n; ++i) {
      workers.emplace_back([this] {
        pthread_setname_np(pthread_self(), "vantrel-rt");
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
  }
  ~Pools() { stop(); }
};

// glibc gives every thread that allocates while the others hold their arenas an arena of its own,
// up to eight per core, and each keeps its freed memory resident. The program's threads (the
// runtime's, the toolkit's, the web view's, the media framework's) allocate little each, so four
// shared arenas serve them. Set before main, while only the main thread exists; an explicit
// MALLOC_ARENA_MAX in the environment is left to glibc.
[[gnu::constructor]] void cap_allocator_arenas() {
  if (std::getenv("MALLOC_ARENA_MAX") == nullptr) mallopt(M_ARENA_MAX, 4);
}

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

void post_blocking(std::function<void()> work) { pools().blocking_pool.post(std::move(work)); }

Task<void> blocking_erased(std::move_only_function<void()> work) {
  // The job owns the work and its outcome, so a task that stops waiting (cancelled) leaves the job
  // to finish on the pool with nothing dangling.
  struct Job {
    std::move_only_function<void()> work;
    std::exception_ptr error;
  };
  auto job = std::make_shared<Job>(Job{std::move(work), nullptr});
  std::function<bool(const WaitNodePtr&)> enqueue = [job](const WaitNodePtr& node) {
        pools().blocking_pool.post([job, node] {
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
