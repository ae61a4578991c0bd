// The address guards: a credential goes only to an https URL or to plain http on this machine.
#include "api_clients/http_client.hpp"

#include <cstdio>

#include <boost/url/parse.hpp>
#include <fmt/core.h>

#include "api_clients/http_transfer.hpp"

namespace vantrel::api_clients {

using detail::iequals;
using detail::loggable_url;

bool authority_parsed_whole(std::string_view url, std::string_view parsed_authority) noexcept {
  std::size_t start = url.find("//");
  if (start == std::string_view::npos) return true;
  std::string_view rest = url.substr(start + 2);
  return rest.substr(0, rest.find_first_of("/?#")) == parsed_authority;
}

bool is_loopback_host(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (iequals(host, "localhost")) return true;
  if (host == "::1" || iequals(host, "0:0:0:0:0:0:0:1")) return true;
  // 127.0.0.0/8, dotted decimal only.
  unsigned parts[4];
  char tail = 0;
  std::string h(host);
  if (std::sscanf(h.c_str(), "%u.%u.%u.%u%c", &parts[0], &parts[1], &parts[2], &parts[3], &tail) == 4) {
    return parts[0] == 127 && parts[1] < 256 && parts[2] < 256 && parts[3] < 256;
  }
  return false;
}

std::expected<void, std::string> check_credential_destination(std::string_view url, std::string_view what) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return std::unexpected(fmt::format("Refusing to send {}: '{}' is not a valid URL", what,
                                                  loggable_url(url)));
  if (!authority_parsed_whole(url, parsed->encoded_authority()))
    return std::unexpected(fmt::format("Refusing to send {}: '{}' is not a valid URL", what, loggable_url(url)));
  std::string scheme(parsed->scheme());
  std::string host;
  switch (parsed->host_type()) {
    case boost::urls::host_type::ipv6: host = parsed->host_ipv6_address().to_string(); break;
    case boost::urls::host_type::ipv4: host = parsed->host_ipv4_address().to_string(); break;
    default: host = std::string(parsed->encoded_host()); break;
  }
  if (iequals(scheme, "https")) return {};
  if (iequals(scheme, "http") && is_loopback_host(host)) return {};
  if (iequals(scheme, "http"))
    return std::unexpected(fmt::format(
        "Refusing to send {} over plain http to {}: use an https server URL (plain http is "
        "allowed only for a server on this machine)",
        what, host));
  return std::unexpected(fmt::format("Refusing to send {} with the URL scheme '{}'", what, scheme));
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
