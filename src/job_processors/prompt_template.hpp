#pragma once
// The inputs of one prompt composition and the filling of a system prompt template with them.
//
// A template marks the places to fill with {{NAME}} placeholders. It is filled in one pass from
// left to right: inserted values are never scanned again, so a file that holds placeholder text
// reaches the model unchanged. A line of the template that holds nothing but placeholders
// without a value is dropped; runs of three or more line feeds in the template's own text shrink
// to two, and the template's outer white space is trimmed. Inserted values are never altered.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/task_type.hpp"

namespace vantrel::job_processors {

// File path to file text, ordered by path (the order in which files are shown to the model).
using FileContents = std::map<std::string, std::string>;

struct UnifiedPromptContext {
  std::string project_directory;
  std::string task_description;
  std::optional<std::string> custom_instructions;
  std::optional<std::string> model_name;
  std::optional<std::string> session_name;
  std::optional<FileContents> file_contents;
  std::optional<std::string> directory_tree;
  std::optional<std::string> language;
  std::optional<std::vector<std::string>> selected_files;  // not read by composition
  std::optional<std::map<std::string, std::string>> extra;  // not read by composition
  models::TaskType task_type = models::TaskType::Unknown;
};

// The filled template; `today` is the UTC date ("%Y-%m-%d") used for {{CURRENT_DATE}} (none:
// the current date).
std::string process_template(std::string_view template_text, const UnifiedPromptContext& context,
                             std::optional<std::string> today = std::nullopt);

// "file_contents", "directory_tree", "custom_instructions", each when that field is present.
std::vector<std::string> get_context_sections_used(const UnifiedPromptContext& context);

// "<file_contents>\n" + one element per file + "</file_contents>", or "" without files.
std::string build_file_section(const UnifiedPromptContext& context);
// "<project_structure>\n{}\n</project_structure>", or "" without a tree that is not blank.
std::string build_tree_section(const UnifiedPromptContext& context);

// Every run of white space holding three or more line feeds becomes two line feeds, from its
// first line feed to its last (white space in the Unicode sense).
std::string collapse_blank_line_runs(std::string_view text);

}  // namespace vantrel::job_processors
