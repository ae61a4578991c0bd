/*
 * Reads, merges and writes back metadata documents held as JSON text. Stored text that does not
 * parse is treated like a missing document instead of raising an error, so callers get a usable
 * result or none.
 */
#include "jobs/job_metadata.hpp"

#include "runtime/json.hpp"

namespace vantrel::jobs {

namespace json = runtime::json;

// With taskData {"a":1} stored, merging taskData {"b":2} gives {"a":1,"b":2}. A null value is
// stored as null and does not remove the key, and a target that is not an object is left alone.
void deep_merge_json(nlohmann::json& target, const std::string& key, const nlohmann::json& value) {
  if (!target.is_object()) return;
  auto it = target.find(key);
  if (it != target.end() && it->is_object() && value.is_object()) {
    for (auto entry = value.begin(); entry != value.end(); ++entry) deep_merge_json(*it, entry.key(), entry.value());
    return;
  }
  target[key] = value;
}

bool is_json_text(std::string_view text) { return json::parse(text).has_value(); }

nlohmann::json metadata_object(const std::optional<std::string>& stored) {
  if (stored) {
    auto parsed = json::parse(*stored);
    if (parsed && parsed->is_object()) return std::move(*parsed);
  }
  return nlohmann::json::object();
}

std::optional<std::string> merge_result_metadata(const std::optional<std::string>& stored,
                                                 const std::optional<nlohmann::json>& result) {
  std::optional<nlohmann::json> parsed;
  if (stored) {
    if (auto p = json::parse(*stored)) parsed = std::move(*p);
  }
  // Unreadable stored text with no result also gives none.
  if (!parsed) return result ? std::optional<std::string>(json::to_text(*result)) : std::nullopt;
  if (result && parsed->is_object() && result->is_object()) {
    for (auto it = result->begin(); it != result->end(); ++it) (*parsed)[it.key()] = it.value();
  }
  return json::to_text(*parsed);
}

std::optional<double> metadata_task_cost(std::string_view metadata) {
  auto parsed = json::parse(metadata);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  auto td = parsed->find("taskData");
  if (td == parsed->end() || !td->is_object()) return std::nullopt;
  auto cost = td->find("actualCost");
  // A cost stored as a string, such as "0.5", counts as absent.
  if (cost == td->end() || !cost->is_number()) return std::nullopt;
  return cost->get<double>();
}

}  // namespace vantrel::jobs
