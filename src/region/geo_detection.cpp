/*
 * Works out a country code and the server region that goes with it. detect_user_region builds one
 * HTTP client and uses it for up to two requests, made in turn and each under a time limit. The
 * country starts as "XX"; ask_geolocation may replace it with a header value, and if it is still
 * "XX" fetch_trace downloads a text that parse_cloudflare_trace_loc searches. A failed first
 * request is passed over, while a failed second one ends the detection with an error text. The
 * resulting country is looked up in a fixed table to choose "us" or "eu".
 */
#include "region/geo_detection.hpp"

#include <algorithm>
#include <array>
#include <exception>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "api_clients/http_client.hpp"
#include "runtime/json.hpp"
#include "runtime/timeout.hpp"

namespace vantrel::region {
namespace {

using api_clients::HttpClient;
using api_clients::HttpClientSettings;
using api_clients::HttpRequest;

// The search is linear and compares bytes, so the order of entries does not matter. The size in
// the type must follow the list: too few entries would compile and leave empty views at the end.
constexpr std::array<std::string_view, 39> kNorthAmerica = {
    "AG", "AI", "AW", "BB", "BM", "BQ", "BS", "BZ", "CA", "CR", "CU", "CW", "DM", "DO", "GD", "GL", "GP", "GT", "HN", "HT",
    "JM", "KN", "KY", "LC", "MQ", "MS", "MX", "NI", "PA", "PM", "PR", "SV", "SX", "TC", "TT", "US", "VC", "VG", "VI"};

bool is_space(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) noexcept {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// A timer that runs out brings no error text, so this supplies one: a bound of 2000 ms gives
// "Operation timed out after 2000 milliseconds".
std::string timeout_text(std::chrono::milliseconds bound) {
  return fmt::format("Operation timed out after {} milliseconds", bound.count());
}

HttpRequest detection_request(const std::string& url) {
  return HttpRequest::get(url).header("User-Agent", kDetectionUserAgent);
}

// The country of the geolocation endpoint's answer, or none (a failed request included).
runtime::Task<std::optional<std::string>> ask_geolocation(std::shared_ptr<HttpClient> client, std::string url) {
  auto request = detection_request(url);
  auto stream = co_await client->open(std::move(request));
  if (!stream) co_return std::nullopt;
  std::optional<std::string> country;
  // country_from_header returns a string of its own, so the result does not depend on the stream
  // that is aborted next.
  if (auto value = stream->header("X-User-Country")) country = country_from_header(*value);
  // The body is never read: dropping the stream ends the transfer.
  stream->abort();
  co_return country;
}

// Written by fetch_trace and read by detect_user_region after a time-out. Shared ownership keeps
// it readable once the timed-out task is gone.
struct TracePhase {
  bool reading = false;  // the status and headers are in; the body is being read
};

runtime::Task<std::expected<std::string, std::string>> fetch_trace(std::shared_ptr<HttpClient> client, std::string url,
                                                                   std::shared_ptr<TracePhase> phase) {
  auto request = detection_request(url);
  auto stream = co_await client->open(std::move(request));
  if (!stream) co_return std::unexpected(fmt::format("Failed to call Cloudflare trace: {}", stream.error().message));
  phase->reading = true;
  auto body = co_await stream->read_all();
  if (!body) co_return std::unexpected(fmt::format("Failed to read Cloudflare trace: {}", body.error().message));
  co_return std::move(*body);
}

}  // namespace

nlohmann::ordered_json GeoDetectionResponse::to_json() const {
  return runtime::json::ObjectWriter().field("country", country).field("region", region).take();
}

bool is_north_america_country(std::string_view country) noexcept {
  if (country.size() != 2) return false;
  return std::find(kNorthAmerica.begin(), kNorthAmerica.end(), country) != kNorthAmerica.end();
}

std::string_view region_for_country(std::string_view country) noexcept {
  return is_north_america_country(country) ? "us" : "eu";
}

// For "fl=1\nloc=DE\r\n" the first pass skips "fl=1"; the second cuts "loc=DE\r", drops the CR and
// returns "DE". A last line without LF is still examined, because substr(0, npos) takes the rest.
std::optional<std::string> parse_cloudflare_trace_loc(std::string_view body) {
  while (!body.empty()) {
    std::size_t end = body.find('\n');
    std::string_view line = body.substr(0, end);
    body = end == std::string_view::npos ? std::string_view{} : body.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() <= 3 || !line.starts_with("loc=")) continue;
    std::string_view code = trim(line.substr(4));
    if (code.size() == 2) return std::string(code);
    return std::nullopt;  // only the first "loc=" line counts
  }
  return std::nullopt;
}

std::optional<std::string> country_from_header(std::string_view value) {
  for (char c : value) {
    auto byte = static_cast<unsigned char>(c);
    // Bytes are compared unsigned, so 0xC3 counts as 195 and rejects the whole value; spaces
    // inside the text pass.
    if (byte != '\t' && (byte < 0x20 || byte > 0x7E)) return std::nullopt;
  }
  std::string_view trimmed = trim(value);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

runtime::Task<std::expected<GeoDetectionResponse, std::string>> detect_user_region(RegionSettings settings) {
  const auto bound = settings.detection_timeout;
  std::shared_ptr<HttpClient> client;
  try {
    HttpClientSettings client_settings;
    client_settings.total_timeout = bound;
    client = std::make_shared<HttpClient>(std::move(client_settings));
  } catch (const std::exception& e) {
    co_return std::unexpected(fmt::format("Failed to build geo API client: {}", e.what()));
  }

  // Each request is bounded twice: by the client's own time-out and by a runtime timer (which
  // follows the runtime's clock seam); whichever ends first cancels the transfer.
  std::string country = kUnknownCountry;
  auto geo = ask_geolocation(client, settings.geo_url);
  std::optional<std::optional<std::string>> geo_country = co_await runtime::with_timeout(bound, std::move(geo));
  // The outer optional is empty on a time-out, the inner one when the request or its header gave
  // no country; both leave "XX" in place.
  if (geo_country && *geo_country) country = std::move(**geo_country);

  if (country == kUnknownCountry) {
    auto phase = std::make_shared<TracePhase>();
    auto trace = fetch_trace(client, settings.trace_url, phase);
    auto body = co_await runtime::with_timeout(bound, std::move(trace));
    if (!body) {
      // The time-out hides how far the request got, so the flag picks the same wording fetch_trace
      // uses for a failure at that stage.
      const char* what = phase->reading ? "Failed to read Cloudflare trace: {}" : "Failed to call Cloudflare trace: {}";
      co_return std::unexpected(fmt::format(fmt::runtime(what), timeout_text(bound)));
    }
    if (!*body) co_return std::unexpected(std::move(*body).error());
    // A trace without a usable country is no error: the country stays "XX" and the region becomes
    // "eu".
    if (auto code = parse_cloudflare_trace_loc(**body)) country = std::move(*code);
  }

  GeoDetectionResponse response;
  // The region must be computed before the next line moves the country away.
  response.region = std::string(region_for_country(country));
  response.country = std::move(country);
  co_return response;
}

}  // namespace vantrel::region
