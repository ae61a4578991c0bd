#pragma once
// The pieces of the browser sign-in with the identity provider that do not depend on the
// application state: its configuration, the sign-in and sign-out URLs, the poll answer, the
// checks of the relayed authorization code and CSRF value, the code exchange at the provider's
// token endpoint (bounded to 30 s) and the finalize-login body. The commands that join them are
// in src/commands/auth_commands.cpp.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "api_clients/http_client.hpp"
#include "error/app_error.hpp"
#include "runtime/task.hpp"

namespace vantrel::auth {

// The identity provider as the sign-in uses it. The program takes `built_in()` (the build
// configuration); a registered Auth0Config in the state store replaces it (tests point the
// provider's origin at a fake).
struct Auth0Config {
  std::string tenant_host;  // e.g. "vantrel.eu.auth0.com"
  std::string client_id;
  std::string audience;
  // Where the authorisation, token and logout pages are: "https://" + tenant_host by default.
  std::string origin;
  // The longest the code exchange may take, connection included; a stalled provider fails the
  // check instead of leaving it pending.
  std::chrono::milliseconds exchange_timeout{std::chrono::seconds(30)};

  static Auth0Config built_in();
  std::string authorize_url() const { return origin + "/authorize"; }
  std::string token_url() const { return origin + "/oauth/token"; }
  std::string logout_page_url() const { return origin + "/v2/logout"; }
};

// The query key of the CSRF value in the sign-in URL and the poll answer's member that echoes it.
inline constexpr std::string_view kCsrfQueryKey = "csrf_token";
inline constexpr std::string_view kCsrfEchoMember = "csrfToken";
inline constexpr std::string_view kSignInScope = "openid profile email offline_access";

// application/x-www-form-urlencoded: space as "+", A-Z a-z 0-9 * - . _ kept, every other byte %XX.
std::string form_urlencode(std::string_view text);
// Every byte but A-Z a-z 0-9 - . _ ~ as %XX.
std::string percent_encode_all(std::string_view text);

// base (trailing "/" cut) + "/auth/auth0/callback".
std::string redirect_uri_for(std::string_view base);
// The sign-in page URL with its query (pid, CSRF value, challenge, challenge_method, client_id,
// audience, scope, redirect_uri, and connection when a hint is given). ConfigError "Invalid
// server URL: {}" when the page URL does not parse.
Result<std::string> build_sign_in_url(std::string_view base, std::string_view polling_id, std::string_view csrf,
                                      std::string_view challenge, const Auth0Config& config,
                                      const std::optional<std::string>& provider_hint);
// The provider's logout page with client_id and returnTo = base + "/auth/auth0/logged-out".
std::string build_logout_url(std::string_view base, const Auth0Config& config);

struct PollStatusResponse {
  std::string status;
  std::optional<std::string> authorization_code;
  std::optional<std::string> csrf_token;

  static Result<PollStatusResponse> from_json(const nlohmann::json& value, std::string_view path = {});
  static Result<PollStatusResponse> parse(std::string_view body);
};

// The authorization code relayed by the server: present, not empty, at least 10 bytes.
Status check_authorization_code(const std::optional<std::string>& code);
// The CSRF echo against the stored value: present, both non-empty, both at least 16 bytes,
// equal (compared in constant time).
Status check_csrf_echo(const std::optional<std::string>& received, std::string_view stored);

struct Auth0Tokens {
  std::string access_token;
  std::optional<std::string> refresh_token;
};

// RFC 6749 authorization-code grant with the RFC 7636 verifier at the provider's token
// endpoint, bounded by the configuration's exchange_timeout. Every failure (transport, time-out, an error answer, an undecodable answer) is
// ExternalServiceError "Token exchange failed: {}".
runtime::Task<Result<Auth0Tokens>> exchange_authorization_code(const Auth0Config& config, std::string code,
                                                               std::string verifier, std::string redirect_uri);

// {"auth0_id_token": access token, "auth0_refresh_token": refresh token or null}
std::string finalize_login_body(const Auth0Tokens& tokens);

}  // namespace vantrel::auth
