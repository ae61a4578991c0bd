#pragma once
// The process-wide record of the shortcut code (registered shortcuts, their listeners, debounce
// times and held latches) and the screen-recording flag that the dictation start reads. The flag
// follows the event "vantrel:tray-state": "video_recording" sets it, every other state clears it.
//
// The record sits behind one blocking mutex held only for a few reads and writes. An exception
// that leaves a locked section marks the record broken for the life of the process; later
// accesses then report that instead of reading a half-written record.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "framework/app_handle.hpp"

namespace vantrel::dictation {

struct ShortcutRuntimeState {
  std::optional<std::string> registered_video_shortcut;
  std::optional<std::string> registered_voice_shortcut;
  // The voice shortcut asked for while nothing delivers transcripts: registered once the page's
  // dictation provider listens (with the permission request it was asked with).
  std::optional<std::string> pending_voice_shortcut;
  bool pending_voice_request_permission = false;
  std::optional<framework::ListenerId> modifier_listener_id;
  std::optional<framework::ListenerId> activity_listener_id;
  std::int64_t last_video_toggle_ms = 0;
  std::int64_t last_voice_toggle_ms = 0;
  bool voice_uses_native_modifier = false;
  bool voice_modifier_held = false;
  bool video_shortcut_held = false;
  bool screen_recording_active = false;
};

inline constexpr std::string_view kShortcutStatePoisoned = "Native shortcut runtime lock poisoned.";

// Runs fn on the record under its lock. False when the record is marked broken (fn not run). An
// exception from fn marks it and is rethrown.
bool with_shortcut_state(const std::function<void(ShortcutRuntimeState&)>& fn);
// Whether the record is marked broken.
bool shortcut_state_poisoned();

// The flag, or none when the record is marked broken.
std::optional<bool> screen_recording_active();

// Wall-clock milliseconds since the Unix epoch; 0 before it, saturating at the largest int64.
// For the moments the user reads (a dictation's `startedAt`), never for a length between two
// moments: the wall clock steps when it is set.
std::int64_t now_ms();

// Milliseconds of the steady clock (it never steps): lengths and bounds between two moments (a
// dictation's length, the shortcuts' debounce). Only differences mean anything.
std::int64_t steady_ms();
// Tests: the steady clock fixed at `ms`; none returns to the real one.
void set_steady_ms_override(std::optional<std::int64_t> ms);

// The state text of a "vantrel:tray-state" payload (its JSON text): the object's `state` when it
// is present and not null, else the payload read as a JSON string, else the payload itself.
std::string tray_state_text(std::string_view payload_json);
// Whether a state text names a screen recording: "video_recording" after trimming, ASCII case
// folded.
bool is_video_recording_state(std::string_view state_text);
// The activity handler: sets the flag from one payload.
void handle_activity_payload(std::string_view payload_json);
// Installs the activity listener once per process (later calls do nothing).
void ensure_activity_listener(const framework::AppHandle& app);

// Tests only: the record back to its initial values, the mark cleared.
void reset_shortcut_state_for_tests();

}  // namespace vantrel::dictation
