#pragma once
// AppHandle: the application as commands, tasks and hooks see it. Copyable and cheap, usable from
// any thread, and no operation waits for the event-loop thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "error/app_error.hpp"
#include "framework/state_store.hpp"
#include "framework/tray.hpp"
#include "framework/window.hpp"

namespace vantrel::framework {

namespace detail {
class AppCore;
}

// One emitted event. `payload` is the JSON text of the payload; `source_window` names the window
// whose page emitted it (empty for events the native side emits).
struct Event {
  std::string name;
  std::string payload;
  std::string source_window;
};

using ListenerId = std::uint64_t;
using EventHandler = std::function<void(const Event& event)>;

class AppHandle {
 public:
  AppHandle() = default;  // an empty handle: state lookups find nothing, emits reach no one
  explicit AppHandle(std::shared_ptr<detail::AppCore> core) : core_(std::move(core)) {}

  explicit operator bool() const noexcept { return core_ != nullptr; }

  // ---- typed state store ----
  template <typename T>
  bool manage(std::shared_ptr<T> object) const {
    return store() && store()->manage(std::move(object));
  }
  template <typename T>
  bool replace(std::shared_ptr<T> object) const {
    return store() && store()->replace(std::move(object));
  }
  // The registered object of type T, or null.
  template <typename T>
  std::shared_ptr<T> try_state() const {
    return store() ? store()->template get<T>() : nullptr;
  }
  StateStore* store() const noexcept;

  // ---- events ----
  // To every window and to the native listeners. Delivery is queued; the emitter never waits.
  // Fails only when the payload cannot be written as JSON.
  Status emit(std::string_view event, const nlohmann::json& payload) const;
  // To the window with that label only (native listeners do not hear it).
  Status emit_to(std::string_view window_label, std::string_view event, const nlohmann::json& payload) const;
  // The same with a payload that is already JSON text.
  void emit_text(std::string_view event, std::string payload_json) const;
  void emit_text_to(std::string_view window_label, std::string_view event, std::string payload_json) const;
  // A native listener; it hears events that the native side emits to all and events that pages
  // emit to all. Handlers run one at a time, in emit order, on a runtime thread.
  ListenerId listen(std::string event, EventHandler handler) const;
  void unlisten(ListenerId id) const;

  // ---- windows ----
  std::shared_ptr<Window> get_window(std::string_view label) const;
  std::vector<std::shared_ptr<Window>> windows() const;
  Result<std::shared_ptr<Window>> create_window(WindowSpec wanted) const;

  // ---- tray ----
  Result<std::shared_ptr<TrayIcon>> create_tray(TrayIconSpec wanted) const;
  std::shared_ptr<TrayIcon> tray_by_id(std::string_view id) const;

  void set_activation_policy(ActivationPolicy policy) const;

  // ---- the event loop and the application's end ----
  // Queues fn on the event-loop thread; never waits. Dropped when the application has no loop.
  void run_on_event_loop(std::function<void()> fn) const;
  bool on_event_loop_thread() const;
  // Ends the event loop; the application's run returns `code`.
  void exit(int code) const;
  // Ends the event loop and starts the program again.
  void restart() const;

  const std::shared_ptr<detail::AppCore>& core() const noexcept { return core_; }

 private:
  std::shared_ptr<detail::AppCore> core_;
};

}  // namespace vantrel::framework
