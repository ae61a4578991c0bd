// The address guards: a credential goes only to an https URL or to plain http on this machine.
//
// "This machine" is decided on the host that libcurl connects to, read by libcurl's own URL
// parser from the very text that the transfer hands to CURLOPT_URL. A reading of our own would
// decide on another host: libcurl reads "0127.0.0.1" as the octal 87.0.0.1 and hands
// "127.0.0.4294967297" to name resolution. The URL must also be plain in the form it is
// written (Boost.URL reads the same loopback host), so that a spelling which only happens to
// land on this machine ("127.1", "0x7f.0.0.1", "%31%32%37.0.0.1") is refused rather than judged.
#include "api_clients/http_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

#include <boost/url/parse.hpp>
#include <curl/curl.h>
#include <fmt/core.h>

#include "api_clients/http_transfer.hpp"

namespace vantrel::api_clients {

using detail::iequals;
using detail::loggable_url;

namespace {

// A spelling that libcurl reads as this machine but that is not written plainly ("127.1").
constexpr std::string_view kOddLoopbackSpelling =
    "this spelling of a loopback address is refused (write 127.0.0.1, localhost or [::1])";

struct CurlUrlHandle {
  CURLU* h = curl_url();
  ~CurlUrlHandle() {
    if (h) curl_url_cleanup(h);
  }
  CurlUrlHandle() = default;
  CurlUrlHandle(const CurlUrlHandle&) = delete;
  CurlUrlHandle& operator=(const CurlUrlHandle&) = delete;

  std::optional<std::string> part(CURLUPart what) const {
    char* text = nullptr;
    if (curl_url_get(h, what, &text, 0) != CURLUE_OK || !text) return std::nullopt;
    std::string out(text);
    curl_free(text);
    return out;
  }
};

// The host as Boost.URL reads it from the text as written (bracketed for IPv6), or none when it
// does not read the whole authority.
std::optional<std::string> written_host(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed || !parsed->has_authority()) return std::nullopt;
  if (!authority_parsed_whole(url, parsed->encoded_authority())) return std::nullopt;
  switch (parsed->host_type()) {
    case boost::urls::host_type::ipv6: return "[" + parsed->host_ipv6_address().to_string() + "]";
    case boost::urls::host_type::ipv4: return parsed->host_ipv4_address().to_string();
    case boost::urls::host_type::name: return std::string(parsed->encoded_host());
    default: return std::nullopt;
  }
}

}  // namespace

bool authority_parsed_whole(std::string_view url, std::string_view parsed_authority) noexcept {
  std::size_t start = url.find("//");
  if (start == std::string_view::npos) return true;
  std::string_view rest = url.substr(start + 2);
  return rest.substr(0, rest.find_first_of("/?#")) == parsed_authority;
}

std::optional<CurlUrlReading> curl_url_reading(std::string_view url) {
  // libcurl reads a C string: text after a NUL byte would be a part that it never sees.
  if (url.find('\0') != std::string_view::npos) return std::nullopt;
  CurlUrlHandle u;
  if (!u.h) return std::nullopt;
  const std::string text(url);
  // The flags of a transfer's own parse, less guessing a scheme: a URL without one is not taken.
  if (curl_url_set(u.h, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return std::nullopt;
  auto scheme = u.part(CURLUPART_SCHEME);
  auto host = u.part(CURLUPART_HOST);
  if (!scheme || !host) return std::nullopt;
  CurlUrlReading out;
  out.scheme = std::move(*scheme);
  out.host = std::move(*host);
  out.zone_id = u.part(CURLUPART_ZONEID).has_value();
  return out;
}

bool is_loopback_host(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.find('\0') != std::string_view::npos) return false;
  if (iequals(host, "localhost")) return true;
  const std::string text(host);
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1) return std::memcmp(&v6, &in6addr_loopback, sizeof v6) == 0;
  return false;
}

bool connects_to_this_machine(std::string_view url) {
  auto read = curl_url_reading(url);
  return read && !read->zone_id && is_loopback_host(read->host);
}

bool is_loopback_url(std::string_view url) {
  auto written = written_host(url);
  return written && is_loopback_host(*written) && connects_to_this_machine(url);
}

std::expected<void, std::string> check_credential_destination(std::string_view url, std::string_view what) {
  auto invalid = [&] {
    return std::unexpected(fmt::format("Refusing to send {}: '{}' is not a valid URL", what, loggable_url(url)));
  };
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed || !authority_parsed_whole(url, parsed->encoded_authority())) return invalid();
  std::string scheme(parsed->scheme());
  if (!iequals(scheme, "https") && !iequals(scheme, "http"))
    return std::unexpected(fmt::format("Refusing to send {} with the URL scheme '{}'", what, scheme));
  // The scheme and host that the transfer itself will act on.
  auto read = curl_url_reading(url);
  if (!read || !iequals(read->scheme, scheme)) return invalid();
  if (read->scheme == "https") return {};
  if (is_loopback_url(url)) return {};
  if (connects_to_this_machine(url))
    return std::unexpected(fmt::format("Refusing to send {} over plain http to '{}': {}", what, loggable_url(url),
                                       kOddLoopbackSpelling));
  return std::unexpected(fmt::format(
      "Refusing to send {} over plain http to {}: use an https server URL (plain http is "
      "allowed only for a server on this machine)",
      what, read->host));
}

std::expected<void, std::string> check_server_address(std::string_view url) {
  // The clients append every path to this text: after a "?" or "#" it would land in the query
  // or the fragment, and every request would go to the same path.
  if (url.find_first_of("?#") != std::string_view::npos)
    return std::unexpected(fmt::format("'{}' has a query or a fragment; a server address has neither",
                                       loggable_url(url)));
  return check_credential_destination(url, "credentials");
}

std::expected<void, std::string> check_bearer_destination(std::string_view url) {
  return check_credential_destination(url, "a bearer token");
}
namespace detail {

std::expected<void, std::string> check_request_destination(const HttpRequest& request) {
  // Any Authorization header (bearer or other) and any request marked as carrying a credential.
  const char* credential = request.carries_credential ? "a credential" : nullptr;
  for (const auto& h : request.headers)
    if (iequals(h.name, "Authorization")) credential = istarts_with(h.value, "Bearer ") ? "a bearer token" : "a credential";
  if (!credential) return {};
  return check_credential_destination(request.url, credential);
}

}  // namespace detail
}  // namespace vantrel::api_clients
