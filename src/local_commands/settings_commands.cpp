/*
 * Serves the page's key/value settings, with special handling for the stored state, and the
 * onboarding flag and settings panes beside them. The commands that can touch the stored state are
 * plain functions: they take a turn at the call and pass it, with the moved arguments, to a
 * coroutine that does the work. Raw requests first have their key decoded from a header and, for
 * writes, their body checked as text, then join the same path as the JSON form. Other keys go
 * straight to the repository with an empty turn.
 */
#include "local_commands/settings_commands.hpp"

#include <utility>

#include "db_utils/stored_state_document.hpp"
#include "db_utils/stored_voice_preferences.hpp"
#include "local_commands/file_commands.hpp"
#include "runtime/json.hpp"
#include "runtime/log.hpp"
#include "runtime/runtime.hpp"
#include "utils/text_utils.hpp"

namespace vantrel::local_commands {
namespace {

const log::Logger* logger() { return log::get("app::commands::settings_commands"); }

AppError no_repository() { return AppError::InitializationError("Settings repository not available yet"); }

// The page names a section by its id and the target comes from this table, so the page cannot have
// a target of its own opened.
constexpr std::pair<std::string_view, std::string_view> kSections[] = {
    {"macos_privacy_accessibility", "x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility"},
    {"macos_keyboard_shortcuts", "x-apple.systempreferences:com.apple.preference.keyboard?Shortcuts"},
};

}  // namespace

// Every command on the stored state takes its turn in the order of the state's reads and writes
// when it is called (on the thread that receives the page's requests, in their order), before its
// task first runs; the work is done in the coroutines below, in that turn.
namespace {

// An empty turn stands for "no ordering needed": another key, or no repository, which the
// coroutine then reports as an error.
db_utils::StateTurn turn_for(const SettingsRepositoryPtr& repo, std::string_view key) {
  if (!repo || key != db_utils::kStateKey) return {};
  return db_utils::take_state_turn(*repo);
}

// The base matters only for the stored state; for another key it is dropped here, so
// get_key_value_raw_command refuses that combination beforehand.
runtime::Task<Result<std::optional<std::string>>> get_value_in_turn(SettingsRepositoryPtr repo, std::string key,
                                                                    std::optional<std::string> base,
                                                                    db_utils::StateTurn turn) {
  if (!repo) co_return fail(no_repository());
  if (key == db_utils::kStateKey) co_return co_await db_utils::read_state_text(*repo, std::move(base), std::move(turn));
  auto awaited = co_await repo->get_value(std::move(key));
  co_return std::move(awaited);
}

runtime::Task<Status> set_value_in_turn(SettingsRepositoryPtr repo, std::string key, std::string value,
                                        StateWriteForm form, db_utils::StateTurn turn) {
  // Logs the length and not the value, which may be large.
  logger()->debug("set_key_value_command: key='{}', value_len={}", key, value.size());
  if (!repo) co_return fail(no_repository());
  const bool state = key == db_utils::kStateKey;
  if ((form.edit || form.base) && !state)
    co_return fail(AppError::ValidationError("Only state_v1 is written as a document"));
  if (form.base && !db_utils::valid_state_base(*form.base))
    co_return fail(AppError::ValidationError("Invalid x-state-base header"));
  Status st;
  // An edit wins over a base: with both set, form.base is still validated above but is not passed
  // on, as the edit text names its own base.
  if (form.edit)
    st = co_await db_utils::store_state_edit(*repo, std::move(value), std::move(turn));
  else if (state)
    st = co_await db_utils::store_state_text(*repo, std::move(value), std::move(form.base), std::move(turn));
  else
    st = co_await repo->set_value(key, std::move(value));
  if (!st) co_return fail(st.error());
  logger()->debug("set_key_value_command: persisted key='{}'", key);
  co_return Status{};
}

// An absent header and one with bytes outside tab and 0x20 to 0x7E both count as missing; one that
// is visible but does not decode, such as "%FF", is invalid. The decoded key is what gets compared
// with the state key, so "state%5Fv1" is treated as "state_v1".
Result<std::string> settings_key(const std::optional<std::string>& header) {
  bool visible = header.has_value();
  if (visible)
    for (unsigned char c : *header) visible = visible && (c == '\t' || (c >= 0x20 && c <= 0x7E));
  if (!visible) return fail(AppError::ValidationError("Missing x-settings-key header"));
  auto key = decode_file_path_header(*header);
  if (!key) return fail(AppError::ValidationError("Invalid x-settings-key header"));
  return std::move(*key);
}

// The raw commands are not coroutines and cannot co_return an error themselves; these two wrap one
// in a task of the right type.
runtime::Task<Result<std::optional<std::string>>> failed_read(AppError error) { co_return fail(std::move(error)); }
runtime::Task<Status> failed_write(AppError error) { co_return fail(std::move(error)); }

runtime::Task<Status> set_raw_value_in_turn(SettingsRepositoryPtr repo, std::string key, framework::InvokeBody body,
                                            StateWriteForm form, db_utils::StateTurn turn) {
  if (!body.is_raw()) co_return fail(AppError::ValidationError("Expected the value as the raw body"));
  // The one check of a value that may be megabytes long, off the event loop and the runtime's
  // threads; the text is made from the bytes in the same step.
  auto take = [body = std::move(body)]() -> std::optional<std::string> {
    // The view stays valid because the lambda owns the body it was moved into.
    std::string_view bytes(reinterpret_cast<const char*>(body.bytes().data()), body.bytes().size());
    if (!utils::is_valid_utf8(bytes)) return std::nullopt;
    return std::string(bytes);
  };
  std::optional<std::string> value = co_await runtime::blocking(std::move(take));
  if (!value) co_return fail(AppError::ValidationError("The value is not UTF-8 text"));
  // Continues with the turn taken at the call. Going through set_key_value_command would take a
  // new one, behind commands that arrived during the text check.
  co_return co_await set_value_in_turn(std::move(repo), std::move(key), std::move(*value), std::move(form),
                                       std::move(turn));
}

}  // namespace

runtime::Task<Result<std::optional<std::string>>> get_key_value_command(SettingsRepositoryPtr repo, std::string key) {
  // Taken in a statement of its own, before repo and key are moved: inside the argument list the
  // order of evaluation is open, and a repo already moved from would yield an empty turn.
  auto turn = turn_for(repo, key);
  return get_value_in_turn(std::move(repo), std::move(key), std::nullopt, std::move(turn));
}

runtime::Task<Status> set_key_value_command(SettingsRepositoryPtr repo, std::string key, std::string value) {
  return set_key_value_command(std::move(repo), std::move(key), std::move(value), StateWriteForm{});
}

runtime::Task<Status> set_key_value_command(SettingsRepositoryPtr repo, std::string key, std::string value,
                                            StateWriteForm form) {
  auto turn = turn_for(repo, key);
  return set_value_in_turn(std::move(repo), std::move(key), std::move(value), std::move(form), std::move(turn));
}

runtime::Task<Result<std::optional<std::string>>> get_key_value_raw_command(SettingsRepositoryPtr repo,
                                                                          std::optional<std::string> key_header,
                                                                          std::optional<std::string> base_header) {
  auto key = settings_key(key_header);
  if (!key) return failed_read(key.error());
  const bool state = *key == db_utils::kStateKey;
  // Checked before a turn is taken, so a refused read never enters the order.
  if (base_header && (!state || !db_utils::valid_state_base(*base_header)))
    return failed_read(AppError::ValidationError("Invalid x-state-base header"));
  auto turn = turn_for(repo, *key);
  return get_value_in_turn(std::move(repo), std::move(*key), std::move(base_header), std::move(turn));
}

runtime::Task<Status> set_key_value_raw_command(SettingsRepositoryPtr repo, std::optional<std::string> key_header,
                                                framework::InvokeBody body, StateWriteForm form) {
  auto key = settings_key(key_header);
  if (!key) return failed_write(key.error());
  auto turn = turn_for(repo, *key);
  return set_raw_value_in_turn(std::move(repo), std::move(*key), std::move(body), std::move(form), std::move(turn));
}

namespace {

AppError invalid_read_arguments() { return AppError::ValidationError("Invalid arguments of a stored state read"); }

// The arguments of a stored state read: a small JSON object, as the raw body or the JSON form.
std::optional<nlohmann::json> read_arguments(const framework::InvokeBody& body) {
  if (!body.is_raw()) return body.json().is_object() ? std::optional<nlohmann::json>(body.json()) : std::nullopt;
  const auto& bytes = body.bytes();
  // With exceptions switched off, malformed JSON comes back as a discarded value, which the next
  // line turns into none.
  auto parsed = nlohmann::json::parse(bytes.begin(), bytes.end(), nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
  return parsed;
}

std::optional<std::string> text_argument(const nlohmann::json& args, const char* name) {
  auto it = args.find(name);
  if (it == args.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The parser stores 12 as unsigned, -1 as signed and 3.0 as a float, so of these only 12 is
// accepted; zero passes too. Nothing is converted, so the text "12" is refused.
std::optional<std::size_t> count_argument(const nlohmann::json& args, const char* name) {
  auto it = args.find(name);
  if (it == args.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<std::size_t>();
}

runtime::Task<Result<std::optional<std::string>>> read_head_in_turn(SettingsRepositoryPtr repo,
                                                                    framework::InvokeBody body,
                                                                    db_utils::StateTurn turn) {
  if (!repo) co_return fail(no_repository());
  auto args = read_arguments(body);
  auto base = args ? text_argument(*args, "base") : std::nullopt;
  auto window = args ? count_argument(*args, "window") : std::nullopt;
  // A missing argument, one of the wrong type and a malformed base all end in the same error,
  // before the stored state is read.
  if (!base || !window || !db_utils::valid_state_base(*base)) co_return fail(invalid_read_arguments());
  co_return co_await db_utils::read_state_head(*repo, std::move(*base), *window, std::move(turn));
}

runtime::Task<Result<std::string>> read_items_in_turn(SettingsRepositoryPtr repo, framework::InvokeBody body,
                                                      db_utils::StateTurn turn) {
  if (!repo) co_return fail(no_repository());
  auto args = read_arguments(body);
  auto base = args ? text_argument(*args, "base") : std::nullopt;
  auto list = args ? text_argument(*args, "list") : std::nullopt;
  auto from = args ? count_argument(*args, "from") : std::nullopt;
  if (!base || !from || !list || (*list != "recordings" && *list != "voiceItems")) co_return fail(invalid_read_arguments());
  // The check above leaves just two names, so anything but "recordings" is "voiceItems" here.
  const std::size_t member = *list == "recordings" ? db_utils::kRecordingsMember : db_utils::kVoiceItemsMember;
  co_return co_await db_utils::read_state_items(*repo, std::move(*base), member, *from, std::move(turn));
}

}  // namespace

runtime::Task<Result<std::optional<std::string>>> get_state_head_command(SettingsRepositoryPtr repo,
                                                                         framework::InvokeBody body) {
  // The turn is taken before the arguments are looked at, since they are parsed only when the task
  // runs.
  auto turn = turn_for(repo, db_utils::kStateKey);
  return read_head_in_turn(std::move(repo), std::move(body), std::move(turn));
}

runtime::Task<Result<std::string>> get_state_items_command(SettingsRepositoryPtr repo, framework::InvokeBody body) {
  auto turn = turn_for(repo, db_utils::kStateKey);
  return read_items_in_turn(std::move(repo), std::move(body), std::move(turn));
}

// With a repository the stored value alone decides: no value, or any text but exactly "true",
// means not completed. The in-memory flag answers only without one, and an unset getter or an
// empty answer counts as false.
runtime::Task<Result<bool>> is_onboarding_completed_command(SettingsRepositoryPtr repo, OnboardingFlag flag) {
  if (repo) {
    std::string key = kOnboardingKey;
    auto value = co_await repo->get_value(key);
    if (!value) co_return fail(value.error());
    co_return value->has_value() && **value == "true";
  }
  co_return flag.get && flag.get().value_or(false);
}

runtime::Task<Status> set_onboarding_completed_command(SettingsRepositoryPtr repo, OnboardingFlag flag) {
  // The in-memory flag is set first, so it holds the answer when there is no repository, and it
  // stays set when storing fails and that error is returned.
  if (flag.set) flag.set(true);
  if (!repo) co_return Status{};
  std::string key = kOnboardingKey;
  std::string value = "true";
  auto st = co_await repo->set_value(key, value);
  co_return st;
}

// Surrounding whitespace is ignored, but the id must otherwise match exactly, including case. The
// trimmed text is also what the error messages show.
Status open_system_settings_section_command(const std::string& section, SettingsPaneOpener& opener) {
  std::string trimmed(utils::trim_unicode_whitespace(section));
  for (const auto& [id, target] : kSections) {
    if (trimmed != id) continue;
    if (auto opened = opener.open_settings_pane(target); !opened)
      return fail(AppError::ExternalServiceError("Failed to open macOS System Settings for '" + trimmed +
                                                 "': " + opened.error()));
    return {};
  }
  return fail(AppError::InvalidArgument("Unsupported macOS settings section: " + trimmed));
}

}  // namespace vantrel::local_commands
