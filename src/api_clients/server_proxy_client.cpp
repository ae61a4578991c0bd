#include "api_clients/server_proxy_client.hpp"

#include <fmt/core.h>

namespace vantrel::api_clients {

std::shared_ptr<HttpClient> create_http_client() { return std::make_shared<HttpClient>(HttpClientSettings::server()); }

HttpRequest& with_server_headers(HttpRequest& request, std::string_view token, bool json_body) {
  if (json_body) request.header("Content-Type", "application/json");
  apply_auth_headers(request, token);
  request.header("HTTP-Referer", std::string(kHttpReferer));
  request.header("X-Title", std::string(kXTitle));
  return request;
}

HttpRequest& apply_auth_headers(HttpRequest& request, std::string_view token) { return request.bearer(token); }

ServerProxyClient::ServerProxyClient(std::string server_url, auth::RefreshContext auth)
    : server_url_(std::move(server_url)), http_(create_http_client()), auth_(std::move(auth)) {}

}  // namespace vantrel::api_clients
