/*
 * Implements the sign-in, sign-out and token commands and lists them in a table for the command
 * layer. Browser sign-in runs in two commands tied together by a polling id: the first stores the
 * attempt's secrets and returns the address to open, the second is called repeatedly until the
 * server reports the sign-in ready, then trades the code for an application token. That token
 * lives in the shared TokenManager, which the other commands read, replace, renew or clear. Server
 * addresses are resolved from the shared AppState when a command needs them, so a changed
 * selection takes effect on the next lookup.
 */
#include "commands/auth_rows.hpp"

#include <fmt/core.h>

#include "api_clients/client_slots.hpp"
#include "api_clients/server_proxy_client.hpp"
#include "app_state/app_state.hpp"
#include "auth/auth0_flow.hpp"
#include "auth/pkce.hpp"
#include "auth/server_url.hpp"
#include "auth/token_manager.hpp"
#include "auth/token_refresh.hpp"
#include "models/user.hpp"
#include "platform/opener.hpp"
#include "runtime/json.hpp"
#include "runtime/log.hpp"
#include "runtime/timeout.hpp"

namespace vantrel::commands {
namespace {

namespace json = runtime::json;
using api_clients::HttpRequest;
using app_state::AppState;
using auth::TokenManager;
using framework::AppHandle;
using namespace std::chrono_literals;

constexpr std::string_view kLogTarget = "app::commands::auth0_commands";
const log::Logger* logger() { return log::get(kLogTarget); }

// Both closures hold the shared pointer, so the state outlives any use of the returned object.
auth::ServerUrlAccess url_access(const std::shared_ptr<AppState>& state) {
  return auth::ServerUrlAccess{[state] { return state->get_server_url(); },
                               [state](std::string url) { state->set_server_url(std::move(url)); }};
}

// The selected (or fallback) server URL without its trailing "/".
std::string server_base(const std::shared_ptr<AppState>& state) {
  return std::string(api_clients::trim_trailing_slashes(auth::resolve_server_url(url_access(state))));
}

// The server address is passed as a function, not as a text, so a refresh reads the selection at
// the moment it asks for it.
auth::RefreshContext refresh_context(const std::shared_ptr<AppState>& state, std::shared_ptr<TokenManager> tokens) {
  auth::RefreshContext ctx;
  ctx.tokens = std::move(tokens);
  ctx.http = state->client();
  ctx.server_url = [state] { return state->get_server_url(); };
  return ctx;
}

// A configuration registered with the app takes precedence over the built-in one.
auth::Auth0Config auth0_config(const AppHandle& app) {
  if (auto configured = app.try_state<auth::Auth0Config>()) return *configured;
  return auth::Auth0Config::built_in();
}

// As with the configuration, a registered opener replaces the system's, which lets a host decide
// how addresses are opened.
std::shared_ptr<platform::UrlOpener> url_opener(const AppHandle& app) {
  if (auto registered = app.try_state<platform::UrlOpener>()) return registered;
  return platform::system_url_opener();
}

// The set of blanks is fixed and does not depend on the locale. A text of blanks only comes back
// empty, which the bootstrap command treats as no token given.
std::string trim_ascii(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// ---- browser sign-in -----------------------------------------------------------------------------

runtime::Task<Result<std::vector<std::string>>> start_auth0_login_flow(AppHandle app, std::shared_ptr<AppState> state,
                                                                        std::optional<std::string> provider_hint) {
  // All three random values are made before anything is stored, so a failure in one of them leaves
  // no half-filled attempt behind.
  auto polling_id = auth::generate_polling_id();
  if (!polling_id) co_return fail(std::move(polling_id).error());
  auto pkce = auth::generate_pkce_pair();
  if (!pkce) co_return fail(std::move(pkce).error());
  auto csrf = auth::generate_csrf_token();
  if (!csrf) co_return fail(std::move(csrf).error());

  // The store cannot refuse (a concurrent map); its failure text would be "Failed to store auth attempt: {}".
  state->auth0_state_store()->store_attempt(*polling_id, pkce->verifier, *csrf);

  const std::string base = server_base(state);
  // Only the challenge goes into the address. The verifier stays in the store until the code
  // exchange, where it proves that the same program began the sign-in.
  auto url = auth::build_sign_in_url(base, *polling_id, *csrf, pkce->challenge, auth0_config(app), provider_hint);
  if (!url) co_return fail(std::move(url).error());
  logger()->info("Starting Auth0 login flow with polling ID: {}", *polling_id);
  // The order matters to the caller: first the address to open, then the polling id to hand to
  // check_auth_status_and_exchange_token.
  co_return std::vector<std::string>{std::move(*url), std::move(*polling_id)};
}

// One poll of a pending sign-in. A JSON null means "not yet, ask again", a user object means done,
// and an error ends this call. The stored attempt is removed only on full success, so every
// earlier return leaves it in the store.
runtime::Task<Result<json::OrderedValue>> check_auth_status_and_exchange_token(AppHandle app, std::string polling_id,
                                                                               std::shared_ptr<AppState> state,
                                                                               std::shared_ptr<TokenManager> tokens) {
  auto attempt = state->auth0_state_store()->get_attempt(polling_id);
  if (!attempt) co_return fail(AppError::ValidationError("Polling ID not found or expired"));
  // The pair comes back in the order in which store_attempt took it: the verifier, then the CSRF
  // token.
  const std::string verifier = attempt->first;
  const std::string stored_csrf = attempt->second;

  std::string base = server_base(state);
  // The id is one of the store's UUIDs, so it goes into the query as it is.
  // The answer carries the authorization code: a credential exchange like the two below.
  HttpRequest poll = HttpRequest::get(base + "/auth0/poll-status?pid=" + polling_id);
  poll.credential();
  auto client = state->client();
  auto reply = co_await client->send(std::move(poll));
  if (!reply) co_return fail(AppError::NetworkError(fmt::format("Failed to poll status: {}", reply.error().message)));
  // 204 must be tested before ok(), which accepts it as a success too; its empty body would then
  // fail to parse as a poll answer.
  if (reply->status == 204) co_return json::OrderedValue(nullptr);
  if (!reply->ok())
    co_return fail(AppError::ExternalServiceError(fmt::format("Poll status error: {}", reply->body)));
  auto status = auth::PollStatusResponse::parse(reply->body);
  if (!status) co_return fail(AppError::JsonError("Failed to parse poll response: " + status.error().message()));
  // Every status text other than "ready" counts as still waiting, including one this code does not
  // know.
  if (status->status != "ready") co_return json::OrderedValue(nullptr);

  // Both checks come before the code is spent. The first must pass before the code is dereferenced
  // for the exchange; the second ties the answer to the attempt stored at the start, so a mismatch
  // ends the sign-in without contacting the identity provider.
  if (auto ok = auth::check_authorization_code(status->authorization_code); !ok) co_return fail(std::move(ok).error());
  if (auto ok = auth::check_csrf_echo(status->csrf_token, stored_csrf); !ok) co_return fail(std::move(ok).error());

  // The address is resolved again because the selection may have changed while the poll was
  // suspended. The redirect address and the finalize request below both use this one value, so
  // they name the same server.
  base = server_base(state);
  const auth::Auth0Config config = auth0_config(app);
  auto exchange = auth::exchange_authorization_code(config, *status->authorization_code, verifier,
                                                    auth::redirect_uri_for(base));
  auto idp_tokens = co_await std::move(exchange);
  // The provider's tokens are only an intermediate step: they are handed to the server, which
  // answers with the application token that is kept.
  if (!idp_tokens) co_return fail(std::move(idp_tokens).error());

  HttpRequest finalize = HttpRequest::post(base + "/auth0/finalize-login");
  finalize.json(auth::finalize_login_body(*idp_tokens));
  finalize.credential();  // the identity provider's tokens
  auto answer = co_await client->send(std::move(finalize));
  if (!answer) co_return fail(AppError::NetworkError(fmt::format("Failed to finalize login: {}", answer.error().message)));
  if (!answer->ok()) {
    logger()->error("Finalize login failed with status {}: {}", answer->status, answer->body);
    co_return fail(AppError::ExternalServiceError(fmt::format("Finalize login error: {}", answer->body)));
  }
  auto data = models::AuthDataResponse::parse(answer->body);
  if (!data) {
    // A successful answer carries the application token: the body is never logged.
    logger()->error("Failed to parse finalize-login response (status {}): {}", answer->status, data.error().message());
    co_return fail(AppError::JsonError("Failed to parse auth response: " + data.error().message()));
  }
  // The token is saved before the attempt is removed. If saving fails, the attempt is still in the
  // store and the caller gets the storage error.
  if (auto saved = co_await tokens->set(data->token); !saved) co_return fail(std::move(saved).error());
  state->auth0_state_store()->remove(polling_id);
  // The address identifies the user: debug level only.
  logger()->info("Auth0 login completed successfully");
  logger()->debug("Auth0 login completed successfully for user: {}", data->user.email);
  // The page keeps the signed-in user; the application token stays on the native side.
  co_return json::encode(data->user);
}

// Signs out in three steps: tell the server, clear the stored token, open the provider's logout
// page. The first is best effort, and its failure is only logged. A failure to read or clear the
// token ends the command before the browser is opened.
runtime::Task<Status> logout_auth0(AppHandle app, std::shared_ptr<AppState> state, std::shared_ptr<TokenManager> tokens) {
  auto current = co_await tokens->get();
  if (!current) co_return fail(std::move(current).error());
  // Without a stored token there is nothing to revoke on the server, but the clearing and the
  // logout page still follow.
  if (*current) {
    const std::string base = server_base(state);
    HttpRequest request = HttpRequest::post(base + "/api/auth/logout");
    request.bearer(**current);
    auto client = state->client();
    auto reply = co_await client->send(std::move(request));
    if (!reply)
      logger()->warn("Failed to call server logout endpoint: {}", reply.error().message);
    else if (reply->ok())
      logger()->info("Successfully called server logout endpoint");
    else
      logger()->warn("Server logout endpoint returned non-success status: {}", reply->status);
  }
  // From here on the local sign-out stands. If the logout page cannot be opened, the command
  // reports an error but does not put the token back.
  if (auto cleared = co_await tokens->set(std::nullopt); !cleared) co_return fail(std::move(cleared).error());

  const std::string url = auth::build_logout_url(server_base(state), auth0_config(app));
  if (auto opened = url_opener(app)->open_url(url); !opened)
    co_return fail(AppError::ExternalServiceError(fmt::format("Failed to open logout URL: {}", opened.error().message())));
  logger()->info("Auth0 logout initiated");
  co_return Status{};
}

// ---- user information and tokens ------------------------------------------------------------------

runtime::Task<Result<models::FrontendUser>> get_user_info_with_app_jwt(AppHandle app) {
  logger()->info("Getting user info via server proxy");
  // The client can be missing in two ways: no slot is registered, or the slot is there but holds
  // no client. Both give the caller the same error.
  auto slot = app.try_state<api_clients::ServerProxyClientSlot>();
  if (!slot) {
    logger()->warn("ServerProxyClient not available");
    co_return fail(AppError::InitializationError(std::string(api_clients::kServerProxyClientUnavailable)));
  }
  // The read lock is held for the whole call, so a server change waits for it.
  auto reading = co_await slot->read();
  if (!reading.client) {
    logger()->warn("ServerProxyClient not available");
    co_return fail(AppError::InitializationError(std::string(api_clients::kServerProxyClientUnavailable)));
  }
  auto request = reading.client->get_user_info();
  // The outer result tells whether the ten seconds ran out; the inner one is the call's own
  // outcome and is returned unchanged, error or user.
  auto answer = co_await runtime::with_timeout(10s, std::move(request));
  if (!answer) {
    logger()->error("Timeout fetching user info from server");
    // The attached cause marks this as a timeout, so code that handles the error need not compare
    // message texts.
    co_return fail(AppError::NetworkError("Timeout fetching user info from server")
                       .with_cause(RequestCause::network(RequestFailure::Timeout)));
  }
  co_return std::move(*answer);
}

// Three layers are unwrapped in turn: the timeout, the result of the read and the optional token.
// Having no token is a success with an empty value, not an error.
runtime::Task<Result<std::optional<std::string>>> get_app_jwt(std::shared_ptr<TokenManager> tokens) {
  auto read = tokens->get();
  auto token = co_await runtime::with_timeout(10s, std::move(read));
  if (!token) {
    logger()->error("Timeout retrieving app JWT from TokenManager");
    co_return fail(AppError::StorageError("Timeout retrieving stored JWT"));
  }
  if (!*token) co_return fail(std::move(*token).error());
  logger()->debug("Retrieved app JWT from TokenManager");
  co_return std::move(**token);
}

// Passing no token clears the stored one, as logout does. The text is stored without any check of
// its form.
runtime::Task<Status> set_app_jwt(std::shared_ptr<TokenManager> tokens, std::optional<std::string> token) {
  auto write = tokens->set(std::move(token));
  co_return co_await std::move(write);
}

runtime::Task<Status> refresh_app_jwt_auth0(AppHandle, std::shared_ptr<TokenManager> tokens,
                                            std::shared_ptr<AppState> state) {
  const std::string url = auth::resolve_server_url(url_access(state));
  // The configured test token is not renewed. On a localhost server, when the stored token equals
  // it, the command reports success without a request. A different token, no token or a failed
  // read goes on to the normal refresh.
  if (auth::is_localhost_server_url(url)) {
    if (auto local = auth::configured_local_test_auth_token(kLogTarget)) {
      auto current = co_await tokens->get();
      // The order of the tests matters: the read must have succeeded and the token must be present
      // before it can be compared.
      if (current && *current && **current == *local) {
        logger()->info("Skipping refresh for configured localhost test auth token");
        co_return Status{};
      }
    }
  }
  auto refresh = auth::refresh_with_dedup(refresh_context(state, tokens));
  auto renewed = co_await std::move(refresh);
  // Only success or failure goes back to the caller; the renewed token itself is not part of the
  // answer.
  if (!renewed) co_return fail(std::move(renewed).error());
  logger()->info("App JWT refreshed successfully via Auth0");
  co_return Status{};
}

// Stores the configured test token. The token argument is only a cross-check: whatever the caller
// passes, the value saved is the configured one.
runtime::Task<Status> bootstrap_local_test_auth_token(std::shared_ptr<AppState> state,
                                                      std::shared_ptr<TokenManager> tokens,
                                                      std::optional<std::string> token) {
  const std::string url = auth::resolve_server_url(url_access(state));
  // The server is checked before the configuration is read, so with any other server this error
  // comes first, whether or not a test token is set up.
  if (!auth::is_localhost_server_url(url))
    co_return fail(AppError::AuthError("Local test auth token can only be used with a localhost server URL"));
  auto local = auth::configured_local_test_auth_token(kLogTarget);
  if (!local)
    co_return fail(AppError::AuthError(
        "Local test auth is not enabled or token is missing. Set VANTREL_ENABLE_LOCAL_TEST_AUTH=true and "
        "VANTREL_LOCAL_TEST_AUTH_TOKEN."));
  if (token) {
    std::string given = trim_ascii(*token);
    // An argument that is empty after trimming counts as not given. With a configured "abc", both
    // " abc " and "  " are accepted, while "abd" is refused.
    if (!given.empty() && !auth::constant_time_equals(given, *local))
      co_return fail(AppError::AuthError("Provided local test auth token does not match configured token"));
  }
  if (auto saved = co_await tokens->set(*local); !saved) co_return fail(std::move(saved).error());
  logger()->info("Local test auth token applied for localhost automation");
  co_return Status{};
}

}  // namespace

std::vector<CommandRow> auth_command_rows() {
  using namespace rows;
  // Each params list must follow the parameter order of its function. The orders differ:
  // logout_auth0 takes the state before the tokens, refresh_app_jwt_auth0 the tokens before the
  // state. The quoted names are what callers use, so renaming a C++ function leaves its command
  // name as it is, while changing a string such as "pollingId" changes the interface.
  return {
      row<Mode::async, ErrorForm::serializable>(
          "bootstrap_local_test_auth_token",
          params(state<AppState>("appState"), state<TokenManager>("tokenManager"), arg<std::optional<std::string>>("token")),
          &bootstrap_local_test_auth_token),
      row<Mode::async, ErrorForm::serializable>(
          "check_auth_status_and_exchange_token",
          params(app_handle(), arg<std::string>("pollingId"), state<AppState>("appState"),
                 state<TokenManager>("tokenManager")),
          &check_auth_status_and_exchange_token),
      row<Mode::async, ErrorForm::serializable>("get_app_jwt", params(state<TokenManager>("tokenManager")), &get_app_jwt),
      row<Mode::async, ErrorForm::serializable>("get_user_info_with_app_jwt", params(app_handle()),
                                                &get_user_info_with_app_jwt),
      row<Mode::async, ErrorForm::serializable>(
          "logout_auth0", params(app_handle(), state<AppState>("appState"), state<TokenManager>("tokenManager")),
          &logout_auth0),
      row<Mode::async, ErrorForm::serializable>(
          "refresh_app_jwt_auth0",
          params(app_handle(), state<TokenManager>("tokenManager"), state<AppState>("appState")),
          &refresh_app_jwt_auth0),
      row<Mode::async, ErrorForm::serializable>(
          "set_app_jwt", params(state<TokenManager>("tokenManager"), arg<std::optional<std::string>>("token")),
          &set_app_jwt),
      row<Mode::async, ErrorForm::serializable>(
          "start_auth0_login_flow",
          params(app_handle(), state<AppState>("appState"), arg<std::optional<std::string>>("providerHint")),
          &start_auth0_login_flow),
  };
}

}  // namespace vantrel::commands
