#pragma once
// Command-table rows of the path and directory commands (bodies in src/local_commands/).

#include <vector>

#include "commands/command_rows.hpp"

namespace vantrel::commands {
std::vector<CommandRow> path_command_rows();
}  // namespace vantrel::commands
