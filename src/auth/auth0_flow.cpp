/*
 * Builds the sign-in and sign-out URLs, checks what the server relays back from the browser, and
 * trades the authorization code for tokens. The sign-in URL carries the PKCE challenge, the CSRF
 * value and the redirect address; the poll answer brings back the code and the CSRF echo, which
 * the two check functions judge; the exchange then sends the code with the verifier behind that
 * challenge. Nothing is stored between these steps, so the caller keeps the verifier and the CSRF
 * value and passes them in again.
 */
#include "auth/auth0_flow.hpp"

#include <boost/url/parse.hpp>
#include <fmt/core.h>

#include "auth/pkce.hpp"
#include "runtime/json.hpp"
#include "runtime/log.hpp"
#include "vantrel/build_config.hpp"

namespace vantrel::auth {

namespace {

namespace json = runtime::json;
using api_clients::HttpClient;
using api_clients::HttpClientSettings;
using api_clients::HttpRequest;

const log::Logger* logger() { return log::get("app::commands::auth0_commands"); }

// ASCII ranges only, independent of the locale, so each byte of a multi-byte UTF-8 character
// counts as not alphanumeric and gets escaped.
bool is_alnum(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// The unsigned type keeps both indexes within 0 to 15: "/" is 0x2F and becomes "%2F". A negative
// char would index outside the table.
void append_hex(std::string& out, unsigned char c) {
  static constexpr char hex[] = "0123456789ABCDEF";
  out += '%';
  out += hex[c >> 4];
  out += hex[c & 15];
}

// Lets callers append a path that starts with "/" without doubling the slash, whether or not the
// base ended in one.
std::string trimmed_base(std::string_view base) { return std::string(api_clients::trim_trailing_slashes(base)); }

}  // namespace

Auth0Config Auth0Config::built_in() {
  Auth0Config c;
  c.tenant_host = std::string(build_config::kAuthTenantHost);
  c.client_id = std::string(build_config::kAuthClientId);
  c.audience = std::string(build_config::kAuthAudience);
  // Derived once. The page URLs read origin, so changing tenant_host afterwards does not move
  // them.
  c.origin = "https://" + c.tenant_host;
  return c;
}

// For query strings in form encoding: "a b~" becomes "a+b%7E". Use percent_encode_all where a "+"
// must not stand for a space.
std::string form_urlencode(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (is_alnum(c) || c == '*' || c == '-' || c == '.' || c == '_')
      out += static_cast<char>(c);
    else if (c == ' ')
      out += '+';
    else
      append_hex(out, c);
  }
  return out;
}

// Here "a b~" becomes "a%20b~", and "*" is escaped too.
std::string percent_encode_all(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (is_alnum(c) || c == '-' || c == '.' || c == '_' || c == '~')
      out += static_cast<char>(c);
    else
      append_hex(out, c);
  }
  return out;
}

// The sign-in URL embeds this address, and OAuth requires the token request to repeat the same
// one, so pass the exchange a value built from the same base.
std::string redirect_uri_for(std::string_view base) { return trimmed_base(base) + "/auth/auth0/callback"; }

Result<std::string> build_sign_in_url(std::string_view base, std::string_view polling_id, std::string_view csrf,
                                      std::string_view challenge, const Auth0Config& config,
                                      const std::optional<std::string>& provider_hint) {
  const std::string page = trimmed_base(base) + "/auth/auth0/initiate-login";
  auto parsed = boost::urls::parse_uri(page);
  // Two different failures share one message: text that does not parse gives the parser's reason,
  // while a URL that parses without a host gives "empty host".
  if (!parsed || !parsed->has_authority() || parsed->host().empty())
    return fail(AppError::ConfigError(
        fmt::format("Invalid server URL: {}", parsed ? std::string("empty host") : parsed.error().message())));
  // The values stay unencoded here, since the loop below encodes each key and value once; encoding
  // one earlier would escape its "%" signs again. S256 has to match how pkce_challenge() derives
  // the challenge.
  std::vector<std::pair<std::string_view, std::string>> pairs = {
      {"pid", std::string(polling_id)},
      {kCsrfQueryKey, std::string(csrf)},
      {"challenge", std::string(challenge)},
      {"challenge_method", "S256"},
      {"client_id", config.client_id},
      {"audience", config.audience},
      {"scope", std::string(kSignInScope)},
      {"redirect_uri", redirect_uri_for(base)},
  };
  if (provider_hint) pairs.emplace_back("connection", *provider_hint);
  // The parsed form of the page without its query or fragment, then the query.
  std::string url(parsed->encoded_origin());
  // The path is empty when the base has a query of its own, because the appended page path then
  // falls into that query.
  url += parsed->encoded_path().empty() ? std::string("/") : std::string(parsed->encoded_path());
  url += '?';
  bool first = true;
  for (const auto& [k, v] : pairs) {
    if (!first) url += '&';
    first = false;
    url += form_urlencode(k);
    url += '=';
    url += form_urlencode(v);
  }
  return url;
}

std::string build_logout_url(std::string_view base, const Auth0Config& config) {
  const std::string return_to = trimmed_base(base) + "/auth/auth0/logged-out";
  return config.logout_page_url() + "?client_id=" + config.client_id + "&returnTo=" + percent_encode_all(return_to);
}

// Only the shape is checked here. The code and the CSRF echo may be absent, and the check
// functions below take them as optionals and report the absence; the meaning of status is left to
// the caller.
Result<PollStatusResponse> PollStatusResponse::from_json(const json::Value& v, std::string_view path) {
  json::ObjectReader r(v, "PollStatusResponse", path);
  PollStatusResponse p;
  r.required("status", p.status)
      .optional("authorizationCode", p.authorization_code)
      .optional(kCsrfEchoMember, p.csrf_token);
  return std::move(r).finish(std::move(p));
}

Result<PollStatusResponse> PollStatusResponse::parse(std::string_view body) {
  auto v = json::parse(body);
  if (!v) return fail(std::move(v).error());
  return from_json(*v);
}

Status check_authorization_code(const std::optional<std::string>& code) {
  if (!code) return fail(AppError::ValidationError("Authorization code missing"));
  if (code->empty()) {
    logger()->error("Authorization code validation failed: empty code");
    return fail(AppError::ValidationError("Invalid authorization code format"));
  }
  // Counts bytes: nine are refused, ten pass. The log messages name the reason but leave out the
  // code itself, which is a credential.
  if (code->size() < 10) {
    logger()->error("Authorization code validation failed: code too short");
    return fail(AppError::ValidationError("Invalid authorization code length"));
  }
  return {};
}

// A missing echo is a ValidationError, while an echo that is present but unacceptable is a
// SecurityError, so callers can tell the two apart.
Status check_csrf_echo(const std::optional<std::string>& received, std::string_view stored) {
  if (!received) return fail(AppError::ValidationError("CSRF token missing"));
  // Two empty texts would compare equal, so emptiness is ruled out before the comparison.
  if (received->empty() || stored.empty()) {
    logger()->error("CSRF token validation failed: empty token(s) detected");
    return fail(AppError::SecurityError("Invalid CSRF token format"));
  }
  // The stored value is held to the same minimum. The 22 characters from generate_csrf_token()
  // pass it.
  if (received->size() < 16 || stored.size() < 16) {
    logger()->error("CSRF token validation failed: token too short");
    return fail(AppError::SecurityError("Invalid CSRF token length"));
  }
  if (!constant_time_equals(*received, stored)) {
    logger()->error("CSRF token mismatch detected - potential security threat");
    return fail(AppError::SecurityError("CSRF token mismatch"));
  }
  logger()->debug("CSRF token validation successful");
  return {};
}

// The strings are taken by value and live in the coroutine's frame, but config is a reference and
// must stay alive while the task uses it.
runtime::Task<Result<Auth0Tokens>> exchange_authorization_code(const Auth0Config& config, std::string code,
                                                               std::string verifier, std::string redirect_uri) {
  // Malformed addresses end the exchange as a ConfigError before a client exists or the code
  // leaves the program. The absolute form needs a scheme and allows no fragment.
  auto check = [](const std::string& url, const char* what) -> Status {
    auto parsed = boost::urls::parse_absolute_uri(url);
    if (!parsed) return fail(AppError::ConfigError(fmt::format("{}: {}", what, parsed.error().message())));
    return {};
  };
  if (auto s = check(config.authorize_url(), "Invalid auth URL"); !s) co_return fail(std::move(s).error());
  const std::string token_url = config.token_url();
  if (auto s = check(token_url, "Invalid token URL"); !s) co_return fail(std::move(s).error());
  if (auto s = check(redirect_uri, "Invalid redirect URL"); !s) co_return fail(std::move(s).error());

  auto failed = [](std::string_view why) {
    return fail(AppError::ExternalServiceError(fmt::format("Token exchange failed: {}", why)));
  };
  std::shared_ptr<HttpClient> client;
  try {
    // A provider that stalls must not keep the sign-in check waiting.
    HttpClientSettings settings;
    // Connecting gets at most 10 s, and never more than the whole exchange: the default 30 s gives
    // 10 s, a configured 5 s gives 5 s.
    settings.connect_timeout = std::min<std::chrono::milliseconds>(config.exchange_timeout, std::chrono::seconds(10));
    settings.total_timeout = config.exchange_timeout;
    client = std::make_shared<HttpClient>(std::move(settings));
  } catch (const std::exception& e) {
    co_return failed(e.what());
  }
  HttpRequest request = HttpRequest::post(token_url);
  request.header("Accept", "application/json");
  request.credential();  // the code and its verifier
  request.form({{"grant_type", "authorization_code"},
                {"code", std::move(code)},
                {"code_verifier", std::move(verifier)},
                {"client_id", config.client_id},
                {"redirect_uri", std::move(redirect_uri)}});
  auto reply = co_await client->send(std::move(request));
  if (!reply) co_return failed(reply.error().message);
  // Parsed before the status is looked at, because an error answer may carry JSON as well. A body
  // that does not parse matters only for a successful status; otherwise the status text alone is
  // the reason.
  auto value = json::parse(reply->body);
  if (!reply->ok()) {
    // The standard error answer: {"error": code, "error_description": text}.
    std::string why = fmt::format("Server returned error response ({})", api_clients::status_text(reply->status));
    // Each member's type is tested first because get<std::string>() throws on anything but a
    // string. The description is added only after an error code has been found.
    if (value && value->is_object() && value->contains("error") && (*value)["error"].is_string()) {
      why += ": " + (*value)["error"].get<std::string>();
      if (value->contains("error_description") && (*value)["error_description"].is_string())
        why += ": " + (*value)["error_description"].get<std::string>();
    }
    co_return failed(why);
  }
  if (!value) co_return failed("Failed to parse server response: " + value.error().message());
  json::ObjectReader r(*value, "StandardTokenResponse", {});
  Auth0Tokens tokens;
  std::string token_type;
  // token_type must be present for the answer to count as valid, but its value is not kept. A
  // missing refresh token is accepted.
  r.required("access_token", tokens.access_token).required("token_type", token_type).optional("refresh_token", tokens.refresh_token);
  auto done = std::move(r).finish(std::move(tokens));
  if (!done) co_return failed("Failed to parse server response: " + done.error().message());
  co_return std::move(*done);
}

std::string finalize_login_body(const Auth0Tokens& tokens) {
  return json::to_text(json::ObjectWriter()
                           .field("auth0_id_token", tokens.access_token)
                           .field("auth0_refresh_token", tokens.refresh_token)
                           .take());
}

}  // namespace vantrel::auth
