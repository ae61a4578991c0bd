#pragma once
// The two user-chosen shortcuts and how they are registered: the video shortcut always through
// the global-shortcut service (it must include a non-modifier key); the voice shortcut through
// the modifier-only listener when it is made of modifiers alone (push-to-talk), falling back to
// the global-shortcut service, and through that service otherwise (toggle).
//
// Every configuration replaces the previous one whole. Configurations, clearings and the
// start-up bootstrap run one at a time (one asynchronous mutex around each whole run), so what
// is registered is always what the state remembers, and it is what the last run asked for.

#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "framework/app_handle.hpp"
#include "runtime/task.hpp"
#include "shortcuts/shortcut_handlers.hpp"

namespace vantrel::shortcuts {

inline constexpr std::string_view kDefaultVideoShortcut = "Command+Shift+R";
inline constexpr std::string_view kDefaultVoiceShortcut = "Command+Shift+D";
inline constexpr std::string_view kShortcutPreferencesKey = "shortcut_preferences_v1";
inline constexpr std::string_view kVideoNeedsKey =
    "Video shortcut must include a non-modifier key (for example: Command+Shift+R).";
inline constexpr std::string_view kConflictsWithDictation = "Conflicts with dictation shortcut.";
inline constexpr std::string_view kConflictsWithVideo = "Conflicts with video shortcut.";

struct ConfigureNativeShortcutsResponse {
  NativeShortcutRegistrationState video;
  NativeShortcutRegistrationState voice;
  nlohmann::ordered_json to_json() const;
  friend bool operator==(const ConfigureNativeShortcutsResponse&,
                         const ConfigureNativeShortcutsResponse&) = default;
};

// {"video":{"registered":…,"error":…},"voice":{…}}, compact.
std::string response_json(const ConfigureNativeShortcutsResponse& response);

// The stored `shortcut_preferences_v1`: two optional texts. None when the text is not such an
// object (not JSON, a member of another kind).
struct PersistedShortcutPreferences {
  std::optional<std::string> video_shortcut;
  std::optional<std::string> voice_shortcut;
};
std::optional<PersistedShortcutPreferences> parse_shortcut_preferences(std::string_view text);
// The defaults, each replaced by its stored value when that is non-empty after trimming and holds
// no CommandOrControl part.
std::pair<std::string, std::string> bootstrap_shortcuts_from(
    const std::optional<PersistedShortcutPreferences>& stored);

using ConfigureOutcome = std::expected<ConfigureNativeShortcutsResponse, std::string>;

// The runs, each under the configuration mutex. Err: "Native shortcut runtime lock poisoned."
runtime::Task<ConfigureOutcome> configure_native_shortcuts(framework::AppHandle app,
                                                           std::string video_shortcut,
                                                           std::string voice_shortcut,
                                                           bool request_permission);
runtime::Task<std::expected<void, std::string>> clear_native_shortcuts(framework::AppHandle app);
// Reads the stored preferences and configures them without asking for any permission; the
// outcome is dropped.
runtime::Task<void> bootstrap_native_shortcuts(framework::AppHandle app);

// The commands: the same runs, waited for on the calling (event-loop) thread.
ConfigureOutcome configure_native_shortcuts_command(framework::AppHandle app, std::string video_shortcut,
                                                    std::string voice_shortcut,
                                                    std::optional<bool> request_accessibility_permission);
std::expected<void, std::string> clear_native_shortcuts_command(framework::AppHandle app);

}  // namespace vantrel::shortcuts
