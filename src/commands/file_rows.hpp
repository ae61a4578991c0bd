#pragma once
// Command-table rows of the recording-output, file content, move and project-file commands
// (bodies in src/local_commands/).

#include <vector>

#include "commands/command_rows.hpp"

namespace vantrel::commands {
std::vector<CommandRow> file_command_rows();
}  // namespace vantrel::commands
