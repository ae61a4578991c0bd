#pragma once
// The client of the maker's server for one base URL. It never changes after construction: a new
// server URL means a new client (and new contents of the client slots).

#include <memory>
#include <string>
#include <string_view>

#include "api_clients/api_client.hpp"
#include "api_clients/http_client.hpp"
#include "auth/token_manager.hpp"
#include "auth/token_refresh.hpp"

#ifndef VANTREL_HTTP_REFERER
// The project's public web page, sent as HTTP-Referer; a build-time setting.
#define VANTREL_HTTP_REFERER "https://vantrel.app"
#endif

namespace vantrel::api_clients {

inline constexpr std::string_view kHttpReferer = VANTREL_HTTP_REFERER;
inline constexpr std::string_view kXTitle = "Vantrel Desktop";

// A new HTTP client with the settings every server client uses (HttpClientSettings::server()).
std::shared_ptr<HttpClient> create_http_client();

// Adds, in this order, Content-Type "application/json" (for JSON bodies), Authorization
// "Bearer {token}", HTTP-Referer and X-Title.
HttpRequest& with_server_headers(HttpRequest& request, std::string_view token, bool json_body);
// Adds Authorization "Bearer {token}" and nothing else.
HttpRequest& apply_auth_headers(HttpRequest& request, std::string_view token);

class ServerProxyClient final : public ApiClient, public TranscriptionClient {
 public:
  // `auth` carries the shared TokenManager and what the token refresh needs of the application.
  ServerProxyClient(std::string server_url, auth::RefreshContext auth);

  const std::string& server_url() const noexcept { return server_url_; }
  // The server URL followed by the path ("/api/models/estimate-cost"); the URL is used as given.
  std::string endpoint(std::string_view path) const { return server_url_ + std::string(path); }
  const std::shared_ptr<HttpClient>& http() const noexcept { return http_; }
  const std::shared_ptr<auth::TokenManager>& token_manager() const noexcept { return auth_.tokens; }
  const auth::RefreshContext& auth_context() const noexcept { return auth_; }

 private:
  std::string server_url_;
  std::shared_ptr<HttpClient> http_;
  auth::RefreshContext auth_;
};

}  // namespace vantrel::api_clients
