#pragma once
// System-wide keyboard shortcuts on X11: each accelerator is grabbed on the root window with
// XGrabKey (also with Caps Lock and Num Lock on), detectable auto-repeat is switched on so that a
// held key gives one press and one release, and handlers hear both. The service runs its own X
// connection on a thread of its own; handlers run on that thread.
//
// Accelerators: modifiers and one key joined by "+", in any case: "Command", "Cmd", "Super",
// "Meta" (the Super key), "Control", "Ctrl", "CommandOrControl", "CmdOrCtrl" (Control here),
// "Shift", "Alt", "Option"; keys: letters, digits, F1-F24, Space, Enter, Tab, Escape, Backspace,
// Delete, Insert, Home, End, PageUp, PageDown, Up, Down, Left, Right, and X keysym names.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "error/app_error.hpp"
#include "framework/plugin.hpp"

namespace vantrel::plugins {

enum class ShortcutState { pressed, released };

struct ShortcutEvent {
  std::string shortcut;  // as registered
  ShortcutState state = ShortcutState::pressed;
};

using ShortcutHandler = std::function<void(const ShortcutEvent& event)>;

struct ParsedAccelerator {
  unsigned int modifiers = 0;  // X modifier masks
  unsigned long keysym = 0;
};
Result<ParsedAccelerator> parse_accelerator(std::string_view accelerator);

class GlobalShortcutService {
 public:
  // Opens its own connection to the display named by DISPLAY.
  static Result<std::shared_ptr<GlobalShortcutService>> start();
  ~GlobalShortcutService();

  // Grabs the accelerator. Fails for one that does not parse, is registered already, or that
  // another program holds. Each call waits at most 5 s for the service's thread, then fails with
  // "the shortcut service did not answer"; a grab so refused is never left in place (dropped
  // before it runs, or let go once it has), while a release always runs in its turn.
  Status register_shortcut(const std::string& accelerator, ShortcutHandler handler);
  Status unregister_shortcut(const std::string& accelerator);
  void unregister_all();
  bool is_registered(const std::string& accelerator) const;

 private:
  struct Impl;
  GlobalShortcutService();
  std::unique_ptr<Impl> impl_;
};

// plugin:global-shortcut|is_registered {shortcut}; unregister {shortcuts}; unregister_all {}.
// Registration is native (the application's shortcut bootstrap uses the service directly). The
// commands leave the calling (event-loop) thread at once: they run one after another, in the order
// they arrive, on the blocking pool, where the service's start (opening the display) and its
// round trips may wait.
class GlobalShortcutPlugin final : public framework::Plugin {
 public:
  GlobalShortcutPlugin();
  std::string_view name() const override { return "global-shortcut"; }
  bool invoke(std::string_view command, framework::Invocation&& invocation, const framework::PluginGrant&) override;
  // The service, started on first use; null when there is no X display. May wait for the X
  // server: never on the event loop.
  std::shared_ptr<GlobalShortcutService> service();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace vantrel::plugins
