/*
 * Fetches the list of selectable servers by trying several sources until one answers.
 * fetch_available_regions creates one HTTP client and passes each source to ask_bounded, which
 * puts a time limit around ask_source; that in turn sends the request and parses the body. A
 * failure at any of these steps becomes an empty optional, which moves the loop on to the next
 * source. When no source answers, or the client cannot be built, the list comes from the settings
 * alone.
 */
#include "region/server_regions.hpp"

#include <exception>
#include <memory>
#include <utility>

#include "api_clients/http_client.hpp"
#include "runtime/json.hpp"
#include "runtime/log.hpp"
#include "runtime/timeout.hpp"

namespace vantrel::region {
namespace {

using api_clients::HttpClient;
using api_clients::HttpRequest;
using Regions = std::vector<ServerRegionInfo>;

const log::Logger* logger() { return log::get("app::region::server_regions"); }

runtime::Task<std::optional<Regions>> ask_source(std::shared_ptr<HttpClient> client, std::string base) {
  auto request = HttpRequest::get(api_clients::build_url(base, kRegionsPath));
  auto reply = co_await client->send(std::move(request));
  // Two different failures end here: no reply at all, and a reply whose status is not a success.
  // The order matters, since ok() may be asked only of a reply that exists.
  if (!reply || !reply->ok()) co_return std::nullopt;
  auto regions = parse_region_list(reply->body);
  if (!regions) co_return std::nullopt;
  co_return std::move(*regions);
}

// The source's list, or none when it failed or did not answer within the bound.
runtime::Task<std::optional<Regions>> ask_bounded(std::shared_ptr<HttpClient> client, std::string base,
                                                  std::chrono::milliseconds bound) {
  auto op = ask_source(std::move(client), std::move(base));
  // The outer optional tells whether the task ended in time, the inner one whether the source gave
  // a usable list. The caller treats both failures alike, so they are folded into one.
  std::optional<std::optional<Regions>> answer = co_await runtime::with_timeout(bound, std::move(op));
  if (!answer) co_return std::nullopt;
  co_return std::move(*answer);
}

}  // namespace

Result<ServerRegionInfo> ServerRegionInfo::from_json(const nlohmann::json& v, std::string_view path) {
  runtime::json::ObjectReader r(v, "ServerRegionInfo", path);
  ServerRegionInfo info;
  r.required("label", info.label).required("url", info.url);
  return std::move(r).finish(std::move(info));
}

nlohmann::ordered_json ServerRegionInfo::to_json() const {
  return runtime::json::ObjectWriter().field("label", label).field("url", url).take();
}

std::vector<ServerRegionInfo> builtin_regions(const RegionSettings& settings) {
  return {ServerRegionInfo{"US (Default)", settings.us_server_url}, ServerRegionInfo{"EU", settings.eu_server_url}};
}

Result<std::vector<ServerRegionInfo>> parse_region_list(std::string_view body) {
  return runtime::json::decode_text<Regions>(body, "regions");
}

runtime::Task<std::vector<ServerRegionInfo>> fetch_available_regions(std::optional<std::string> current_server_url,
                                                                     RegionSettings settings) {
  std::shared_ptr<HttpClient> client;
  try {
    api_clients::HttpClientSettings client_settings;
    // The client's own bound matches the runtime timer's, as a backstop.
    client_settings.total_timeout = settings.region_source_timeout;
    client = std::make_shared<HttpClient>(std::move(client_settings));
  } catch (const std::exception&) {
    // Without a client no source can be asked, so the built-in pair is returned at once.
    co_return builtin_regions(settings);
  }
  const auto bound = settings.region_source_timeout;

  if (current_server_url) {
    std::string base(api_clients::trim_trailing_slashes(*current_server_url));
    auto op = ask_bounded(client, std::move(base), bound);
    auto regions = co_await std::move(op);
    // This tests that a list was received, not that it has entries: an empty array from the
    // current server is returned as it is, and the built-in servers are not asked.
    if (regions) {
      logger()->info("Fetched server regions from current server: {}", *current_server_url);
      co_return std::move(*regions);
    }
  }
  // The pointers stay valid across the awaits because settings is a by-value parameter and lives
  // in the coroutine's frame.
  for (const std::string* base : {&settings.us_server_url, &settings.eu_server_url}) {
    auto op = ask_bounded(client, *base, bound);
    auto regions = co_await std::move(op);
    if (regions) co_return std::move(*regions);
  }
  co_return builtin_regions(settings);
}

}  // namespace vantrel::region
