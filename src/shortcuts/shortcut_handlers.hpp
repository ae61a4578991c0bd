#pragma once
// The reactions to shortcut presses: the voice toggle (a global shortcut starts a dictation, the
// next press finishes it; presses within 250 ms of the last accepted one are dropped), push-to-
// talk (a modifier-only shortcut starts a dictation while held and finishes it on release) and
// the video shortcut (asks the page to toggle its screen recording: once per press, not within
// 350 ms of the last accepted press).
//
// The handlers take the shortcut state lock only for their read-modify-write steps. Starts and
// finalizes go onto the dictation's one serial queue, so a finalize issued after a start always
// finds the recording that start made; a handler never waits for them.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "dictation/dictation.hpp"
#include "framework/app_handle.hpp"
#include "shortcuts/shortcut_service.hpp"

namespace vantrel::shortcuts {

inline constexpr std::int64_t kVoiceDebounceMs = 250;
inline constexpr std::int64_t kVideoDebounceMs = 350;
inline constexpr std::string_view kShortcutActionEvent = "native_shortcut_action_event";

// The outcome of registering one shortcut: {registered, error}.
struct NativeShortcutRegistrationState {
  bool registered = false;
  std::optional<std::string> error;
  friend bool operator==(const NativeShortcutRegistrationState&,
                         const NativeShortcutRegistrationState&) = default;
  static NativeShortcutRegistrationState ok() { return {true, std::nullopt}; }
  static NativeShortcutRegistrationState refused(std::string text) { return {false, std::move(text)}; }
};

// What the handlers do to the dictation. The program's issues starts and finalizes on the
// dictation queue; tests register one that records them.
class DictationControl {
 public:
  virtual ~DictationControl() = default;
  virtual dictation::DictationRuntime state() = 0;
  virtual void start() = 0;
  virtual void finalize() = 0;
};
std::shared_ptr<DictationControl> dictation_control_of(const framework::AppHandle& app);

// The clock of the debounce (steady milliseconds: a wall-clock step neither drops nor lets through
// a press); registered by tests, else dictation::steady_ms.
struct ShortcutClock {
  std::function<std::int64_t()> now_ms;
};

// The three dictation tasks of the handlers.
void handle_voice_shortcut_toggle(const framework::AppHandle& app);  // Idle: start; otherwise (Starting too) finalize
void handle_voice_shortcut_start(const framework::AppHandle& app);   // Idle: start; otherwise nothing
void handle_voice_shortcut_stop(const framework::AppHandle& app);    // finalize

// The handlers, for each event of their shortcut.
void on_voice_toggle_event(const framework::AppHandle& app, KeyState state);
void on_video_event(const framework::AppHandle& app, KeyState state);
void on_modifier_shortcut_event(const framework::AppHandle& app, std::string_view payload_json);

// Unregister the id from the global-shortcut service (outcome ignored), then register it with the
// voice toggle / video handler.
NativeShortcutRegistrationState register_toggle_voice_shortcut(const framework::AppHandle& app,
                                                               const std::string& id);
NativeShortcutRegistrationState register_video_shortcut(const framework::AppHandle& app,
                                                        const std::string& id);

// Installs the push-to-talk listener of "native_modifier_shortcut_event" once per process. The
// listener is installed with the state lock free.
void ensure_modifier_listener(const framework::AppHandle& app);

namespace detail {
// The install step of ensure_modifier_listener with the framework's listen given (tests).
void ensure_modifier_listener_with(const std::function<framework::ListenerId()>& install);
}  // namespace detail

}  // namespace vantrel::shortcuts
