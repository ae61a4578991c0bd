#include "commands/shortcut_rows.hpp"

#include "shortcuts/native_modifier_shortcuts.hpp"
#include "shortcuts/shortcut_configuration.hpp"

namespace vantrel::commands {
namespace {

using framework::AppHandle;
using TextOutcome = std::expected<void, std::string>;

TextOutcome register_native_modifier_shortcut_command(AppHandle app, std::string shortcut,
                                                      std::optional<bool> request_accessibility_permission) {
  return shortcuts::native_modifier_shortcuts().register_shortcut(
      app, shortcut, request_accessibility_permission.value_or(false));
}

TextOutcome unregister_native_modifier_shortcut_command(std::string shortcut) {
  return shortcuts::native_modifier_shortcuts().unregister_shortcut(shortcut);
}

std::expected<bool, std::string> is_native_modifier_shortcut_registered_command(std::string shortcut) {
  return shortcuts::native_modifier_shortcuts().is_registered(shortcut);
}

}  // namespace

std::vector<CommandRow> shortcut_command_rows() {
  using namespace rows;
  return {
      row<Mode::sync, ErrorForm::text>("clear_native_shortcuts_command", params(app_handle()),
                                       &shortcuts::clear_native_shortcuts_command),
      row<Mode::sync, ErrorForm::text>(
          "configure_native_shortcuts_command",
          params(app_handle(), arg<std::string>("videoShortcut"), arg<std::string>("voiceShortcut"),
                 arg<std::optional<bool>>("requestAccessibilityPermission")),
          &shortcuts::configure_native_shortcuts_command),
      row<Mode::sync, ErrorForm::text>("is_native_modifier_shortcut_registered_command",
                                       params(arg<std::string>("shortcut")),
                                       &is_native_modifier_shortcut_registered_command),
      row<Mode::sync, ErrorForm::text>("register_native_modifier_shortcut_command",
                                       params(app_handle(), arg<std::string>("shortcut"),
                                              arg<std::optional<bool>>("requestAccessibilityPermission")),
                                       &register_native_modifier_shortcut_command),
      row<Mode::sync, ErrorForm::text>("set_dictation_listening_command",
                                       params(app_handle(), arg<bool>("listening")),
                                       &shortcuts::set_dictation_listening_command),
      row<Mode::sync, ErrorForm::text>("unregister_native_modifier_shortcut_command",
                                       params(arg<std::string>("shortcut")),
                                       &unregister_native_modifier_shortcut_command),
  };
}

}  // namespace vantrel::commands
