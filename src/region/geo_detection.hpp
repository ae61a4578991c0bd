#pragma once
// Finds the user's country and maps it to one of the two server regions, "us" or "eu".
//
// Two services are asked, each at most once per call and each bounded by its own time-out:
// first the product web site's geolocation endpoint (only its X-User-Country header is read),
// then, only when that gave no country, the CDN's trace page (only its "loc=" line is read).
// Nothing is cached and nothing is logged; errors are plain texts, which the page receives as
// the rejection value and start-up treats as region "eu".

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "region/region_settings.hpp"
#include "runtime/task.hpp"

namespace vantrel::region {

inline constexpr const char* kDetectionUserAgent = "Vantrel-Desktop/1.0";
// The country of a detection that found none.
inline constexpr const char* kUnknownCountry = "XX";

struct GeoDetectionResponse {
  std::string country;  // as found, or "XX"
  std::string region;   // "us" or "eu"

  // {"country": ..., "region": ...}
  nlohmann::ordered_json to_json() const;
  friend bool operator==(const GeoDetectionResponse&, const GeoDetectionResponse&) = default;
};

// True for exactly the 39 upper-case ISO 3166 alpha-2 codes of North America (case-sensitive).
bool is_north_america_country(std::string_view country) noexcept;
// "us" for a North-American country, "eu" for anything else ("XX" included).
std::string_view region_for_country(std::string_view country) noexcept;

// The two-character country of the first "loc=" line of a trace body (lines split at LF, one CR
// before it dropped, the value trimmed); none when there is no such line or when that first line
// does not hold exactly two characters.
std::optional<std::string> parse_cloudflare_trace_loc(std::string_view body);

// The usable country of an X-User-Country value: none when a byte is neither a tab nor visible
// ASCII or when nothing is left after trimming white space; otherwise the trimmed text as sent.
std::optional<std::string> country_from_header(std::string_view value);

// The detection. Errors: "Failed to build geo API client: {}", "Failed to call Cloudflare
// trace: {}", "Failed to read Cloudflare trace: {}". Uses geo_url, trace_url and
// detection_timeout of the settings.
runtime::Task<std::expected<GeoDetectionResponse, std::string>> detect_user_region(RegionSettings settings = {});

}  // namespace vantrel::region
