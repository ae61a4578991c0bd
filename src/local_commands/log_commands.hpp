#pragma once
// The page's error reports (stored in the error log) and its log-file lines.

#include <memory>
#include <optional>
#include <string>

#include "db_utils/error_log_repository.hpp"
#include "error/app_error.hpp"
#include "runtime/task.hpp"

namespace vantrel::local_commands {

struct ClientErrorReport {
  std::string level;
  std::string error_type;
  std::string message;
  std::optional<std::string> context, stack, metadata, app_version, platform;
};

// Stores the report as it was received; without a repository it is dropped with a warning.
runtime::Task<Status> log_client_error(db_utils::ErrorLogRepositoryPtr repo, ClientErrorReport report);

// Appends `content` and a line feed to `rel_path` inside the application data directory
// (`data_dir`; empty: the XDG data folder). An absolute path, "..", or a link leading out is
// refused with InvalidPath.
runtime::Task<Status> append_to_log_file(std::string rel_path, std::string content, std::string data_dir = {});

}  // namespace vantrel::local_commands
