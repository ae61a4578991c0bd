#pragma once
// The server regions offered to the user: the list the current server gives at /config/regions,
// else the built-in US server's, else the built-in EU server's, else the built-in pair.
// Each source is asked without a token and given `region_source_timeout`; a source that fails
// in any way (no answer in time, a status outside 200-299, a body that is not an array of
// regions) is skipped silently.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "error/app_error.hpp"
#include "region/region_settings.hpp"
#include "runtime/task.hpp"

namespace vantrel::region {

inline constexpr const char* kRegionsPath = "/config/regions";

struct ServerRegionInfo {
  std::string label;
  std::string url;

  // Both keys required; other keys ignored.
  static Result<ServerRegionInfo> from_json(const nlohmann::json& v, std::string_view path);
  nlohmann::ordered_json to_json() const;
  friend bool operator==(const ServerRegionInfo&, const ServerRegionInfo&) = default;
};

// [{"US (Default)", us_server_url}, {"EU", eu_server_url}].
std::vector<ServerRegionInfo> builtin_regions(const RegionSettings& settings);

// A usable region-list answer: a JSON array of regions (a key given twice fails), returned as
// sent, an empty array included.
Result<std::vector<ServerRegionInfo>> parse_region_list(std::string_view body);

// `current_server_url` is the server URL of the application state (none: that source is skipped).
// Never fails.
runtime::Task<std::vector<ServerRegionInfo>> fetch_available_regions(std::optional<std::string> current_server_url,
                                                                     RegionSettings settings = {});

}  // namespace vantrel::region
