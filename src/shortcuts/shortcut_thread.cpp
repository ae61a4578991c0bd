#include "shortcuts/shortcut_thread.hpp"

#include <pthread.h>

#include <deque>
#include <mutex>

#include <fmt/core.h>

#include "runtime/log.hpp"

namespace vantrel::shortcuts {
namespace {

const log::Logger* logger() { return log::get("app::shortcuts::shortcut_thread"); }

// The queue and its drain: one job of the blocking pool at a time runs the queued jobs in order
// and ends when the queue is empty (the next post starts another), so nothing of it outlives the
// runtime's end.
class ShortcutThread {
 public:
  void post(ShortcutJob job) {
    std::deque<ShortcutJob> replaced;
    std::string_view refused;
    bool start = false;
    {
      std::lock_guard lock(mutex_);
      if (runtime::shut_down()) {
        refused = kShortcutThreadStopped;
      } else {
        if (job.kind == ShortcutJobKind::configuration) {
          for (auto it = queue_.begin(); it != queue_.end();) {
            if (it->kind == ShortcutJobKind::configuration) {
              replaced.push_back(std::move(*it));
              it = queue_.erase(it);
            } else {
              ++it;
            }
          }
        }
        if (queue_.size() >= kShortcutQueueBound) {
          refused = kShortcutQueueFull;
        } else {
          queue_.push_back(std::move(job));
          start = !draining_;
          draining_ = true;
        }
      }
    }
    for (auto& earlier : replaced) drop(earlier, kShortcutCallReplaced);
    if (!refused.empty()) {
      logger()->warn("A shortcut call is refused: {}", refused);
      drop(job, refused);
    }
    if (start) runtime::spawn([this] { return drain(); }, "shortcut thread");
  }

  std::size_t queued() {
    std::lock_guard lock(mutex_);
    return queue_.size();
  }

 private:
  // As a run does, a dropped job lets go of what its work holds before its caller hears why.
  static void drop(ShortcutJob& job, std::string_view why) {
    auto tell = std::move(job.drop);
    job = {};
    if (tell) tell(why);
  }

  runtime::Task<void> drain() {
    auto run_all = [this] {
      pthread_setname_np(pthread_self(), "vantrel-shortcut");
      for (;;) {
        ShortcutJob job;
        std::deque<ShortcutJob> dropped;
        {
          std::lock_guard lock(mutex_);
          if (runtime::shut_down()) dropped.swap(queue_);
          if (!queue_.empty()) {
            job = std::move(queue_.front());
            queue_.pop_front();
          } else {
            draining_ = false;
          }
        }
        for (auto& gone : dropped) drop(gone, kShortcutThreadStopped);
        if (!job.run) break;
        try {
          job.run();
        } catch (const std::exception& e) {
          logger()->error("A shortcut job failed: {}", e.what());
        } catch (...) {
          logger()->error("A shortcut job failed with an unknown exception");
        }
      }
      pthread_setname_np(pthread_self(), "vantrel-block");
    };
    // A drain that never starts (the runtime stopped first) leaves draining_ set: later posts
    // are refused then anyway.
    co_await runtime::blocking(std::move(run_all));
  }

  std::mutex mutex_;
  std::deque<ShortcutJob> queue_;
  bool draining_ = false;
};

ShortcutThread& shortcut_thread() {
  static auto* thread = new ShortcutThread();  // never destroyed: a drain may run to the process's end
  return *thread;
}

}  // namespace

void post_to_shortcut_thread(ShortcutJob job) { shortcut_thread().post(std::move(job)); }

std::size_t queued_shortcut_jobs() { return shortcut_thread().queued(); }

namespace detail {
void log_late_shortcut_work() {
  logger()->warn("A shortcut call got no answer within its bound; its work runs when the work before it has ended");
}
std::string failed_shortcut_work(std::string_view what) {
  logger()->error("A shortcut job failed: {}", what);
  return fmt::format("The shortcut service failed: {}", what);
}
}  // namespace detail

}  // namespace vantrel::shortcuts
