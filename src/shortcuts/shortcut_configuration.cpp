#include "shortcuts/shortcut_configuration.hpp"

#include <fmt/core.h>

#include "db_utils/settings_repository.hpp"
#include "dictation/shortcut_runtime_state.hpp"
#include "runtime/json.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sync.hpp"
#include "shortcuts/native_modifier_shortcuts.hpp"
#include "shortcuts/shortcut_ids.hpp"
#include "utils/text_utils.hpp"

namespace vantrel::shortcuts {
namespace {

using dictation::ShortcutRuntimeState;
using dictation::with_shortcut_state;
namespace rj = runtime::json;

// One configuration, clearing or bootstrap at a time.
runtime::AsyncMutex& configuration_mutex() {
  static auto* mutex = new runtime::AsyncMutex();  // lives to the process's end
  return *mutex;
}

struct Taken {
  std::optional<std::string> video;
  std::optional<std::string> voice;
  bool voice_uses_native_modifier = false;
};

std::optional<Taken> take_registered_shortcuts() {
  Taken taken;
  if (!with_shortcut_state([&](ShortcutRuntimeState& s) {
        taken.video = std::exchange(s.registered_video_shortcut, std::nullopt);
        taken.voice = std::exchange(s.registered_voice_shortcut, std::nullopt);
        taken.voice_uses_native_modifier = std::exchange(s.voice_uses_native_modifier, false);
        s.voice_modifier_held = false;
        s.video_shortcut_held = false;
      }))
    return std::nullopt;
  return taken;
}

void unregister_shortcuts(const framework::AppHandle& app, const Taken& taken) {
  auto service = shortcut_service_of(app);
  if (taken.video) (void)service->unregister_shortcut(*taken.video);
  if (taken.voice) {
    if (taken.voice_uses_native_modifier)
      (void)native_modifier_shortcuts().unregister_shortcut(*taken.voice);
    else
      (void)service->unregister_shortcut(*taken.voice);
  }
}

rj::OrderedValue state_json(const NativeShortcutRegistrationState& s) {
  rj::OrderedValue out = rj::OrderedValue::object();
  out["registered"] = s.registered;
  out["error"] = s.error ? rj::OrderedValue(*s.error) : rj::OrderedValue(nullptr);
  return out;
}

// The configuration's steps; the caller holds the configuration mutex.
ConfigureOutcome configure_now(const framework::AppHandle& app, std::string_view video_text,
                               std::string_view voice_text, bool request_permission) {
  const std::string video = normalize_shortcut_id(video_text);
  const std::string voice = normalize_shortcut_id(voice_text);
  auto taken = take_registered_shortcuts();
  if (!taken) return std::unexpected(std::string(dictation::kShortcutStatePoisoned));
  unregister_shortcuts(app, *taken);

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

  dictation::ensure_activity_listener(app);
  response.video = is_modifier_only_shortcut(video)
                       ? NativeShortcutRegistrationState::refused(std::string(kVideoNeedsKey))
                       : register_video_shortcut(app, video);
  dictation::ensure_activity_listener(app);

  bool native = false;
  if (is_modifier_only_shortcut(voice)) {
    ensure_modifier_listener(app);
    auto registered = native_modifier_shortcuts().register_shortcut(app, voice, request_permission);
    if (registered) {
      response.voice = NativeShortcutRegistrationState::ok();
      native = true;
    } else {
      auto fallback = register_toggle_voice_shortcut(app, voice);
      response.voice =
          fallback.registered
              ? fallback
              : NativeShortcutRegistrationState::refused(
                    fmt::format("Native modifier shortcut unavailable ({}). Fallback registration failed: {}",
                                registered.error(), fallback.error.value_or("unknown error")));
    }
  } else {
    response.voice = register_toggle_voice_shortcut(app, voice);
  }

  if (!with_shortcut_state([&](ShortcutRuntimeState& s) {
        if (response.video.registered) s.registered_video_shortcut = video;
        if (response.voice.registered) {
          s.registered_voice_shortcut = voice;
          s.voice_uses_native_modifier = native;
          s.voice_modifier_held = false;
        }
      }))
    return std::unexpected(std::string(dictation::kShortcutStatePoisoned));
  return response;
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

runtime::Task<ConfigureOutcome> configure_native_shortcuts(framework::AppHandle app,
                                                           std::string video_shortcut,
                                                           std::string voice_shortcut,
                                                           bool request_permission) {
  auto guard = co_await configuration_mutex().lock();
  co_return configure_now(app, video_shortcut, voice_shortcut, request_permission);
}

runtime::Task<std::expected<void, std::string>> clear_native_shortcuts(framework::AppHandle app) {
  auto guard = co_await configuration_mutex().lock();
  auto taken = take_registered_shortcuts();
  if (!taken) co_return std::unexpected(std::string(dictation::kShortcutStatePoisoned));
  unregister_shortcuts(app, *taken);
  co_return std::expected<void, std::string>{};
}

runtime::Task<void> bootstrap_native_shortcuts(framework::AppHandle app) {
  auto guard = co_await configuration_mutex().lock();
  std::optional<PersistedShortcutPreferences> stored;
  if (auto settings = app.try_state<db_utils::SettingsRepository>()) {
    auto read = settings->get_value(std::string(kShortcutPreferencesKey));
    auto value = co_await std::move(read);
    if (value && *value) stored = parse_shortcut_preferences(**value);
  }
  auto [video, voice] = bootstrap_shortcuts_from(stored);
  (void)configure_now(app, video, voice, false);
}

ConfigureOutcome configure_native_shortcuts_command(framework::AppHandle app, std::string video_shortcut,
                                                    std::string voice_shortcut,
                                                    std::optional<bool> request_accessibility_permission) {
  return runtime::block_on(configure_native_shortcuts(std::move(app), std::move(video_shortcut),
                                                      std::move(voice_shortcut),
                                                      request_accessibility_permission.value_or(false)));
}

std::expected<void, std::string> clear_native_shortcuts_command(framework::AppHandle app) {
  return runtime::block_on(clear_native_shortcuts(std::move(app)));
}

}  // namespace vantrel::shortcuts
