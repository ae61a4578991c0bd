#pragma once
// Session: one row of the `sessions` table as the native side holds it.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vantrel::models {

struct Session {
  std::string id;
  std::string name;
  std::string project_directory;
  std::string project_hash;
  std::optional<std::string> task_description;
  std::optional<std::string> search_term;
  bool search_selected_files_only = false;
  std::optional<std::string> model_used;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  std::vector<std::string> included_files;
  std::vector<std::string> force_excluded_files;
  std::optional<std::string> video_analysis_prompt;
  std::optional<std::string> merge_instructions;

  friend bool operator==(const Session&, const Session&) = default;
};

// A stored time in Unix milliseconds. Rows carry seconds (the schema's defaults) or
// milliseconds (the session write-back); a value below 10^11 is taken as seconds.
std::int64_t session_time_millis(std::int64_t stored) noexcept;

}  // namespace vantrel::models
