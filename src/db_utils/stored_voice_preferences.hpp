#pragma once
// The dictation preferences of the page's stored state (`state_v1`.`voicePreferences`), kept in
// memory from the last text the store took, so that a dictation start neither reads nor scans a
// state of tens of megabytes again. Each text is checked whole once: after the page's write of
// it, or at the first read of a store that nothing has written since the program started. A text
// put together from the page's edit (stored_state_document.hpp) is valid as a whole by its making
// (a valid base and pieces each checked); its preferences are those of its `voicePreferences` piece.

#include <optional>
#include <string>
#include <string_view>

#include "db_utils/settings_repository.hpp"
#include "runtime/task.hpp"

namespace vantrel::db_utils {

inline constexpr std::string_view kStateKey = "state_v1";

// The three texts of `state_v1`.`voicePreferences` (each optional).
struct StoredVoicePreferences {
  std::optional<std::string> language_code;
  std::optional<std::string> vocabulary_hints;
  std::optional<std::string> transcription_model;
  friend bool operator==(const StoredVoicePreferences&, const StoredVoicePreferences&) = default;
};

// None when the text is not JSON of the stored shape (a member of the wrong kind, a key given
// twice anywhere, text after the value, bytes that are not UTF-8) or holds no `voicePreferences`.
std::optional<StoredVoicePreferences> parse_stored_voice_preferences(std::string_view state_v1);

// The same of the `voicePreferences` member's own text, where the text around it is known to be
// valid (a text the program put together from checked pieces).
std::optional<StoredVoicePreferences> parse_voice_preferences_member(std::string_view member_text);

// To be called once the store has taken a `state_v1` text whose preferences are these (checked as
// parse_stored_voice_preferences checks): what stored_voice_preferences gives from then on.
void remember_voice_preferences(const SettingsRepository& repo, std::optional<StoredVoicePreferences> preferences);

// To be called once the store has taken `value` under `key` (other keys are ignored): the
// preferences of a `state_v1` text become what stored_voice_preferences gives for every
// repository over the same database pool. Checks the text whole, on the calling thread.
void remember_stored_setting(const SettingsRepository& repo, std::string_view key, std::string_view value);

// The preferences of the last `state_v1` text the store took: kept from remember_stored_setting,
// else read from the store once (no row, a failed read or a text refused as above give none; a
// failed read is tried again at the next call).
runtime::Task<std::optional<StoredVoicePreferences>> stored_voice_preferences(const SettingsRepository& repo);

}  // namespace vantrel::db_utils
