#include "commands/shortcut_rows.hpp"

#include <functional>
#include <optional>
#include <string>
#include <type_traits>

#include "runtime/json.hpp"

#include "shortcuts/native_modifier_shortcuts.hpp"
#include "shortcuts/shortcut_configuration.hpp"
#include "shortcuts/shortcut_thread.hpp"

namespace vantrel::commands {
namespace {

using framework::AppHandle;
using TextOutcome = std::expected<void, std::string>;

// The shortcut commands that wait for the X server (a grab is a round trip of the service's own
// connection, the modifier listener opens a display) take their place on the shortcut thread when
// the call arrives (the dispatcher makes a row's task on the delivering thread, in arrival order):
// they run one after another in that order, so that what the page asked last is what is
// registered, and each call answers within its bound even while the one before it hangs. The
// lookup answers from the registry at once.

template <typename R>
runtime::Task<Outcome> outcome_of(runtime::Task<R> operation) {
  auto result = co_await std::move(operation);
  co_return detail::convert<ErrorForm::text>(std::move(result));
}

// The arguments as the row's own decoding reads them; none when one does not decode (the row's
// decoding then answers the call, and nothing is queued).
const runtime::json::Value* args_of(const framework::Invocation& inv) {
  if (inv.body.is_raw() || !inv.body.json().is_object()) return nullptr;
  return &inv.body.json();
}
std::optional<std::string> text_arg(const framework::Invocation& inv, const char* key) {
  const auto* args = args_of(inv);
  if (!args) return std::nullopt;
  auto it = args->find(key);
  if (it == args->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}
std::optional<bool> bool_arg(const framework::Invocation& inv, const char* key) {
  const auto* args = args_of(inv);
  if (!args) return std::nullopt;
  auto it = args->find(key);
  if (it == args->end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}
// Absent and null are false; another kind does not decode.
std::optional<bool> optional_flag(const framework::Invocation& inv, const char* key) {
  const auto* args = args_of(inv);
  if (!args) return std::nullopt;
  auto it = args->find(key);
  if (it == args->end() || it->is_null()) return false;
  if (!it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

using Issue = std::function<std::optional<runtime::Task<Outcome>>(const framework::Invocation&)>;
CommandRow issued_on_arrival(CommandRow row, Issue issue) {
  auto decoded = row.run_async;
  row.run_async = [decoded, issue](framework::Invocation inv) -> runtime::Task<Outcome> {
    if (inv.app) {
      if (auto issued = issue(inv)) return std::move(*issued);
    }
    return decoded(std::move(inv));
  };
  return row;
}

// The bodies: each takes its place on the shortcut thread when it is called.
runtime::Task<shortcuts::ConfigureOutcome> configure_native_shortcuts_command(AppHandle app, std::string video,
                                                                              std::string voice,
                                                                              std::optional<bool> request) {
  return shortcuts::configure_native_shortcuts(std::move(app), std::move(video), std::move(voice),
                                               request.value_or(false));
}
runtime::Task<TextOutcome> clear_native_shortcuts_command(AppHandle app) {
  return shortcuts::clear_native_shortcuts(std::move(app));
}
runtime::Task<TextOutcome> set_dictation_listening_command(AppHandle app, bool listening) {
  return shortcuts::set_dictation_listening(std::move(app), listening);
}

runtime::Task<TextOutcome> flattened(runtime::Task<std::expected<TextOutcome, std::string>> operation) {
  auto result = co_await std::move(operation);
  if (!result) co_return std::unexpected(std::move(result).error());
  co_return std::move(*result);
}
// The registration starts the modifier listener (a display of its own, its start bounded) and may
// open the settings pane.
runtime::Task<TextOutcome> register_native_modifier_shortcut_command(AppHandle app, std::string shortcut,
                                                                     std::optional<bool> request) {
  return flattened(shortcuts::run_on_shortcut_thread([app = std::move(app), shortcut = std::move(shortcut), request] {
    return shortcuts::native_modifier_shortcuts().register_shortcut(app, shortcut, request.value_or(false));
  }));
}
// On the shortcut thread too: an unregistration sent after a registration finds it made.
runtime::Task<TextOutcome> unregister_native_modifier_shortcut_command(std::string shortcut) {
  return flattened(shortcuts::run_on_shortcut_thread(
      [shortcut = std::move(shortcut)] { return shortcuts::native_modifier_shortcuts().unregister_shortcut(shortcut); }));
}

// The same calls made on arrival, from the arguments as the row's own decoding reads them.
std::optional<runtime::Task<Outcome>> issue_configure(const framework::Invocation& inv) {
  auto video = text_arg(inv, "videoShortcut");
  auto voice = text_arg(inv, "voiceShortcut");
  auto request = optional_flag(inv, "requestAccessibilityPermission");
  if (!video || !voice || !request) return std::nullopt;
  return outcome_of(configure_native_shortcuts_command(inv.app, std::move(*video), std::move(*voice), *request));
}
std::optional<runtime::Task<Outcome>> issue_clear(const framework::Invocation& inv) {
  return outcome_of(clear_native_shortcuts_command(inv.app));
}
std::optional<runtime::Task<Outcome>> issue_listening(const framework::Invocation& inv) {
  auto listening = bool_arg(inv, "listening");
  if (!listening) return std::nullopt;
  return outcome_of(set_dictation_listening_command(inv.app, *listening));
}
std::optional<runtime::Task<Outcome>> issue_register_modifier(const framework::Invocation& inv) {
  auto shortcut = text_arg(inv, "shortcut");
  auto request = optional_flag(inv, "requestAccessibilityPermission");
  if (!shortcut || !request) return std::nullopt;
  return outcome_of(register_native_modifier_shortcut_command(inv.app, std::move(*shortcut), *request));
}
std::optional<runtime::Task<Outcome>> issue_unregister_modifier(const framework::Invocation& inv) {
  auto shortcut = text_arg(inv, "shortcut");
  if (!shortcut) return std::nullopt;
  return outcome_of(unregister_native_modifier_shortcut_command(std::move(*shortcut)));
}

// The registry's lock is held only for its map updates: no queue.
runtime::Task<std::expected<bool, std::string>> is_native_modifier_shortcut_registered_command(std::string shortcut) {
  co_return shortcuts::native_modifier_shortcuts().is_registered(shortcut);
}

}  // namespace

std::vector<CommandRow> shortcut_command_rows() {
  using namespace rows;
  return {
      issued_on_arrival(row<Mode::async, ErrorForm::text>("clear_native_shortcuts_command", params(app_handle()),
                                                          &clear_native_shortcuts_command),
                        issue_clear),
      issued_on_arrival(row<Mode::async, ErrorForm::text>(
                            "configure_native_shortcuts_command",
                            params(app_handle(), arg<std::string>("videoShortcut"), arg<std::string>("voiceShortcut"),
                                   arg<std::optional<bool>>("requestAccessibilityPermission")),
                            &configure_native_shortcuts_command),
                        issue_configure),
      row<Mode::async, ErrorForm::text>("is_native_modifier_shortcut_registered_command",
                                        params(arg<std::string>("shortcut")),
                                        &is_native_modifier_shortcut_registered_command),
      issued_on_arrival(row<Mode::async, ErrorForm::text>(
                            "register_native_modifier_shortcut_command",
                            params(app_handle(), arg<std::string>("shortcut"),
                                   arg<std::optional<bool>>("requestAccessibilityPermission")),
                            &register_native_modifier_shortcut_command),
                        issue_register_modifier),
      issued_on_arrival(row<Mode::async, ErrorForm::text>("set_dictation_listening_command",
                                                          params(app_handle(), arg<bool>("listening")),
                                                          &set_dictation_listening_command),
                        issue_listening),
      issued_on_arrival(row<Mode::async, ErrorForm::text>("unregister_native_modifier_shortcut_command",
                                                          params(arg<std::string>("shortcut")),
                                                          &unregister_native_modifier_shortcut_command),
                        issue_unregister_modifier),
  };
}

}  // namespace vantrel::commands
