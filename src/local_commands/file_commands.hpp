#pragma once
// The file commands of the page: recording output files, file content, delete, directories,
// moves, and project file listings.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "error/app_error.hpp"
#include "models/project_file.hpp"
#include "runtime/task.hpp"

namespace vantrel::local_commands {

using runtime::Task;

Task<Result<std::string>> create_unique_filepath_command(std::string request_id, std::string session_name,
                                                          std::string extension,
                                                          std::optional<std::string> project_directory,
                                                          std::optional<std::string> target_dir_name);

// `x_file_path`: the header's value (percent-encoded UTF-8), none when absent; `raw_body`: the
// bytes, or null when the request carried a JSON body.
Task<Status> append_binary_file_raw_command(std::optional<std::string> x_file_path,
                                            const std::vector<std::uint8_t>* raw_body);
// The header value decoded; none when it is not visible ASCII, not valid percent-encoding, not
// UTF-8, or holds a NUL.
std::optional<std::string> decode_file_path_header(std::string_view value);

Task<Result<std::string>> read_file_content_command(std::string path, std::optional<std::string> project_directory,
                                                     std::optional<std::string> encoding);
Task<Status> write_file_content_command(std::string path, std::string content,
                                        std::optional<std::string> project_directory);
Task<Status> delete_file_command(std::string path, std::optional<std::string> project_directory);
Task<Status> create_directory_command(std::string path, std::optional<std::string> project_directory);
Task<Status> move_file_command(std::string source_path, std::string destination_path,
                               std::optional<std::string> project_directory, std::optional<bool> overwrite);

// Errors are plain texts.
Task<std::expected<std::vector<models::ProjectFileInfo>, std::string>> list_project_files_command(
    std::string project_directory);
Task<std::expected<std::vector<models::ProjectFileInfo>, std::string>> get_files_metadata_command(
    std::vector<std::string> file_paths, std::optional<std::string> project_directory);

}  // namespace vantrel::local_commands
