#pragma once
// The shared core behind every AppHandle. Internal to the framework and its backends.

#include <atomic>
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
  void add_window_hook(WindowEventHook hook);
  void set_invoke_handler(InvokeHandler handler);

  // ---- run ----
  void attach(std::shared_ptr<Backend> backend, PluginAccessCheck access_check);
  void detach();
  std::shared_ptr<Backend> backend() const;
  const std::string& invoke_key() const noexcept { return invoke_key_; }
  Status ready();
  void deliver_invocation(Invocation&& invocation);
  void run_window_hooks(const std::shared_ptr<Window>& window, WindowEvent& event);

  // ---- events ----
  void emit(Event event, std::optional<std::string> window_label);
  ListenerId listen(std::string event, EventHandler handler);
  void unlisten(ListenerId id);
  void clear_listeners();

 private:
  bool source_is_trusted(const Invocation& invocation, const Backend& backend, std::string& reason) const;
  void route_plugin(Invocation&& invocation);

  mutable std::mutex mutex_;  // guards everything below except the invoke key
  std::vector<std::shared_ptr<Plugin>> plugins_;
  SetupHook setup_hook_;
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
};

}  // namespace vantrel::framework::detail
