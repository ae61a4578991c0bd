#pragma once
// The two user-chosen shortcuts and how they are registered: the video shortcut always through
// the global-shortcut service (it must include a non-modifier key); the voice shortcut through
// the modifier-only listener when it is made of modifiers alone (push-to-talk), falling back to
// the global-shortcut service, and through that service otherwise (toggle).
//
// The voice shortcut is registered only while something delivers transcripts (the page's
// dictation provider has announced that it listens: set_dictation_listening); until then it is
// kept as asked for, and it goes again when the provider stops listening.
//
// A configuration is checked whole before anything registered is given up: an empty or unusable
// text, or two equal shortcuts, refuse it and leave the previous registration in place. Otherwise
// it replaces the previous one whole; a push-to-talk shortcut held at that moment finalizes its
// dictation first (its release would never come). Configurations, clearings, the listening
// announcements' registrations and the start-up bootstrap run one at a time on the shortcut
// thread (shortcut_thread.hpp), in the order they were called, so what is registered is always
// what the state remembers, and it is what the last run asked for. A service call that gives up
// leaves nothing grabbed (plugins/global_shortcut.hpp), so a shortcut reported not registered
// never works later.

#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "framework/app_handle.hpp"
#include "runtime/task.hpp"
#include "shortcuts/shortcut_handlers.hpp"

namespace vantrel::shortcuts {

// The page's default shortcuts, the same on both sides: with Command on macOS, with Control
// elsewhere (where Command would be the Super key).
#if defined(__APPLE__)
inline constexpr std::string_view kDefaultVideoShortcut = "Command+Shift+R";
inline constexpr std::string_view kDefaultVoiceShortcut = "Command+Shift+D";
#else
inline constexpr std::string_view kDefaultVideoShortcut = "Control+Shift+R";
inline constexpr std::string_view kDefaultVoiceShortcut = "Control+Shift+D";
#endif
inline constexpr std::string_view kShortcutPreferencesKey = "shortcut_preferences_v1";
inline constexpr std::string_view kVideoNeedsKey =
    "Video shortcut must include a non-modifier key (for example: Command+Shift+R).";
// Tab and Shift+Tab, the page's text for them too.
inline constexpr std::string_view kTabMovesFocus =
    "Tab and Shift+Tab move between controls, so they cannot be a shortcut.";
inline constexpr std::string_view kConflictsWithDictation = "Conflicts with dictation shortcut.";
inline constexpr std::string_view kConflictsWithVideo = "Conflicts with video shortcut.";
// A configuration whose caller gave up at its bound has run after all: {"videoShortcut",
// "voiceShortcut" (as asked), "video", "voice" (as in the response)}.
inline constexpr std::string_view kShortcutRegistrationEvent = "native_shortcut_registration_event";
inline constexpr std::string_view kVoiceWaitsForDictation =
    "The dictation shortcut is registered once Vantrel is open and signed in.";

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

// The runs. Each takes its place on the shortcut thread when it is called and its task waits for
// it at most kShortcutCallBound (then: kShortcutServiceLate, the run still to come, and its
// outcome announced by kShortcutRegistrationEvent). A configuration or clearing still waiting
// when a later one is called never runs (kShortcutCallReplaced). Err also: "Native shortcut
// runtime lock poisoned."
runtime::Task<ConfigureOutcome> configure_native_shortcuts(framework::AppHandle app,
                                                           std::string video_shortcut,
                                                           std::string voice_shortcut,
                                                           bool request_permission);
runtime::Task<std::expected<void, std::string>> clear_native_shortcuts(framework::AppHandle app);
// The page's dictation provider listens (true) or has gone (false): native starts are accepted or
// refused from now on (on the calling thread), and the voice shortcut is registered or taken away
// on the shortcut thread in its turn; the task answers without waiting for that.
runtime::Task<std::expected<void, std::string>> set_dictation_listening(framework::AppHandle app,
                                                                        bool listening);
// Reads the stored preferences and configures them without asking for any permission; a stored
// text that would be refused is logged and replaced by its default. The outcome is dropped.
runtime::Task<void> bootstrap_native_shortcuts(framework::AppHandle app);

}  // namespace vantrel::shortcuts
