#pragma once
// Command-table rows of the client error log and log-file commands (bodies in
// src/local_commands/).

#include <vector>

#include "commands/command_rows.hpp"

namespace vantrel::commands {
std::vector<CommandRow> log_command_rows();
}  // namespace vantrel::commands
