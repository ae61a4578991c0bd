#pragma once
// The tray icon with its menu: shows or hides the main window, shows the current activity (from
// the event "vantrel:tray-state"), asks the page to start or stop a screen recording, starts or
// stops a dictation natively, and quits once the session cache's last changes are written and a
// recording dictation's FFmpeg has finished its file (up to kQuitWait); the terminal sessions are
// left to end with the program.

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

#include "error/app_error.hpp"
#include "framework/app_handle.hpp"

namespace vantrel::tray {

enum class TrayActivity { idle = 0, recording_screen = 1, recording_voice = 2, transcribing_voice = 3, starting_voice = 4 };

// The longest Quit waits for the session cache's write and a recording's file (the close-time
// shutdown's default bound).
inline constexpr std::chrono::milliseconds kQuitWait{5000};

// "State: Idle", "State: Recording Screen", ...
std::string_view status_text(TrayActivity activity);
// The 32 x 32 RGBA image of an activity.
const framework::Image& activity_image(TrayActivity activity);

// Trimmed, lower-cased: "video_recording", "voice_starting", "voice_recording", "voice_processing";
// anything else Idle.
TrayActivity parse_activity_state(std::string_view text);
// The state text of a "vantrel:tray-state" payload (its JSON text): {state}, a one-element
// array, a JSON string, or the text itself.
std::string state_text_of_payload(std::string_view payload_json);

// What the dictation items run, on the event loop; they queue the work and return at once (the
// results are dropped). Empty: the dictation queue's start and finalize.
struct DictationActions {
  std::function<void(const framework::AppHandle& app)> start;
  std::function<void(const framework::AppHandle& app)> finalize;
};

class TrayController {
 public:
  static Result<std::shared_ptr<TrayController>> init(const framework::AppHandle& app, DictationActions dictation = {});
  static void update_activity_impl(const framework::AppHandle& app, TrayActivity activity);

  // The menu-event handler (on the event loop).
  static void handle_menu_event(const framework::AppHandle& app, std::string_view item_id, const DictationActions& dictation);

 private:
  framework::ListenerId listener_ = 0;
};

}  // namespace vantrel::tray
