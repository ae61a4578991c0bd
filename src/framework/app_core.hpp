#pragma once
// The shared core behind every AppHandle (the start: start_task.cpp). Internal to the framework and
// its backends.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "framework/backend.hpp"
#include "framework/builder.hpp"
#include "framework/plugin.hpp"
#include "framework/state_store.hpp"

namespace vantrel::framework::detail {

class EventQueue;  // serial delivery to native listeners

class AppCore : public std::enable_shared_from_this<AppCore> {
 public:
  AppCore();
  ~AppCore();

  StateStore store;

  // ---- configuration, fixed before run ----
  void add_plugin(std::shared_ptr<Plugin> plugin);
  std::shared_ptr<Plugin> find_plugin(std::string_view name) const;
  std::vector<std::shared_ptr<Plugin>> plugins() const;
  void set_setup_hook(SetupHook hook);
  void set_start_task(StartTask task);
  void add_window_hook(WindowEventHook hook);
  void set_invoke_handler(InvokeHandler handler);

  // ---- run ----
  void attach(std::shared_ptr<Backend> backend, PluginAccessCheck access_check);
  void detach();
  std::shared_ptr<Backend> backend() const;
  const std::string& invoke_key() const noexcept { return invoke_key_; }
  Status ready(std::function<void(Status)> started);
  void deliver_invocation(Invocation&& invocation);
  // True (and the request kept for later) while the start has not finished.
  bool defer_close_request(const std::shared_ptr<Window>& window);
  void run_window_hooks(const std::shared_ptr<Window>& window, WindowEvent& event);
  // Waits until a start task that has begun has ended, its `then` included (the end of a run), at
  // most `bound`; false when it is still running then.
  bool wait_for_start_task(std::chrono::milliseconds bound);
  std::chrono::milliseconds start_task_end_bound() const;
  // The run's end begins: the registered app_state::ProgramEnding (if any) is told, on the caller's
  // thread, before the loop stops taking work. Every end of a run passes through here: an exit or
  // a restart asked through end_loop, a start that failed, and (for an end nobody asked for) the
  // backend's run returning. The first call tells; later ones do nothing.
  void end_begins() noexcept;
  // Ends the loop with `code`, or for a new start, the end told first.
  void end_loop(int code);
  void restart_loop();
  // The run has ended: its state goes next. An error answered from then on is answered as the
  // application shutting down (the state a command looks for may be gone by then).
  void mark_ended() noexcept { ended_.store(true); }
  bool ended() const noexcept { return ended_.load(); }

  // ---- events ----
  void emit(Event event, std::optional<std::string> window_label);
  ListenerId listen(std::string event, EventHandler handler);
  void unlisten(ListenerId id);
  void clear_listeners();

 private:
  bool source_is_trusted(const Invocation& invocation, const Backend& backend, std::string& reason) const;
  void dispatch(Invocation&& invocation);
  void route_plugin(Invocation&& invocation);
  static runtime::Task<void> run_start(std::shared_ptr<AppCore> self, StartTask task,
                                       std::function<void(Status)> started);
  // On the event-loop thread: the start task's outcome through `finish`, then the held work, then
  // `then` begun.
  void finish_start(const StartTask& task, Status outcome, const std::function<void(Status)>& started);
  static runtime::Task<void> run_then(std::shared_ptr<AppCore> self, StartTask task,
                                      std::function<void(Status)> started);
  // The end of the start: `started` on the loop with the outcome.
  void report_started(Status outcome, std::function<void(Status)> started);

  mutable std::mutex mutex_;  // guards everything below except the invoke key
  std::vector<std::shared_ptr<Plugin>> plugins_;
  SetupHook setup_hook_;
  StartTask start_task_;
  // The start: while it has not finished, invocations and close requests wait here, in order.
  bool starting_ = false;
  std::vector<Invocation> held_invocations_;
  std::vector<std::weak_ptr<Window>> held_closes_;
  std::vector<WindowEventHook> window_hooks_;
  InvokeHandler invoke_handler_;
  std::shared_ptr<Backend> backend_;
  PluginAccessCheck access_check_;

  std::string invoke_key_;

  struct Listener {
    ListenerId id;
    std::string event;
    EventHandler handler;
  };
  mutable std::mutex listeners_mutex_;
  std::vector<std::shared_ptr<const Listener>> listeners_;
  std::atomic<ListenerId> next_listener_{1};
  std::unique_ptr<EventQueue> queue_;

  std::atomic<bool> ended_{false};

  // Guards the two flags below. `run` is running from ready() to its end; `then` from the moment
  // `finish` begins it (on the loop, so never after the loop has ended) to its end.
  std::mutex start_task_mutex_;
  std::condition_variable start_task_ended_;
  bool start_run_running_ = false;
  bool start_then_running_ = false;
};

}  // namespace vantrel::framework::detail
