#include "runtime/runtime.hpp"
#include "runtime/shutdown.hpp"

#include <malloc.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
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
  ~BlockingPool() {
    stop_accepting();
    join_until(std::chrono::steady_clock::time_point::max());
  }

  void post(std::move_only_function<void()> work) {
    std::unique_lock lock(mutex_);
    if (stopped_) {
      // Kept, like the work dropped at the stop: it may own the frame of a task suspended until
      // it runs, and that task stays as it is to the process's end.
      kept_.push_back(std::move(work));
      return;
    }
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

  // Takes no more work and wakes the idle threads; work in progress runs on. The work still
  // queued, and any posted later, is kept and never run nor destroyed (the tasks waiting for it
  // are never resumed).
  void stop_accepting() {
    {
      std::lock_guard lock(mutex_);
      stopped_ = true;
      while (!queue_.empty()) {
        kept_.push_back(std::move(queue_.front()));
        queue_.pop_front();
      }
    }
    cv_.notify_all();
  }

  // Waits until every thread has ended, at most until `deadline`, and joins them. False when one
  // is still busy then (it is left to run).
  bool join_until(std::chrono::steady_clock::time_point deadline) {
    std::vector<std::thread> threads;
    {
      std::unique_lock lock(mutex_);
      if (!ended_.wait_until(lock, deadline, [this] { return running_ == 0; })) return false;
      threads.swap(threads_);
      finished_.clear();
    }
    for (auto& t : threads)
      if (t.joinable()) t.join();
    return true;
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
    ended_.notify_all();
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
  std::condition_variable ended_;  // a thread has ended
  std::deque<std::move_only_function<void()>> queue_;
  std::deque<std::move_only_function<void()>> kept_;  // the work of a stopped pool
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
  std::mutex workers_mutex;
  std::condition_variable workers_ended;
  unsigned workers_running = 0;
  std::optional<bool> stopped;  // the outcome of stop(), once it has run

  // Without threads for a runtime that is shut down before its first use.
  explicit Pools(bool start_threads) {
    if (!start_threads) return;
    unsigned n = runtime_worker_count();
    workers_running = n;
    for (unsigned i = 0; i < n; ++i) {
      workers.emplace_back([this] {
        pthread_setname_np(pthread_self(), "vantrel-rt");
        t_on_runtime = true;
        io.run();
        std::lock_guard lock(workers_mutex);
        --workers_running;
        workers_ended.notify_all();
      });
    }
  }

  // No handler runs after this and the blocking work still queued is dropped; the threads of both
  // pools are joined if they end by `deadline` (false when one is still busy then: it is left
  // running). Nothing is destroyed: the tasks still suspended, their frames and what they own stay
  // as they are to the process's end (a task may be in the middle of anything; its frame may be
  // held by the very objects it waits on).
  bool stop(std::chrono::steady_clock::time_point deadline) {
    guard.reset();
    io.stop();
    blocking_pool.stop_accepting();
    bool ended;
    {
      std::unique_lock lock(workers_mutex);
      ended = workers_ended.wait_until(lock, deadline, [this] { return workers_running == 0; });
    }
    ended = ended && blocking_pool.join_until(deadline);
    for (auto& t : workers) {
      if (!t.joinable()) continue;
      if (ended)
        t.join();
      else
        t.detach();
    }
    return ended;
  }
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
// Never destroyed: stopped by shutdown(), it then stays as it is to the process's end.
Pools* g_pools = nullptr;
std::atomic<bool> g_shut_down{false};
std::mutex g_shutdown_mutex;  // one shutdown at a time

Pools& pools() {
  std::lock_guard lock(g_pools_mutex);
  if (!g_pools) g_pools = new Pools(!g_shut_down.load());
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

void shutdown() { (void)shutdown(kShutdownBound); }

bool shutdown(std::chrono::milliseconds bound) {
  // One stop, by the first caller; a later (or concurrent) call waits for it and returns its outcome.
  std::lock_guard once(g_shutdown_mutex);
  g_shut_down.store(true);
  Pools& p = pools();  // a runtime never used gets one without threads
  if (!p.stopped) p.stopped = p.stop(std::chrono::steady_clock::now() + bound);
  return *p.stopped;
}

int exit_after_shutdown(int code, std::chrono::milliseconds bound) {
  if (shutdown(bound)) return code;
  // A runtime thread is still busy: the static destructors must not run beside it.
  log::get("app::runtime::runtime")
      ->error("The runtime's threads did not end within {} ms; exiting without the static clean-up", bound.count());
  std::fflush(nullptr);
  ::_exit(code);
}

bool on_runtime_thread() noexcept { return t_on_runtime; }

bool shut_down() noexcept { return g_shut_down.load(); }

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
  if (g_shut_down.load()) throw std::logic_error("block_on called after the runtime's shutdown");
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
