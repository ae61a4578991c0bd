#pragma once
// Command-table rows of the native shortcuts: register_native_modifier_shortcut_command,
// unregister_native_modifier_shortcut_command, is_native_modifier_shortcut_registered_command,
// configure_native_shortcuts_command, clear_native_shortcuts_command and
// set_dictation_listening_command (all asynchronous, run one at a time in the order they arrive,
// their failures a plain message text).

#include <vector>

#include "commands/command_rows.hpp"

namespace vantrel::commands {
std::vector<CommandRow> shortcut_command_rows();
}  // namespace vantrel::commands
