#include "shortcuts/shortcut_configuration.hpp"

#include <algorithm>
#include <atomic>
#include <functional>
#include <vector>

#include <fmt/core.h>

#include "db_utils/settings_repository.hpp"
#include "dictation/shortcut_runtime_state.hpp"
#include "runtime/json.hpp"
#include "runtime/log.hpp"
#include "runtime/runtime.hpp"
#include "shortcuts/native_modifier_shortcuts.hpp"
#include "shortcuts/shortcut_ids.hpp"
#include "shortcuts/shortcut_thread.hpp"
#include "utils/text_utils.hpp"

namespace vantrel::shortcuts {
namespace {

using dictation::ShortcutRuntimeState;
using dictation::with_shortcut_state;
namespace rj = runtime::json;

const log::Logger* logger() { return log::get("app::shortcuts::configuration"); }

struct Taken {
  std::optional<std::string> video;
  std::optional<std::string> voice;
  bool voice_uses_native_modifier = false;
  bool voice_modifier_held = false;
};

// Takes what is registered out of the state. `keep_pending`: the voice shortcut waiting for the
// dictation provider stays asked for.
std::optional<Taken> take_registered_shortcuts(bool keep_pending = false) {
  Taken taken;
  if (!with_shortcut_state([&](ShortcutRuntimeState& s) {
        taken.video = std::exchange(s.registered_video_shortcut, std::nullopt);
        taken.voice = std::exchange(s.registered_voice_shortcut, std::nullopt);
        taken.voice_uses_native_modifier = std::exchange(s.voice_uses_native_modifier, false);
        taken.voice_modifier_held = std::exchange(s.voice_modifier_held, false);
        s.video_shortcut_held = false;
        if (!keep_pending) {
          s.pending_voice_shortcut.reset();
          s.pending_voice_request_permission = false;
        }
      }))
    return std::nullopt;
  return taken;
}

void unregister_voice(const framework::AppHandle& app, const Taken& taken) {
  if (!taken.voice) return;
  if (taken.voice_uses_native_modifier)
    (void)native_modifier_shortcuts().unregister_shortcut(*taken.voice);
  else
    (void)shortcut_service_of(app)->unregister_shortcut(*taken.voice);
}

void unregister_shortcuts(const framework::AppHandle& app, const Taken& taken) {
  if (taken.video) (void)shortcut_service_of(app)->unregister_shortcut(*taken.video);
  unregister_voice(app, taken);
}

// A push-to-talk shortcut held while its registration goes away would never see its release: the
// dictation it started is finalized now.
void finish_held_push_to_talk(const framework::AppHandle& app, const Taken& taken) {
  if (taken.voice_modifier_held) handle_voice_shortcut_stop(app);
}

rj::OrderedValue state_json(const NativeShortcutRegistrationState& s) {
  rj::OrderedValue out = rj::OrderedValue::object();
  out["registered"] = s.registered;
  out["error"] = s.error ? rj::OrderedValue(*s.error) : rj::OrderedValue(nullptr);
  return out;
}

// Tab alone or with Shift alone (any case), under each of its key names (Shift+Tab arrives as
// ISO_Left_Tab, the keypad's as KP_Tab): the keys that move between controls everywhere, which a
// global grab would take from every application.
bool moves_focus(const std::string& id) {
  const std::vector<std::string> parts = shortcut_parts(id);
  if (parts.empty()) return false;
  const std::string key = utils::ascii_lower(parts.back());
  if (key != "tab" && key != "iso_left_tab" && key != "kp_tab") return false;
  return std::all_of(parts.begin(), parts.end() - 1,
                     [](const std::string& part) { return modifier_word(part) == Modifier::shift; });
}

// Whether a text with a key can be grabbed: never the Tab keys, else as the service parses it.
std::optional<std::string> key_shortcut_refusal(const framework::AppHandle& app, const std::string& id) {
  if (moves_focus(id)) return std::string(kTabMovesFocus);
  auto valid = shortcut_service_of(app)->validate(id);
  if (!valid) return valid.error();
  return std::nullopt;
}

// Whether a text can be registered as that kind of shortcut at all; the refusal text otherwise.
std::optional<std::string> video_refusal(const framework::AppHandle& app, const std::string& video) {
  if (is_modifier_only_shortcut(video)) return std::string(kVideoNeedsKey);
  return key_shortcut_refusal(app, video);
}
std::optional<std::string> voice_refusal(const framework::AppHandle& app, const std::string& voice) {
  if (is_modifier_only_shortcut(voice)) return std::nullopt;  // push-to-talk
  return key_shortcut_refusal(app, voice);
}

struct VoiceRegistration {
  NativeShortcutRegistrationState state;
  bool native = false;
};

VoiceRegistration register_voice(const framework::AppHandle& app, const std::string& voice,
                                 bool request_permission) {
  VoiceRegistration out;
  if (is_modifier_only_shortcut(voice)) {
    ensure_modifier_listener(app);
    auto registered = native_modifier_shortcuts().register_shortcut(app, voice, request_permission);
    if (registered) {
      out.state = NativeShortcutRegistrationState::ok();
      out.native = true;
    } else {
      auto fallback = register_toggle_voice_shortcut(app, voice);
      out.state =
          fallback.registered
              ? fallback
              : NativeShortcutRegistrationState::refused(
                    fmt::format("Native modifier shortcut unavailable ({}). Fallback registration failed: {}",
                                registered.error(), fallback.error.value_or("unknown error")));
    }
  } else {
    out.state = register_toggle_voice_shortcut(app, voice);
  }
  return out;
}

// Registers the voice shortcut now when something delivers transcripts, else keeps it asked for.
std::expected<NativeShortcutRegistrationState, std::string> register_or_keep_voice(
    const framework::AppHandle& app, const std::string& voice, bool request_permission) {
  if (!dictation::transcript_delivery_ready()) {
    if (!with_shortcut_state([&](ShortcutRuntimeState& s) {
          s.pending_voice_shortcut = voice;
          s.pending_voice_request_permission = request_permission;
        }))
      return std::unexpected(std::string(dictation::kShortcutStatePoisoned));
    return NativeShortcutRegistrationState::refused(std::string(kVoiceWaitsForDictation));
  }
  VoiceRegistration voice_state = register_voice(app, voice, request_permission);
  if (!with_shortcut_state([&](ShortcutRuntimeState& s) {
        s.pending_voice_shortcut.reset();
        s.pending_voice_request_permission = false;
        if (voice_state.state.registered) {
          s.registered_voice_shortcut = voice;
          s.voice_uses_native_modifier = voice_state.native;
          s.voice_modifier_held = false;
        }
      }))
    return std::unexpected(std::string(dictation::kShortcutStatePoisoned));
  return voice_state.state;
}

// The configuration's steps, on the shortcut thread. A refused configuration
// (an empty or unusable text, two equal shortcuts) changes nothing: what was registered stays.
ConfigureOutcome configure_now(const framework::AppHandle& app, std::string_view video_text,
                               std::string_view voice_text, bool request_permission) {
  const std::string video = normalize_shortcut_id(video_text);
  const std::string voice = normalize_shortcut_id(voice_text);
  if (dictation::shortcut_state_poisoned()) return std::unexpected(std::string(dictation::kShortcutStatePoisoned));

  ConfigureNativeShortcutsResponse response;
  if (video.empty() || voice.empty()) {
    response.video = response.voice = NativeShortcutRegistrationState::refused(std::string(kShortcutEmpty));
    return response;
  }
  if (video == voice) {
    response.video = NativeShortcutRegistrationState::refused(std::string(kConflictsWithDictation));
    response.voice = NativeShortcutRegistrationState::refused(std::string(kConflictsWithVideo));
    return response;
  }
  const std::optional<std::string> video_refused = video_refusal(app, video);
  const std::optional<std::string> voice_refused = voice_refusal(app, voice);
  if (video_refused || voice_refused) {
    response.video = video_refused ? NativeShortcutRegistrationState::refused(*video_refused)
                                   : NativeShortcutRegistrationState{false, std::nullopt};
    response.voice = voice_refused ? NativeShortcutRegistrationState::refused(*voice_refused)
                                   : NativeShortcutRegistrationState{false, std::nullopt};
    return response;
  }

  auto taken = take_registered_shortcuts();
  if (!taken) return std::unexpected(std::string(dictation::kShortcutStatePoisoned));
  finish_held_push_to_talk(app, *taken);
  unregister_shortcuts(app, *taken);

  dictation::ensure_activity_listener(app);
  response.video = register_video_shortcut(app, video);
  if (!with_shortcut_state([&](ShortcutRuntimeState& s) {
        if (response.video.registered) s.registered_video_shortcut = video;
      }))
    return std::unexpected(std::string(dictation::kShortcutStatePoisoned));
  auto voice_state = register_or_keep_voice(app, voice, request_permission);
  if (!voice_state) return std::unexpected(std::move(voice_state).error());
  response.voice = *voice_state;
  return response;
}

// A stored text (or a refusal that quotes it) as a log line shows it: whole up to `limit` bytes,
// else its first `limit` bytes (not cutting a UTF-8 sequence) and its length. A stored text can
// be anything the settings hold, kilobytes long.
std::string cut_for_log(std::string_view text, std::size_t limit, bool quoted = false) {
  const char* quote = quoted ? "\"" : "";
  if (text.size() <= limit) return fmt::format("{}{}{}", quote, text, quote);
  std::size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return fmt::format("{}{}…{} ({} bytes)", quote, text.substr(0, cut), quote, text.size());
}
constexpr std::size_t kLoggedShortcut = 64;
constexpr std::size_t kLoggedRefusal = 160;

// The refusal of a stored text at start-up, if any (same rules as a configuration's).
std::optional<std::string> stored_refusal(const framework::AppHandle& app, const std::string& text, bool video) {
  const std::string id = normalize_shortcut_id(text);
  if (id.empty()) return std::string(kShortcutEmpty);
  return video ? video_refusal(app, id) : voice_refusal(app, id);
}

}  // namespace

rj::OrderedValue ConfigureNativeShortcutsResponse::to_json() const {
  rj::OrderedValue out = rj::OrderedValue::object();
  out["video"] = state_json(video);
  out["voice"] = state_json(voice);
  return out;
}

std::string response_json(const ConfigureNativeShortcutsResponse& response) {
  return response.to_json().dump();
}

std::optional<PersistedShortcutPreferences> parse_shortcut_preferences(std::string_view text) {
  auto parsed = rj::parse_strict(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  PersistedShortcutPreferences out;
  auto member = [&](const char* key, std::optional<std::string>& field) {
    auto it = parsed->find(key);
    if (it == parsed->end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    field = it->get<std::string>();
    return true;
  };
  if (!member("videoShortcut", out.video_shortcut) || !member("voiceShortcut", out.voice_shortcut))
    return std::nullopt;
  return out;
}

std::pair<std::string, std::string> bootstrap_shortcuts_from(
    const std::optional<PersistedShortcutPreferences>& stored) {
  std::string video(kDefaultVideoShortcut), voice(kDefaultVoiceShortcut);
  auto take = [](std::string& target, const std::optional<std::string>& value) {
    if (!value) return;
    std::string_view trimmed = utils::trim_unicode_whitespace(*value);
    if (!trimmed.empty() && !contains_legacy_command_or_control_token(trimmed)) target = std::string(trimmed);
  };
  if (stored) {
    take(video, stored->video_shortcut);
    take(voice, stored->voice_shortcut);
  }
  return {video, voice};
}

namespace {

// A run's outcome as its caller sees it: the run's own, or the shortcut thread's refusal (a late
// answer, a failure).
template <typename T>
runtime::Task<std::expected<T, std::string>> flattened(runtime::Task<std::expected<std::expected<T, std::string>, std::string>> run) {
  auto outcome = co_await std::move(run);
  if (!outcome) co_return std::unexpected(std::move(outcome).error());
  co_return std::move(*outcome);
}

runtime::Task<std::expected<void, std::string>> answered(std::expected<void, std::string> outcome) {
  co_return outcome;
}

std::expected<void, std::string> clear_now(const framework::AppHandle& app) {
  auto taken = take_registered_shortcuts();
  if (!taken) return std::unexpected(std::string(dictation::kShortcutStatePoisoned));
  finish_held_push_to_talk(app, *taken);
  unregister_shortcuts(app, *taken);
  return {};
}

// The voice shortcut follows whether a page listens, as the flag says when this runs: registered
// from what is asked for while one listens, taken away (and kept asked for) while none does.
std::expected<void, std::string> voice_follows_listening(const framework::AppHandle& app) {
  if (dictation::transcript_delivery_ready()) {
    std::optional<std::string> pending;
    bool request_permission = false;
    bool registered = false;
    if (!with_shortcut_state([&](ShortcutRuntimeState& s) {
          pending = s.pending_voice_shortcut;
          request_permission = s.pending_voice_request_permission;
          registered = s.registered_voice_shortcut.has_value();
        }))
      return std::unexpected(std::string(dictation::kShortcutStatePoisoned));
    if (!pending || registered) return {};
    auto voice = register_or_keep_voice(app, *pending, request_permission);
    if (!voice) return std::unexpected(std::move(voice).error());
    if (!voice->registered)
      logger()->warn("The voice shortcut {} could not be registered: {}", *pending,
                     voice->error.value_or("unknown error"));
    return {};
  }
  Taken voice;
  if (!with_shortcut_state([&](ShortcutRuntimeState& s) {
        voice.voice = std::exchange(s.registered_voice_shortcut, std::nullopt);
        voice.voice_uses_native_modifier = std::exchange(s.voice_uses_native_modifier, false);
        voice.voice_modifier_held = std::exchange(s.voice_modifier_held, false);
        if (voice.voice) {
          s.pending_voice_shortcut = voice.voice;
          s.pending_voice_request_permission = false;
        }
      }))
    return std::unexpected(std::string(dictation::kShortcutStatePoisoned));
  finish_held_push_to_talk(app, voice);
  unregister_voice(app, voice);
  return {};
}

// One run of voice_follows_listening waits on the shortcut thread at most: it reads the flag when
// it runs, so a later change needs none of its own.
std::atomic<bool> g_voice_follow_queued{false};

void queue_voice_follows_listening(const framework::AppHandle& app) {
  if (g_voice_follow_queued.exchange(true)) return;
  ShortcutJob job;
  job.run = [app]() mutable {
    g_voice_follow_queued = false;
    const framework::AppHandle held = std::move(app);  // goes when the run ends
    auto followed = voice_follows_listening(held);
    if (!followed) logger()->warn("The voice shortcut does not follow the page's listening: {}", followed.error());
  };
  job.drop = [](std::string_view why) {
    g_voice_follow_queued = false;
    logger()->warn("The voice shortcut does not follow the page's listening: {}", why);
  };
  post_to_shortcut_thread(std::move(job));
}

// What a configuration whose caller gave up at its bound ended as, for the page to show.
void announce_late_configuration(const framework::AppHandle& app, const std::string& video,
                                 const std::string& voice, const ConfigureOutcome& outcome) {
  if (!outcome) return;
  rj::OrderedValue payload = rj::OrderedValue::object();
  payload["videoShortcut"] = video;
  payload["voiceShortcut"] = voice;
  payload["video"] = state_json(outcome->video);
  payload["voice"] = state_json(outcome->voice);
  logger()->info("A late shortcut configuration has run: {}", response_json(*outcome));
  app.emit_text(kShortcutRegistrationEvent, payload.dump());
}

// On the shortcut thread, which may wait for the settings read.
void bootstrap_now(const framework::AppHandle& app) {
  std::optional<PersistedShortcutPreferences> stored;
  if (auto settings = app.try_state<db_utils::SettingsRepository>()) {
    auto value = runtime::block_on(settings->get_value(std::string(kShortcutPreferencesKey)));
    if (value && *value) stored = parse_shortcut_preferences(**value);
  }
  auto [video, voice] = bootstrap_shortcuts_from(stored);
  // A stored text that would be refused must not leave the user without shortcuts: it is
  // reported once and the default takes its place.
  if (auto refused = stored_refusal(app, video, true)) {
    logger()->warn("The stored video shortcut {} is refused ({}); using {}", cut_for_log(video, kLoggedShortcut, true),
                   cut_for_log(*refused, kLoggedRefusal), kDefaultVideoShortcut);
    video = std::string(kDefaultVideoShortcut);
  }
  if (auto refused = stored_refusal(app, voice, false)) {
    logger()->warn("The stored voice shortcut {} is refused ({}); using {}", cut_for_log(voice, kLoggedShortcut, true),
                   cut_for_log(*refused, kLoggedRefusal), kDefaultVoiceShortcut);
    voice = std::string(kDefaultVoiceShortcut);
  }
  if (normalize_shortcut_id(video) == normalize_shortcut_id(voice)) {
    logger()->warn("The stored shortcuts are the same ({}); using the defaults", cut_for_log(video, kLoggedShortcut));
    video = std::string(kDefaultVideoShortcut);
    voice = std::string(kDefaultVoiceShortcut);
  }
  auto configured = configure_now(app, video, voice, false);
  if (!configured) logger()->warn("The shortcuts could not be configured: {}", configured.error());
}

runtime::Task<void> bootstrap_outcome(runtime::Task<std::expected<bool, std::string>> run) {
  auto outcome = co_await std::move(run);
  if (!outcome) logger()->warn("The start-up shortcuts are not configured yet: {}", outcome.error());
}

}  // namespace

runtime::Task<ConfigureOutcome> configure_native_shortcuts(framework::AppHandle app, std::string video_shortcut,
                                                           std::string voice_shortcut, bool request_permission) {
  std::function<void(const ConfigureOutcome&)> late = [app, video_shortcut, voice_shortcut](const ConfigureOutcome& outcome) {
    announce_late_configuration(app, video_shortcut, voice_shortcut, outcome);
  };
  return flattened(run_on_shortcut_thread(
      [app, video = std::move(video_shortcut), voice = std::move(voice_shortcut), request_permission] {
        return configure_now(app, video, voice, request_permission);
      },
      ShortcutJobKind::configuration, std::move(late)));
}

runtime::Task<std::expected<void, std::string>> clear_native_shortcuts(framework::AppHandle app) {
  return flattened(
      run_on_shortcut_thread([app = std::move(app)] { return clear_now(app); }, ShortcutJobKind::configuration));
}

runtime::Task<std::expected<void, std::string>> set_dictation_listening(framework::AppHandle app, bool listening) {
  // Native starts follow the flag at once, on the calling thread; only the voice shortcut's X
  // work waits its turn.
  dictation::set_transcript_delivery(listening);
  std::expected<void, std::string> outcome;
  if (dictation::shortcut_state_poisoned())
    outcome = std::unexpected(std::string(dictation::kShortcutStatePoisoned));
  else
    queue_voice_follows_listening(app);
  return answered(std::move(outcome));
}

runtime::Task<void> bootstrap_native_shortcuts(framework::AppHandle app) {
  return bootstrap_outcome(run_on_shortcut_thread(
      [app = std::move(app)] {
        bootstrap_now(app);
        return true;
      },
      ShortcutJobKind::configuration));
}

}  // namespace vantrel::shortcuts
