#pragma once
// Helpers for the metadata document of background_jobs (JSON text; the column may be NULL).
// Every document this system writes is valid JSON: the table's JSON indexes refuse anything else.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace vantrel::jobs {

// Sets target[key] = value; when both the current value and the new one are objects, merges
// entry by entry with the same rule instead (arrays are replaced, never merged).
void deep_merge_json(nlohmann::json& target, const std::string& key, const nlohmann::json& value);

// True when text is one valid JSON document.
bool is_json_text(std::string_view text);

// The stored document as a JSON object: {} for none, text that is not JSON, or JSON that is not
// an object.
nlohmann::json metadata_object(const std::optional<std::string>& stored);

// The document a completed job keeps: a stored object gains every top-level member of the result
// object (the result's value wins; nested objects are replaced whole); with no stored document, or
// one that is not JSON, the result becomes the document; when either side is not an object the
// stored document stays as it is. None when there is nothing to write.
std::optional<std::string> merge_result_metadata(const std::optional<std::string>& stored,
                                                 const std::optional<nlohmann::json>& result);

// taskData.actualCost of a metadata text, when it parses and that member is a number.
std::optional<double> metadata_task_cost(std::string_view metadata);

}  // namespace vantrel::jobs
