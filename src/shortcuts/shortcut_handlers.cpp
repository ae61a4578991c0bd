/*
 * Turns key events of the shortcuts into dictation starts and finalizes or into an event for the
 * page. An event handler first decides inside with_shortcut_state whether the event counts and
 * records that decision, then acts on it after the state is released; when with_shortcut_state
 * returns false, nothing happens. Voice actions go through the DictationControl looked up for that
 * call. The registration functions hand these handlers to the shortcut service or to the
 * application's listener, wrapped so that they do not keep the application alive.
 */
#include "shortcuts/shortcut_handlers.hpp"

#include <mutex>

#include "dictation/shortcut_runtime_state.hpp"
#include "runtime/json.hpp"
#include "runtime/log.hpp"
#include "shortcuts/native_modifier_shortcuts.hpp"

namespace vantrel::shortcuts {
namespace {

using dictation::DictationRuntime;
using dictation::ShortcutRuntimeState;
using dictation::with_shortcut_state;

// Every dictation operation of the shortcuts goes through the dictation's serial queue.
class QueuedDictationControl final : public DictationControl {
 public:
  explicit QueuedDictationControl(framework::AppHandle app) : app_(std::move(app)) {}
  // Read directly and not through the queue, so it may not show a start that has only just been
  // submitted.
  DictationRuntime state() override { return dictation::current_dictation_state(); }
  void start() override { dictation::submit_start(app_); }
  void finalize() override { dictation::submit_finalize(app_); }

 private:
  framework::AppHandle app_;
};

const log::Logger* logger() { return log::get("app::shortcuts::shortcut_handlers"); }

std::string_view state_name(DictationRuntime state) {
  switch (state) {
    case DictationRuntime::Idle: return "idle";
    case DictationRuntime::Starting: return "starting";
    case DictationRuntime::Recording: return "recording";
    case DictationRuntime::Processing: return "processing";
  }
  return "unknown";
}

std::int64_t now_of(const framework::AppHandle& app) {
  // A registered clock whose function is empty counts as none, and the steady clock is used.
  if (auto clock = app.try_state<ShortcutClock>(); clock && clock->now_ms) return clock->now_ms();
  return dictation::steady_ms();
}

// Handlers live in the application (its listeners, its shortcut service): they hold it weakly.
template <typename F>
auto weakly(const framework::AppHandle& app, F fn) {
  std::weak_ptr<framework::detail::AppCore> weak = app.core();
  return [weak, fn = std::move(fn)](auto&&... args) {
    // The locked pointer keeps the application alive until fn returns; once the application is
    // gone, the event is dropped silently.
    if (auto core = weak.lock()) fn(framework::AppHandle(core), std::forward<decltype(args)>(args)...);
  };
}

NativeShortcutRegistrationState register_with(const framework::AppHandle& app, const std::string& id,
                                              ShortcutService::Handler handler) {
  auto service = shortcut_service_of(app);
  (void)service->unregister_shortcut(id);
  // The unregistration above may fail merely because the id was not registered yet, so this result
  // alone decides the outcome.
  auto done = service->register_shortcut(id, std::move(handler));
  if (!done) return NativeShortcutRegistrationState::refused(done.error());
  return NativeShortcutRegistrationState::ok();
}

}  // namespace

std::shared_ptr<DictationControl> dictation_control_of(const framework::AppHandle& app) {
  if (auto registered = app.try_state<DictationControl>()) return registered;
  // The queued control holds nothing but the handle, so a new one for each call acts the same as a
  // shared one.
  return std::make_shared<QueuedDictationControl>(app);
}

void handle_voice_shortcut_toggle(const framework::AppHandle& app) {
  auto control = dictation_control_of(app);
  // Starting counts as under way: a press while FFmpeg opens ends the dictation it starts.
  const DictationRuntime state = control->state();
  // Derived from a single read of the state, so the log line and the action agree even if the
  // state changes in between.
  const bool start = state == DictationRuntime::Idle;
  logger()->info("Voice shortcut pressed while the dictation is {}: {}", state_name(state),
                 start ? "start" : "finalize");
  if (start)
    control->start();
  else
    control->finalize();
}

void handle_voice_shortcut_start(const framework::AppHandle& app) {
  auto control = dictation_control_of(app);
  if (control->state() == DictationRuntime::Idle) control->start();
}

// The state is not checked: a start queued just before may not show yet, and skipping the finalize
// on Idle would leave that recording running after the key is released.
void handle_voice_shortcut_stop(const framework::AppHandle& app) { dictation_control_of(app)->finalize(); }

void on_voice_toggle_event(const framework::AppHandle& app, KeyState state) {
  if (state == KeyState::released) return;
  const std::int64_t now = now_of(app);
  bool accepted = false;
  if (!with_shortcut_state([&](ShortcutRuntimeState& s) {
        // With the last accepted press at 1000, a press at 1249 is dropped and one at 1250 is
        // accepted. A dropped press does not move the mark, so rapid presses cannot postpone the
        // next accepted one.
        if (now - s.last_voice_toggle_ms >= kVoiceDebounceMs) {
          s.last_voice_toggle_ms = now;
          accepted = true;
        }
      }))
    return;
  if (accepted) handle_voice_shortcut_toggle(app);
}

void on_video_event(const framework::AppHandle& app, KeyState state) {
  bool accepted = false;
  // A release needs no time: its branch below returns before now is used.
  const std::int64_t now = state == KeyState::pressed ? now_of(app) : 0;
  if (!with_shortcut_state([&](ShortcutRuntimeState& s) {
        if (state == KeyState::released) {
          s.video_shortcut_held = false;
          return;
        }
        // The held flag stops repeated press events while the key stays down, however long that
        // is; the time check stops a quick second press. After a press at 1000 and a release at
        // 1100, a press at 1300 is dropped (300 ms) and one at 1350 is accepted.
        if (!s.video_shortcut_held && now - s.last_video_toggle_ms >= kVideoDebounceMs) {
          s.video_shortcut_held = true;
          s.last_video_toggle_ms = now;
          accepted = true;
        }
      }))
    return;
  if (accepted) app.emit_text(kShortcutActionEvent, R"({"action":"video_toggle"})");
}

void on_modifier_shortcut_event(const framework::AppHandle& app, std::string_view payload_json) {
  auto parsed = runtime::json::parse(payload_json);
  if (!parsed || !parsed->is_object()) return;
  auto shortcut = parsed->find("shortcut");
  auto state = parsed->find("state");
  // Both members must be present and be strings before get_ref below may be used; any other
  // payload is ignored.
  if (shortcut == parsed->end() || state == parsed->end() || !shortcut->is_string() || !state->is_string())
    return;
  // Both references point into parsed, which has to stay alive until the state step below is done.
  const auto& id = shortcut->get_ref<const std::string&>();
  const auto& word = state->get_ref<const std::string&>();
  enum class Act { none, start, stop } act = Act::none;
  if (!with_shortcut_state([&](ShortcutRuntimeState& s) {
        // The ids are compared byte for byte, so the event must carry the id in exactly the form
        // that was registered.
        if (!s.voice_uses_native_modifier || s.registered_voice_shortcut != id) return;
        // The flag pairs the events: a second "Pressed" starts nothing, and a "Released" without
        // an accepted press finalizes nothing.
        if (word == "Pressed" && !s.voice_modifier_held) {
          s.voice_modifier_held = true;
          act = Act::start;
        } else if (word == "Released" && s.voice_modifier_held) {
          s.voice_modifier_held = false;
          act = Act::stop;
        }
      }))
    return;
  // The press counts as held even when the dictation was not Idle and no start follows, so the
  // release still issues a finalize.
  if (act == Act::start) handle_voice_shortcut_start(app);
  if (act == Act::stop) handle_voice_shortcut_stop(app);
}

NativeShortcutRegistrationState register_toggle_voice_shortcut(const framework::AppHandle& app,
                                                               const std::string& id) {
  return register_with(
      app, id, weakly(app, [](const framework::AppHandle& a, KeyState s) { on_voice_toggle_event(a, s); }));
}

NativeShortcutRegistrationState register_video_shortcut(const framework::AppHandle& app,
                                                        const std::string& id) {
  return register_with(app, id,
                       weakly(app, [](const framework::AppHandle& a, KeyState s) { on_video_event(a, s); }));
}

namespace detail {
void ensure_modifier_listener_with(const std::function<framework::ListenerId()>& install) {
  // Held across the install so that two configurations install one listener; no handler ever
  // takes it, and the state lock is free while the framework installs the listener.
  static std::mutex installing;
  std::lock_guard one(installing);
  bool needed = false;
  if (!with_shortcut_state([&](ShortcutRuntimeState& s) { needed = !s.modifier_listener_id; })) return;
  if (!needed) return;
  // The id is stored only after the install returns, so an install that throws leaves it unset and
  // the next call tries again.
  framework::ListenerId id = install();
  (void)with_shortcut_state([&](ShortcutRuntimeState& s) { s.modifier_listener_id = id; });
}
}  // namespace detail

void ensure_modifier_listener(const framework::AppHandle& app) {
  // Capturing app by reference is enough because the install runs before this call returns; the
  // listener itself gets the weak handle.
  detail::ensure_modifier_listener_with([&app] {
    return app.listen(std::string(kModifierShortcutEvent),
                      weakly(app, [](const framework::AppHandle& a, const framework::Event& e) {
                        on_modifier_shortcut_event(a, e.payload);
                      }));
  });
}

}  // namespace vantrel::shortcuts
