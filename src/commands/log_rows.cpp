/*
 * Builds the table rows through which a page reports a client error or appends text to a log file.
 * Each row pairs a command name and an argument list with a lambda, which gets the decoded
 * arguments in list order and moves them on to a body in local_commands. Both rows are
 * asynchronous and give their errors in serializable form.
 */
#include "commands/log_rows.hpp"

#include "local_commands/log_commands.hpp"

namespace vantrel::commands {

std::vector<CommandRow> log_command_rows() {
  using namespace rows;
  using framework::AppHandle;
  using OptText = std::optional<std::string>;
  namespace lc = local_commands;
  return {
      row<Mode::async, ErrorForm::serializable>(
          "log_client_error",
          params(app_handle(), arg<std::string>("level"), arg<std::string>("errorType"), arg<std::string>("message"),
                 arg<OptText>("context"), arg<OptText>("stack"), arg<OptText>("metadata"), arg<OptText>("appVersion"),
                 arg<OptText>("platform")),
          [](AppHandle app, std::string level, std::string type, std::string message, OptText context, OptText stack,
             OptText metadata, OptText version, OptText platform) {
            // Filled by position: the order must follow the fields of ClientErrorReport, since two
            // swapped strings would still compile.
            lc::ClientErrorReport r{std::move(level), std::move(type), std::move(message), std::move(context),
                                    std::move(stack), std::move(metadata), std::move(version), std::move(platform)};
            return lc::log_client_error(app.try_state<db_utils::ErrorLogRepository>(), std::move(r));
          }),
      row<Mode::async, ErrorForm::serializable>(
          "append_to_log_file", params(app_handle("app"), arg<std::string>("relPath"), arg<std::string>("content")),
          [](AppHandle, std::string rel, std::string content) {
            return lc::append_to_log_file(std::move(rel), std::move(content));
          }),
  };
}

}  // namespace vantrel::commands
