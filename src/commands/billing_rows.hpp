#pragma once
// The rows of the billing and consent commands (bodies in src/billing/billing_commands.*).

#include <vector>

#include "commands/command_rows.hpp"

namespace vantrel::commands {

std::vector<CommandRow> billing_command_rows();

}  // namespace vantrel::commands
