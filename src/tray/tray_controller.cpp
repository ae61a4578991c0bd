/*
 * Connects one tray icon to the rest of the program in both directions. Activity events arrive as
 * payload text, which is reduced to a state word, then to a TrayActivity, and then drawn as an
 * icon and a status label. Menu clicks arrive as item ids and become page events, window calls,
 * dictation calls or the quit task. The handlers look up the tray or window afresh through the
 * AppHandle they are given, so a missing one turns the call into a no-op. Unrecognised state text
 * ends as Idle.
 */
#include "tray/tray_controller.hpp"

#include <algorithm>
#include <array>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <nlohmann/json.hpp>

#include "app_state/program_ending.hpp"
#include "dictation/dictation.hpp"
#include "services/session_cache.hpp"
#include "runtime/runtime.hpp"
#include "runtime/timeout.hpp"

namespace vantrel::tray {
namespace {

using nlohmann::json;

constexpr std::string_view kTrayId = "main";
// init creates the menu entry under this id and update_activity_impl relabels it, so both must use
// the same one.
constexpr std::string_view kStatusItem = "tray-activity-status";

// A rounded square outline with an inner mark in the activity's colour. The panels of this
// desktop draw the icon as it is (they ignore the template flag, which would recolour it), so
// the outline is dark with a light rim on both sides: the rim carries it on dark panels, the
// dark line on light ones.
framework::Image make_image(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  framework::Image img;
  img.width = 32;
  img.height = 32;
  img.rgba.assign(32 * 32 * 4, 0);
  auto inside_rounded = [](int x, int y, int lo, int hi, int radius) {
    if (x < lo || x > hi || y < lo || y > hi) return false;
    // Clamping picks the nearest corner centre, or the pixel's own coordinate along a straight
    // edge. With lo 2, hi 29 and radius 7, pixel (2, 2) gets centre (9, 9) and 49 + 49 = 98 > 49,
    // so it is outside; (2, 15) gets (9, 15) and 49, just inside.
    int cx = std::clamp(x, lo + radius, hi - radius), cy = std::clamp(y, lo + radius, hi - radius);
    return (x - cx) * (x - cx) + (y - cy) * (y - cy) <= radius * radius;
  };
  for (int y = 0; y < 32; ++y) {
    for (int x = 0; x < 32; ++x) {
      std::uint8_t* p = &img.rgba[(static_cast<std::size_t>(y) * 32 + x) * 4];
      bool outer = inside_rounded(x, y, 2, 29, 7) && !inside_rounded(x, y, 5, 26, 5);
      bool rim = inside_rounded(x, y, 1, 30, 8) && !inside_rounded(x, y, 6, 25, 4);
      bool mark = (x - 15.5) * (x - 15.5) + (y - 15.5) * (y - 15.5) <= 36;
      // The rim shape also covers the outline, so the outline must be tested first. Along row 16
      // from the left this gives light at x = 1, dark at 2 to 4, light at 5 and the mark at 10 to
      // 21; pixels in between stay transparent.
      if (outer) {
        p[0] = p[1] = p[2] = 40;
        p[3] = 255;
      } else if (rim) {
        p[0] = p[1] = p[2] = 235;
        p[3] = 255;
      } else if (mark) {
        p[0] = r;
        p[1] = g;
        p[2] = b;
        p[3] = 255;
      }
    }
  }
  return img;
}

runtime::Task<void> last_session_write(framework::AppHandle app) {
  auto flush = services::flush_session_cache_on_shutdown(std::move(app));
  co_await std::move(flush);
}

runtime::Task<void> finished_recording(framework::AppHandle app) {
  auto stop = dictation::stop_recording_for_exit(std::move(app));
  co_await std::move(stop);
}

runtime::Task<void> last_work(framework::AppHandle app) {
  using namespace boost::asio::experimental::awaitable_operators;
  // Both tasks run side by side and so share one time limit instead of adding up their waits.
  co_await (last_session_write(app) && finished_recording(app));
}

// The result of the wait is dropped, so the exit follows whether the work finished or kQuitWait
// ran out. The handle is taken by value because the coroutine outlives the menu event that started
// it.
runtime::Task<void> quit(framework::AppHandle app) {
  (void)co_await runtime::with_timeout(kQuitWait, last_work(app));
  app.exit(0);
}

}  // namespace

std::string_view status_text(TrayActivity activity) {
  switch (activity) {
    case TrayActivity::recording_screen: return "State: Recording Screen";
    case TrayActivity::recording_voice: return "State: Recording Voice";
    case TrayActivity::transcribing_voice: return "State: Transcribing Voice";
    case TrayActivity::starting_voice: return "State: Starting Voice";
    // Idle shares the final return with values outside the enum, so the result is never empty.
    case TrayActivity::idle: break;
  }
  return "State: Idle";
}

const framework::Image& activity_image(TrayActivity activity) {
  // Indexed by the enumerator's value: grey for idle (0), red for recording_screen (1), and so on.
  // A new activity needs its image at the matching position, as the index is not checked. The
  // images are built on the first call and live until the program ends, so the returned reference
  // stays valid.
  static const std::array<framework::Image, 5> images = {make_image(140, 140, 140), make_image(220, 38, 38),
                                                         make_image(37, 99, 235), make_image(234, 128, 20),
                                                         make_image(125, 160, 240)};
  return images[static_cast<std::size_t>(activity)];
}

TrayActivity parse_activity_state(std::string_view text) {
  // The character functions are defined only for unsigned char values and EOF, hence the
  // conversions here and in the lower-casing. " Voice_Recording " comes out as recording_voice.
  auto is_space = [](unsigned char c) { return std::isspace(c) != 0; };
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  std::string lower(text);
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "video_recording") return TrayActivity::recording_screen;
  if (lower == "voice_starting") return TrayActivity::starting_voice;
  if (lower == "voice_recording") return TrayActivity::recording_voice;
  if (lower == "voice_processing") return TrayActivity::transcribing_voice;
  return TrayActivity::idle;
}

std::string state_text_of_payload(std::string_view payload_json) {
  // A member given twice makes the object unreadable: the parser keeps duplicates visible through
  // a callback that counts "state" keys at the top level.
  int state_keys = 0;
  json::parser_callback_t count = [&](int depth, json::parse_event_t event, json& parsed) {
    // Depth 1 limits the count to keys of the outermost object, so a nested "state" does not count
    // as a duplicate. Returning true keeps every parsed element.
    if (event == json::parse_event_t::key && depth == 1 && parsed == "state") ++state_keys;
    return true;
  };
  // With exceptions turned off, malformed text gives a discarded value, and the payload is then
  // returned as plain text.
  json value = json::parse(payload_json, count, false);
  if (!value.is_discarded() && state_keys <= 1) {
    const json* state = nullptr;
    if (value.is_object() && value.contains("state")) state = &value["state"];
    // ["voice_starting"] gives voice_starting; an array of two elements, or a "state" that is not
    // a string, falls through to the raw payload, which parse_activity_state reads as Idle.
    if (value.is_array() && value.size() == 1) state = &value[0];
    if (state && state->is_string()) return state->get<std::string>();
  }
  if (!value.is_discarded() && value.is_string()) return value.get<std::string>();
  return std::string(payload_json);
}

void TrayController::update_activity_impl(const framework::AppHandle& app, TrayActivity activity) {
  auto icon = app.tray_by_id(kTrayId);
  if (!icon) return;
  (void)icon->set_icon(activity_image(activity));
  (void)icon->set_item_label(kStatusItem, std::string(status_text(activity)));
}

void TrayController::handle_menu_event(const framework::AppHandle& app, std::string_view id,
                                       const DictationActions& dictation) {
  if (id == "tray-quit") {
    // Marked before the quit task is spawned, so the ending has begun when that task starts its
    // last work.
    if (auto ending = app.try_state<app_state::ProgramEnding>()) ending->begin();
    // The session cache's last changes are written and a recording's file is finished before
    // the program ends (else the registry of recording children kills FFmpeg mid-file).
    runtime::spawn([app] { return quit(app); }, "tray-quit");
  } else if (id == "tray-show-hide") {
    auto window = app.get_window("main");
    if (!window) return;
    auto visible = window->is_visible();
    // If the visibility cannot be read, neither hiding nor showing is attempted.
    if (!visible) return;
    if (*visible) {
      (void)window->hide();
    } else {
      (void)window->show();
      (void)window->set_focus();
    }
  } else if (id == "tray-start-recording") {
    (void)app.emit("tray-start-recording", nullptr);
  } else if (id == "tray-stop-recording") {
    (void)app.emit("stop-recording-request", nullptr);
  } else if (id == "tray-start-dictation") {
    // Queued at once, in the order chosen; the work runs on the shared runtime.
    if (dictation.start) dictation.start(app);
  } else if (id == "tray-stop-dictation") {
    if (dictation.finalize) dictation.finalize(app);
  }
}

Result<std::shared_ptr<TrayController>> TrayController::init(const framework::AppHandle& app, DictationActions dictation) {
  using framework::MenuEntry;
  framework::TrayIconSpec wanted;
  wanted.id = std::string(kTrayId);
  wanted.icon = activity_image(TrayActivity::idle);
  wanted.icon_as_template = true;
  wanted.menu = {MenuEntry::item("tray-show-hide", "Show Window"),
               MenuEntry::separator(),
               MenuEntry::item(std::string(kStatusItem), "State: Idle", false),
               MenuEntry::separator(),
               MenuEntry::item("tray-start-recording", "Start Recording"),
               MenuEntry::item("tray-stop-recording", "Stop Recording"),
               MenuEntry::item("tray-start-dictation", "Start Dictation"),
               MenuEntry::item("tray-stop-dictation", "Stop Dictation"),
               MenuEntry::separator(),
               MenuEntry::item("tray-quit", "Quit")};
  wanted.menu_on_left_click = true;
  // Empty actions are filled in before the menu callback copies them, since later changes to this
  // local would not reach that copy.
  if (!dictation.start) dictation.start = [](const framework::AppHandle& a) { dictation::submit_start(a); };
  if (!dictation.finalize) dictation.finalize = [](const framework::AppHandle& a) { dictation::submit_finalize(a); };
  wanted.on_menu_event = [dictation](const framework::AppHandle& a, std::string_view id) {
    handle_menu_event(a, id, dictation);
  };
  auto icon = app.create_tray(std::move(wanted));
  // Returning here leaves no listener behind, because the event is subscribed to only once the
  // tray exists.
  if (!icon) return fail(icon.error());
  update_activity_impl(app, TrayActivity::idle);
  auto controller = std::make_shared<TrayController>();
  // The callback holds its own copy of the handle and calls only static or free functions, so it
  // does not rely on the controller being alive.
  controller->listener_ = app.listen("vantrel:tray-state", [app](const framework::Event& event) {
    update_activity_impl(app, parse_activity_state(state_text_of_payload(event.payload)));
  });
  return controller;
}

}  // namespace vantrel::tray
