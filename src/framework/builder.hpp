#pragma once
// Assembles the application: state objects, plug-ins, the setup hook, window-event hooks and the
// command handler, then runs it on a backend.

#include <chrono>
#include <functional>
#include <memory>

#include "error/app_error.hpp"
#include "framework/app_handle.hpp"
#include "framework/backend.hpp"
#include "framework/invocation.hpp"
#include "framework/plugin.hpp"
#include "framework/window.hpp"
#include "runtime/task.hpp"

namespace vantrel::framework {

// Runs once on the event-loop thread when the loop is ready and the configured windows exist.
// An error ends the run with that error.
using SetupHook = std::function<Status(const AppHandle& app)>;

// The part of the start that waits (the disk, child processes, other services). `run` begins as a
// task on the shared runtime once the setup hook has returned, and the event loop goes on serving
// the windows meanwhile (their pages load and paint). Every invocation a page makes before `run`
// has finished is held, and handed on in the order it came once it has; so is a window's close
// request. `finish` then runs on the event-loop thread with the task's outcome, for the steps that
// belong there; the held invocations and closes are handed on when it returns success. `then`, when
// set, begins on the runtime right after that: the start's work that no invocation needs waits
// there, behind the pages' first calls. The start has finished when `then` has ended (or, without
// it, when `finish` has returned). An error (from `finish`, from `run` when there is no `finish`,
// or from `then`) ends the run with that error; held invocations are then never answered.
struct StartTask {
  std::function<runtime::Task<Status>(AppHandle app)> run;
  std::function<Status(const AppHandle& app, Status outcome)> finish;
  std::function<runtime::Task<Status>(AppHandle app)> then;
  // The longest the end of a run waits for a start still running (a hang in it must not keep the
  // program from ending); past it, the run ends with an error that says so.
  std::chrono::milliseconds end_wait_bound{30000};
};

class Builder {
 public:
  Builder();

  // Registers a state object (first registration of a type wins).
  template <typename T>
  Builder& manage(std::shared_ptr<T> object) {
    handle_.manage(std::move(object));
    return *this;
  }
  // Registers a plug-in; a second plug-in with the same name is ignored.
  Builder& plugin(std::shared_ptr<Plugin> plugin);
  // Sets the setup hook (a later call replaces the earlier hook).
  Builder& setup(SetupHook hook);
  // Sets the start task (a later call replaces the earlier one).
  Builder& start_task(StartTask task);
  // Adds a window-event hook; hooks run in the order they were added.
  Builder& on_window_event(WindowEventHook hook);
  // Sets the command handler for every name that does not begin with "plugin:".
  Builder& invoke_handler(InvokeHandler handler);

  // The application's handle; valid before run (state registered now is there at run).
  const AppHandle& handle() const noexcept { return handle_; }

  // Runs the application on the backend, on the calling thread, until it exits. Returns the exit
  // code, or the error of a plug-in's setup, of the setup hook, of the start task or of the
  // backend. A start task still running when the loop ends is waited for (at most its
  // end_wait_bound, else the run fails with "the start did not end within ..."); then the
  // application counts as ended (AppHandle::ended()) and the native listeners and the state store
  // are emptied.
  Result<int> run(RunContext context, std::shared_ptr<Backend> backend);

 private:
  AppHandle handle_;
};

}  // namespace vantrel::framework
