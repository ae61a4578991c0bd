#pragma once
// What a platform backend (GTK/WebKitGTK, headless) implements, and the host through which it
// hands page activity to the framework. The application code never sees a backend; it talks to
// AppHandle.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/app_error.hpp"
#include "framework/app_handle.hpp"
#include "framework/invocation.hpp"
#include "framework/plugin.hpp"
#include "framework/tray.hpp"
#include "framework/window.hpp"

namespace vantrel::framework {

// One embedded file served to the web views.
struct Asset {
  std::string mime_type;
  std::vector<std::uint8_t> bytes;
};

// What the application hands to run: the windows to create at start (in order), the plug-in access
// check, the embedded pages and their security policy.
struct RunContext {
  std::string identifier;
  std::vector<WindowSpec> windows;
  PluginAccessCheck access_check;
  std::function<std::optional<Asset>(std::string_view path)> assets;
  std::string content_security_policy;
};

class BackendHost;

// Every method but run() may be called from any thread and must not wait for the loop thread:
// changes are queued to the loop, queries answer from the state last seen there, and
// create_window / create_tray hand back their object at once and build the native one on the loop.
class Backend {
 public:
  virtual ~Backend() = default;

  // Runs the event loop on the calling thread (that thread is the event-loop thread from then
  // on): creates the context's windows, calls host.ready() once on the loop thread (an error
  // ends the run with it), then serves until exit() and returns the exit code. The start goes on
  // while the loop serves: an error that host.ready() hands to its `started` callback ends the
  // run with that error.
  virtual Result<int> run(const RunContext& context, BackendHost& host) = 0;

  // The origin of the application's own pages ("vantrel://localhost").
  virtual std::string app_origin() const = 0;

  // Queues fn on the loop thread; never waits. Dropped after the loop has ended.
  virtual void post(std::function<void()> fn) = 0;
  virtual bool on_loop_thread() const = 0;

  // Queues an event for the pages: of every window, or of the window with that label. Never waits.
  virtual void deliver_event(const Event& event, std::optional<std::string_view> window_label) = 0;

  virtual std::shared_ptr<Window> window(std::string_view label) const = 0;
  virtual std::vector<std::shared_ptr<Window>> windows() const = 0;
  virtual Result<std::shared_ptr<Window>> create_window(WindowSpec wanted) = 0;

  virtual Result<std::shared_ptr<TrayIcon>> create_tray(TrayIconSpec wanted) = 0;
  virtual std::shared_ptr<TrayIcon> tray(std::string_view id) const = 0;

  virtual void set_activation_policy(ActivationPolicy policy) { (void)policy; }

  // Ends the loop; run() returns `code`. restart() ends it and marks the program for a new start.
  // The framework asks through these after it has told the program's end (AppCore::end_loop).
  virtual void exit(int code) = 0;
  virtual void restart() = 0;
};

// The framework as a backend sees it. Every method is called on the event-loop thread.
class BackendHost {
 public:
  explicit BackendHost(std::shared_ptr<detail::AppCore> core) : core_(std::move(core)) {}

  AppHandle handle() const { return AppHandle(core_); }

  // The invoke key of this start; the backend gives it to every page it loads and sends it back
  // with each invocation. Never logged.
  const std::string& invoke_key() const;

  // Runs the plug-ins' setup and the setup hook, then begins the start task (builder.hpp). Called
  // once, after the configured windows exist; an error of the setup is returned. `started` is
  // called once on the event-loop thread when the start has finished: before ready() returns
  // when there is no start task, else later from the loop (with the start's error, if any).
  Status ready(std::function<void(Status started)> started = {});

  // Hands an invocation from a page to the framework. The backend fills in command, body,
  // headers, window and web view labels, the source and the reply; the framework sets `app`.
  // An invocation that does not carry this start's key, or does not come from the application's
  // origin in the top-level frame of one of its windows, is dropped without an answer and leaves
  // one line on standard error.
  void deliver_invocation(Invocation&& invocation);

  // A window asks to close. Runs the window-event hooks; returns true when none prevented it
  // (the backend then destroys the window and reports window_destroyed). While the start has not
  // finished the request waits (false is returned) and is made again once it has.
  bool close_requested(const std::shared_ptr<Window>& window);
  // A window is gone; `remaining` is the number of windows left. With none left the application
  // exits with code 0 (its end told first, as every end through AppHandle::exit).
  void window_destroyed(const std::shared_ptr<Window>& window, std::size_t remaining);
  // Any other window event (focus, size, position) for the hooks.
  void window_event(const std::shared_ptr<Window>& window, WindowEventKind kind);

 private:
  std::shared_ptr<detail::AppCore> core_;
};

}  // namespace vantrel::framework
