/*
 * Joins the rows of the listed features into one vector and hands it to CommandTable::build, whose
 * result supplies the builder's invoke handler. The same macro list is expanded twice, first to
 * declare the row functions and then to call them, so one added line both declares and appends a
 * feature. The order of the list becomes the order of the rows.
 */
#include "commands/command_table.hpp"

#include "commands/command_dispatch.hpp"

// The feature list: one line per feature area, X(<function returning its rows>). The function is
// defined in src/commands/<feature>_rows.cpp and declared by this list, e.g.
//   X(path_command_rows)
#define VANTREL_COMMAND_FEATURES(X) \
  X(file_command_rows)             \
  X(settings_command_rows)         \
  X(path_command_rows)             \
  X(log_command_rows)              \
  X(config_command_rows)           \
  X(region_command_rows)           \
  X(auth_command_rows)             \
  X(billing_command_rows)          \
  X(video_command_rows)            \
  X(dictation_command_rows)        \
  X(shortcut_command_rows)

namespace vantrel {
namespace commands {
#define VANTREL_DECLARE_FEATURE_ROWS(rows_function) std::vector<CommandRow> rows_function();
VANTREL_COMMAND_FEATURES(VANTREL_DECLARE_FEATURE_ROWS)
#undef VANTREL_DECLARE_FEATURE_ROWS
}  // namespace commands

std::vector<commands::CommandRow> all_command_rows() {
  std::vector<commands::CommandRow> rows;
  auto append = [&rows](std::vector<commands::CommandRow> feature) {
    for (auto& row : feature) rows.push_back(std::move(row));
  };
#define VANTREL_APPEND_FEATURE_ROWS(rows_function) append(commands::rows_function());
  VANTREL_COMMAND_FEATURES(VANTREL_APPEND_FEATURE_ROWS)
#undef VANTREL_APPEND_FEATURE_ROWS
  (void)append;
  return rows;
}

Result<std::shared_ptr<const commands::CommandTable>> build_command_table() {
  return commands::CommandTable::build(all_command_rows());
}

// A table that fails to build returns its error before invoke_handler is reached, so the builder
// keeps whatever handler it had before.
Status install_command_table(framework::Builder& builder) {
  auto table = build_command_table();
  if (!table) return fail(table.error());
  builder.invoke_handler((*table)->handler());
  return {};
}

}  // namespace vantrel
