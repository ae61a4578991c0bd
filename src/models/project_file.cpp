/*
 * Turns a project file listing into JSON text: each entry writes its own object under camelCase
 * keys, and the vector is encoded as a whole.
 */
#include "models/project_file.hpp"

#include "runtime/json.hpp"

namespace vantrel::models {

namespace json = runtime::json;

json::OrderedValue ProjectFileInfo::to_json() const {
  return json::ObjectWriter()
      .field("path", path)
      .field("name", name)
      .field("size", size)
      .field("modifiedAt", modified_at)
      .field("isBinary", is_binary)
      .take();
}

std::string project_files_to_json_string(const std::vector<ProjectFileInfo>& files) {
  return json::to_text(json::encode(files));
}

}  // namespace vantrel::models
