#pragma once
// One entry of a project file listing (written only).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace vantrel::models {

struct ProjectFileInfo {
  std::string path;
  std::string name;                       // the path's last component
  std::optional<std::uint64_t> size;      // none unless a regular file with readable metadata
  std::optional<std::int64_t> modified_at;  // Unix milliseconds; none when unreadable or before 1970
  bool is_binary = false;

  friend bool operator==(const ProjectFileInfo&, const ProjectFileInfo&) = default;
  // {"path":..,"name":..,"size":..|null,"modifiedAt":..|null,"isBinary":..}
  nlohmann::ordered_json to_json() const;
};

// A JSON array of the entries, in the given order.
std::string project_files_to_json_string(const std::vector<ProjectFileInfo>& files);

}  // namespace vantrel::models
