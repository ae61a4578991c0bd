#pragma once
// Where region detection and the region list send their requests, and how long each may take.
// A default-constructed value holds the build configuration's addresses; the shell (or a test)
// may register its own RegionSettings in the state store, which the commands then use.

#include <chrono>
#include <string>

namespace vantrel::region {

// The product web site's geolocation endpoint (answers with the header X-User-Country).
std::string default_geo_url();
// The built-in regional API servers.
std::string default_us_server_url();
std::string default_eu_server_url();
// The CDN's public trace page (a plain-text body with a "loc=" line).
inline constexpr const char* kDefaultTraceUrl = "https://www.cloudflare.com/cdn-cgi/trace";

// Each detection request (connection, request, response and body) ends after this long.
inline constexpr std::chrono::milliseconds kDetectionRequestTimeout{2000};
// Each source of the region list is given this long; with three sources asked one after the
// other the whole list is ready within 4.5 s, inside the 5 s the page waits for it.
inline constexpr std::chrono::milliseconds kRegionSourceTimeout{1500};
static_assert(3 * kRegionSourceTimeout < std::chrono::seconds(5), "the region list must end within the page's wait");

struct RegionSettings {
  std::string geo_url = default_geo_url();
  std::string trace_url = kDefaultTraceUrl;
  // Base URLs of the built-in regional API servers (https, no trailing slash).
  std::string us_server_url = default_us_server_url();
  std::string eu_server_url = default_eu_server_url();
  std::chrono::milliseconds detection_timeout = kDetectionRequestTimeout;
  std::chrono::milliseconds region_source_timeout = kRegionSourceTimeout;
};

}  // namespace vantrel::region
