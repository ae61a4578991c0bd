#pragma once
// The program's IPC command table: the rows of every feature area joined into one table, and its
// installation as the application's command handler.

#include <memory>
#include <vector>

#include "error/app_error.hpp"
#include "framework/builder.hpp"

namespace vantrel::commands {
class CommandTable;
struct CommandRow;
}  // namespace vantrel::commands

namespace vantrel {

// Every row of the table, feature by feature, in the order of the feature list.
std::vector<commands::CommandRow> all_command_rows();

// The table of all rows; fails when two features declare the same command.
Result<std::shared_ptr<const commands::CommandTable>> build_command_table();

// Builds the table and sets it as the builder's command handler.
Status install_command_table(framework::Builder& builder);

}  // namespace vantrel
