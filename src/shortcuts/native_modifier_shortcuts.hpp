#pragma once
// Modifier-only shortcuts ("Option", "Command+Shift"): a registry of the shortcuts and the exact
// modifier set each needs, fed by a modifier source (modifier_source.hpp) on its own thread. Each
// time a registered shortcut starts or stops matching the held modifiers, the application event
// "native_modifier_shortcut_event" {shortcut, state: "Pressed" | "Released"} goes to all
// listeners.
//
// The registry sits behind one blocking mutex held only for map updates and one evaluation,
// never while an event is emitted, the source is started or the settings pane is opened. An
// exception leaving a locked section marks the registry broken for the life of the process.
//
// The listener runs from the first registration that passes the trust check on; its running flag
// is set only once the source's thread runs and is cleared when a start fails or the thread ends,
// so a later registration starts it again.
//
// A start (opening a display, say) runs on a thread of its own and is waited for at most
// kListenerStartBound (the runtime's scaled clock): past it the registration fails with
// kListenerStartLate and so does every later one until that start has ended (a listener it
// started after all is stopped again), so a display that never answers holds no caller for good.

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "framework/app_handle.hpp"
#include "shortcuts/modifier_source.hpp"
#include "shortcuts/shortcut_ids.hpp"

namespace vantrel::shortcuts {

inline constexpr std::string_view kModifierShortcutEvent = "native_modifier_shortcut_event";
inline constexpr std::string_view kShortcutEmpty = "Shortcut cannot be empty.";
inline constexpr std::string_view kModifiersOnly =
    "Native modifier shortcut supports modifiers only (Cmd/Ctrl/Alt/Shift).";
inline constexpr std::string_view kAccessibilityRequired =
    "Accessibility permission is required for modifier-only shortcut listening. Enable Vantrel in System "
    "Settings > "
    "Privacy & Security > Accessibility and try again.";
inline constexpr std::string_view kRegistryPoisoned = "Native shortcut registry lock poisoned.";
inline constexpr std::string_view kListenerStartLate =
    "Native modifier shortcut listener failed to start (the display did not answer in time).";
inline constexpr std::chrono::seconds kListenerStartBound{5};
inline constexpr std::string_view kAccessibilityPane =
    "x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility";

// The compact payload {"shortcut":…,"state":…}.
std::string modifier_event_json(std::string_view shortcut, std::string_view state);

class NativeModifierShortcuts {
 public:
  using Change = std::pair<std::string, std::string>;  // normalized id, "Pressed" / "Released"

  NativeModifierShortcuts() = default;
  ~NativeModifierShortcuts();
  NativeModifierShortcuts(const NativeModifierShortcuts&) = delete;
  NativeModifierShortcuts& operator=(const NativeModifierShortcuts&) = delete;

  // Registers a modifier-only id (replacing an earlier set of the same id, as not matching). The
  // trust check comes first (with `request_permission`, a refusal opens the accessibility pane),
  // then the listener's start; either failure leaves nothing registered.
  std::expected<void, std::string> register_shortcut(const framework::AppHandle& app,
                                                     std::string_view shortcut, bool request_permission);
  // Removes the id; an id never registered is a success.
  std::expected<void, std::string> unregister_shortcut(std::string_view shortcut);
  std::expected<bool, std::string> is_registered(std::string_view shortcut);

  // Starts the listener unless it runs. The first start keeps `app` as the handle events go
  // through.
  std::expected<void, std::string> start_listener_if_needed(const framework::AppHandle& app);
  bool listener_running();

  // What the source delivers: the held modifiers (evaluates and emits the changes), and the end
  // of its thread (running flag off, held modifiers and matches cleared, shortcuts kept).
  void on_flags(std::uint64_t flags);
  void on_listener_end();

  // Tests: ends the listener and empties everything, the handle and the mark included.
  void reset_for_tests();

 private:
  struct Registry {
    std::map<std::string, ModifierSet> shortcuts;
    std::map<std::string, bool> active;  // a missing id counts as not matching
    ModifierSet current;
    bool listener_running = false;
  };
  template <typename F>
  bool with_registry(F&& fn);
  std::expected<void, std::string> start_within_bound(std::unique_ptr<ModifierSource>& source);
  static std::vector<Change> evaluate_and_collect_changes(Registry& registry);

  std::mutex mutex_;  // guards everything below but the source
  bool poisoned_ = false;
  Registry registry_;
  framework::AppHandle app_;
  bool app_set_ = false;
  bool starting_ = false;
  bool ended_while_starting_ = false;
  bool late_start_ = false;  // a start past its bound has not ended yet

  std::mutex start_mutex_;  // one start at a time; never taken by the source's thread
  std::unique_ptr<ModifierSource> source_;
};

// The process's registry.
NativeModifierShortcuts& native_modifier_shortcuts();

}  // namespace vantrel::shortcuts
