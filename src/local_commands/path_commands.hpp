#pragma once
// Path arithmetic and the well-known directories for the page.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "error/app_error.hpp"
#include "runtime/task.hpp"

namespace vantrel::local_commands {

std::string path_join_command(const std::vector<std::string>& paths);
// ValidationError "Path has no parent directory".
Result<std::string> path_dirname_command(const std::string& path);
// ValidationError "Path has no file name component".
Result<std::string> path_basename_command(const std::string& path);
std::string path_extname_command(const std::string& path);
bool path_is_absolute_command(const std::string& path);
std::string sanitize_filename_command(const std::string& name);
Result<std::string> normalize_path_command(const std::string& path, std::optional<bool> add_trailing_slash);
// The error is the plain display text.
std::expected<std::string, std::string> get_home_directory_command();
runtime::Task<Result<std::string>> get_app_data_directory_command();
runtime::Task<Result<std::string>> get_temp_dir_command();
runtime::Task<Result<std::uint64_t>> get_disk_space_command(std::string path);

}  // namespace vantrel::local_commands
