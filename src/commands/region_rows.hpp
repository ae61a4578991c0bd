#pragma once
// Command-table rows of region detection, the server regions and selection, and the file reveal
// (bodies in src/region/).

#include <vector>

#include "commands/command_rows.hpp"

namespace vantrel::commands {
std::vector<CommandRow> region_command_rows();
}  // namespace vantrel::commands
