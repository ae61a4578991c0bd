#pragma once
// Assembles the application: state objects, plug-ins, the setup hook, window-event hooks and the
// command handler, then runs it on a backend.

#include <functional>
#include <memory>

#include "error/app_error.hpp"
#include "framework/app_handle.hpp"
#include "framework/backend.hpp"
#include "framework/invocation.hpp"
#include "framework/plugin.hpp"
#include "framework/start_task.hpp"
#include "framework/window.hpp"

namespace vantrel::framework {

// Runs once on the event-loop thread when the loop is ready and the configured windows exist.
// An error ends the run with that error.
using SetupHook = std::function<Status(const AppHandle& app)>;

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
  // backend. However the loop ends (an exit or restart asked through the handle, the last window
  // gone, a failed start, the backend's own end), the registered app_state::ProgramEnding is told
  // first: when the end is asked for, else as the loop returns. A start task still running when the loop ends is waited for (at most its
  // end_wait_bound, else the run fails with "the start did not end within ..."); then the
  // application counts as ended (AppHandle::ended()) and the native listeners and the state store
  // are emptied.
  Result<int> run(RunContext context, std::shared_ptr<Backend> backend);

 private:
  AppHandle handle_;
};

}  // namespace vantrel::framework
