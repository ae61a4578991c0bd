#pragma once
// Command-table rows of the native shortcuts: register_native_modifier_shortcut_command,
// unregister_native_modifier_shortcut_command, is_native_modifier_shortcut_registered_command,
// configure_native_shortcuts_command, clear_native_shortcuts_command and
// set_dictation_listening_command (all asynchronous, their failures a plain message text). The
// others but the lookup run on the shortcut thread one at a time, in the order they arrive, each
// answering within its bound; the lookup answers from the registry at once, and the listening
// announcement once its flag is set (the voice shortcut's registration follows on the shortcut
// thread).

#include <vector>

#include "commands/command_rows.hpp"

namespace vantrel::commands {
std::vector<CommandRow> shortcut_command_rows();
}  // namespace vantrel::commands
