#include "shortcuts/shortcut_thread.hpp"

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include <fmt/core.h>

#include "runtime/log.hpp"

namespace vantrel::shortcuts {
namespace {

const log::Logger* logger() { return log::get("app::shortcuts::shortcut_thread"); }

thread_local bool t_on_shortcut_thread = false;

class ShortcutThread {
 public:
  void post(std::function<void()> work) {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(work));
    if (!started_) {
      started_ = true;
      std::thread([this] { run(); }).detach();  // lives to the process's end
    }
    ready_.notify_one();
  }

 private:
  void run() {
    pthread_setname_np(pthread_self(), "vantrel-shortcut");
    t_on_shortcut_thread = true;
    for (;;) {
      std::function<void()> work;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return !queue_.empty(); });
        work = std::move(queue_.front());
        queue_.pop_front();
      }
      try {
        work();
      } catch (const std::exception& e) {
        logger()->error("A shortcut job failed: {}", e.what());
      } catch (...) {
        logger()->error("A shortcut job failed with an unknown exception");
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> queue_;
  bool started_ = false;
};

ShortcutThread& shortcut_thread() {
  static auto* thread = new ShortcutThread();  // its thread may outlive main
  return *thread;
}

}  // namespace

void post_to_shortcut_thread(std::function<void()> work) { shortcut_thread().post(std::move(work)); }

bool on_shortcut_thread() noexcept { return t_on_shortcut_thread; }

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
