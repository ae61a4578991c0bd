#pragma once
// Command-table rows of the key/value settings, onboarding and settings-pane commands (bodies in
// src/local_commands/).

#include <vector>

#include "commands/command_rows.hpp"

namespace vantrel::commands {
std::vector<CommandRow> settings_command_rows();
}  // namespace vantrel::commands
