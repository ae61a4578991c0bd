#pragma once
// The page's key/value settings, the onboarding flag and the system settings panes.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "db_utils/settings_repository.hpp"
#include "error/app_error.hpp"
#include "framework/invocation.hpp"
#include "local_commands/settings_pane_opener.hpp"
#include "runtime/task.hpp"

namespace vantrel::local_commands {

using SettingsRepositoryPtr = std::shared_ptr<const db_utils::SettingsRepository>;

// The in-memory onboarding flag of the application state.
struct OnboardingFlag {
  std::function<std::optional<bool>()> get;
  std::function<void(bool)> set;
};

inline constexpr const char* kOnboardingKey = "onboarding_completed";

// A missing repository: InitializationError "Settings repository not available yet".
// A command on `state_v1` takes its place in the order of the stored state's reads and writes when
// it is called, not when its task first runs: commands called one after the other on one thread
// (as the page's requests arrive) are served in that order.
runtime::Task<Result<std::optional<std::string>>> get_key_value_command(SettingsRepositoryPtr repo, std::string key);
runtime::Task<Status> set_key_value_command(SettingsRepositoryPtr repo, std::string key, std::string value);

// How a write of `state_v1` stands to the page's edits (db_utils/stored_state_document.hpp): with
// `base`, the whole text becomes the base of that name; with `edit`, the value is an edit of the
// base it names. Either for another key: ValidationError "Only state_v1 is written as a document";
// a base that is not 1 to 64 visible ASCII characters: ValidationError "Invalid x-state-base
// header". In the JSON form these are the arguments `stateBase` and `stateEdit`.
struct StateWriteForm {
  std::optional<std::string> base;
  bool edit = false;
};
runtime::Task<Status> set_key_value_command(SettingsRepositoryPtr repo, std::string key, std::string value,
                                            StateWriteForm form);

// The same two commands invoked with a raw request, as the page sends its large values: the key
// percent-encoded in the header "x-settings-key" (ValidationError "Missing x-settings-key header"
// when absent or not visible ASCII, "Invalid x-settings-key header" when it does not decode to
// UTF-8 text), and for the write the value as the body's bytes, taken as they come; it must be
// UTF-8 text (ValidationError "The value is not UTF-8 text"), which is checked once, on the
// blocking pool. A JSON body where the value is expected: ValidationError "Expected the value as
// the raw body".
// The header "x-state-base" names a base: on a read of `state_v1`, the text served becomes the base
// of that name (for another key, or not 1 to 64 visible ASCII characters: ValidationError "Invalid
// x-state-base header"); on a write, as StateWriteForm's `base`. "x-state-edit" (any value) marks
// the body as an edit.
inline constexpr const char* kSettingsKeyHeader = "x-settings-key";
inline constexpr const char* kStateBaseHeader = "x-state-base";
inline constexpr const char* kStateEditHeader = "x-state-edit";
runtime::Task<Result<std::optional<std::string>>> get_key_value_raw_command(SettingsRepositoryPtr repo,
                                                                          std::optional<std::string> key_header,
                                                                          std::optional<std::string> base_header = {});
runtime::Task<Status> set_key_value_raw_command(SettingsRepositoryPtr repo, std::optional<std::string> key_header,
                                                framework::InvokeBody body, StateWriteForm form = {});

// The stored state read in parts (db_utils/stored_state_document.hpp), the arguments as a JSON
// object, in the raw body or as the JSON form's arguments. `get_state_head_command`
// {`base`, `window`}: the head of `state_v1` served under the base, or null when it is read whole
// (get_key_value_command). `get_state_items_command` {`base`, `list` ("recordings" or
// "voiceItems"), `from`}: a piece of that list of the text the head was served from. Arguments of
// another shape: ValidationError "Invalid arguments of a stored state read".
runtime::Task<Result<std::optional<std::string>>> get_state_head_command(SettingsRepositoryPtr repo,
                                                                         framework::InvokeBody body);
runtime::Task<Result<std::string>> get_state_items_command(SettingsRepositoryPtr repo, framework::InvokeBody body);

runtime::Task<Result<bool>> is_onboarding_completed_command(SettingsRepositoryPtr repo, OnboardingFlag flag);
runtime::Task<Status> set_onboarding_completed_command(SettingsRepositoryPtr repo, OnboardingFlag flag);

// The section ids the settings panes are known by, with the target handed to the opener.
// InvalidArgument "Unsupported macOS settings section: {}"; ExternalServiceError
// "Failed to open macOS System Settings for '{}': {}".
Status open_system_settings_section_command(const std::string& section, SettingsPaneOpener& opener);

}  // namespace vantrel::local_commands
