/*
 * Supplies the default addresses of RegionSettings from the build configuration; the two server
 * URLs are copied unchanged.
 */
#include "region/region_settings.hpp"

#include <string_view>

#include "vantrel/build_config.hpp"

namespace vantrel::region {

std::string default_geo_url() {
  // Trailing slashes are removed first, so a site value ending in "/" does not give "//api/geo".
  std::string_view site = build_config::kHttpReferer;
  while (!site.empty() && site.back() == '/') site.remove_suffix(1);
  return std::string(site) + "/api/geo";
}

std::string default_us_server_url() { return std::string(build_config::kApiUsBaseUrl); }
std::string default_eu_server_url() { return std::string(build_config::kApiEuBaseUrl); }

}  // namespace vantrel::region
