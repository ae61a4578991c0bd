#pragma once
// The rows of the video commands: remux in place and analysis.

#include <vector>

#include "commands/command_rows.hpp"

namespace vantrel::commands {

std::vector<CommandRow> video_command_rows();

}  // namespace vantrel::commands
