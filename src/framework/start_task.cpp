// The application's start on AppCore: the plug-ins' setup and the setup hook, then the start task
// (start_task.hpp) on the runtime while the loop serves, the calls and closes held meanwhile, and
// the wait for it at the run's end.

#include "framework/app_core.hpp"

#include <stdexcept>

#include "framework/start_task.hpp"
#include "runtime/log.hpp"
#include "runtime/runtime.hpp"

namespace vantrel::framework::detail {
namespace {

const log::Logger* logger() { return log::get("app::framework::start_task"); }

}  // namespace

Status AppCore::ready(std::function<void(Status)> started) {
  AppHandle app(shared_from_this());
  StartTask task;
  // A failed setup ends the run: that end is told before the backend ends its loop, as for a
  // failed start, so a plug-in that already serves (a later start's hand-over) stops taking work.
  auto failed = [this](Status st) {
    end_begins();
    return st;
  };
  try {
    for (const auto& plugin : plugins()) {
      if (auto st = plugin->setup(app); !st) return failed(std::move(st));
    }
    SetupHook hook;
    {
      std::lock_guard lock(mutex_);
      hook = setup_hook_;
      task = start_task_;
    }
    if (hook) {
      if (auto st = hook(app); !st) return failed(std::move(st));
    }
  } catch (const std::exception& e) {
    return failed(fail(AppError::FrameworkError(std::string("the setup failed with an exception: ") + e.what())));
  }
  if (!task.run) {
    if (started) started(Status{});
    return {};
  }
  {
    std::lock_guard lock(mutex_);
    starting_ = true;
  }
  {
    std::lock_guard lock(start_task_mutex_);
    start_run_running_ = true;
  }
  auto self = shared_from_this();
  runtime::spawn([self, task, started] { return run_start(self, task, started); }, "start");
  return {};
}

runtime::Task<void> AppCore::run_start(std::shared_ptr<AppCore> self, StartTask task,
                                       std::function<void(Status)> started) {
  Status outcome;
  try {
    auto run = task.run(AppHandle(self));
    outcome = co_await std::move(run);
  } catch (const std::exception& e) {
    outcome = fail(AppError::FrameworkError(std::string("the start failed with an exception: ") + e.what()));
  }
  // The rest runs on the loop; it is dropped there when the loop has ended meanwhile.
  if (auto backend = self->backend()) {
    backend->post([self, task, outcome = std::move(outcome), started]() mutable {
      self->finish_start(task, std::move(outcome), started);
    });
  }
  std::lock_guard lock(self->start_task_mutex_);
  self->start_run_running_ = false;
  self->start_task_ended_.notify_all();
}

runtime::Task<void> AppCore::run_then(std::shared_ptr<AppCore> self, StartTask task,
                                      std::function<void(Status)> started) {
  Status outcome;
  try {
    auto then = task.then(AppHandle(self));
    outcome = co_await std::move(then);
  } catch (const std::exception& e) {
    outcome = fail(AppError::FrameworkError(std::string("the start failed with an exception: ") + e.what()));
  }
  // The pages have been answered and are at work by now: ending the run would take a working
  // program from its user for a part no call needs. The error is logged and the run goes on.
  if (!outcome) {
    logger()->error("The last part of the start failed; the program goes on without it: {}", outcome.error().display());
    outcome = Status{};
  }
  self->report_started(std::move(outcome), std::move(started));
  std::lock_guard lock(self->start_task_mutex_);
  self->start_then_running_ = false;
  self->start_task_ended_.notify_all();
}

void AppCore::report_started(Status outcome, std::function<void(Status)> started) {
  if (!started) return;
  if (auto backend = this->backend())
    backend->post([outcome = std::move(outcome), started = std::move(started)]() mutable { started(std::move(outcome)); });
}

void AppCore::finish_start(const StartTask& task, Status outcome, const std::function<void(Status)>& started) {
  AppHandle app(shared_from_this());
  Status finished = std::move(outcome);
  if (task.finish) {
    try {
      finished = task.finish(app, std::move(finished));
    } catch (const std::exception& e) {
      finished = fail(AppError::FrameworkError(std::string("the start failed with an exception: ") + e.what()));
    }
  }
  if (finished) {
    std::vector<Invocation> invocations;
    std::vector<std::weak_ptr<Window>> closes;
    {
      std::lock_guard lock(mutex_);
      starting_ = false;
      invocations.swap(held_invocations_);
      closes.swap(held_closes_);
    }
    // In the order they came, before anything that arrives from now on.
    for (auto& inv : invocations) dispatch(std::move(inv));
    for (auto& weak : closes)
      if (auto window = weak.lock()) (void)window->close();
    // What no call needs begins behind the calls' own work.
    if (task.then) {
      {
        std::lock_guard lock(start_task_mutex_);
        start_then_running_ = true;
      }
      auto self = shared_from_this();
      runtime::spawn([self, task, started] { return run_then(self, task, started); }, "start-then");
      return;
    }
  } else {
    {
      std::lock_guard lock(mutex_);
      held_invocations_.clear();  // the run ends; nobody answers them
      held_closes_.clear();
    }
    end_begins();  // before the backend ends its loop with the error
  }
  if (started) started(std::move(finished));
}

bool AppCore::wait_for_start_task(std::chrono::milliseconds bound) {
  std::unique_lock lock(start_task_mutex_);
  return start_task_ended_.wait_for(lock, bound, [this] { return !start_run_running_ && !start_then_running_; });
}

std::chrono::milliseconds AppCore::start_task_end_bound() const {
  std::lock_guard lock(mutex_);
  return start_task_.end_wait_bound;
}

bool AppCore::defer_close_request(const std::shared_ptr<Window>& window) {
  std::lock_guard lock(mutex_);
  if (!starting_) return false;
  held_closes_.push_back(window);
  return true;
}

}  // namespace vantrel::framework::detail
