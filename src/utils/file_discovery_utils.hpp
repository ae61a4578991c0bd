#pragma once
// The walk over a project's files: hidden entries, tool and build folders and similar clutter
// are left out; links are neither listed nor followed. Blocking; run via runtime::blocking.

#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "error/app_error.hpp"

namespace vantrel::utils {

// Sorted (component by component) relative paths of the regular files beneath `directory`.
// FileSystemError "Path is not a directory: {}".
Result<std::vector<std::string>> get_all_non_ignored_files(std::string_view directory);
std::vector<std::string> collect_files(std::string_view root);
void collect_files_recursive(const std::string& root, const std::string& current,
                             const std::unordered_set<std::string>& ignored,
                             std::unordered_set<std::string>& visited, std::vector<std::string>& out);

// By the lower-cased extension of the final component alone; the file is never opened.
bool is_binary_file_fast(std::string_view path);

// Orders paths component by component, each component by its bytes ("a/b" < "a-b").
bool path_component_less(std::string_view a, std::string_view b);

}  // namespace vantrel::utils
