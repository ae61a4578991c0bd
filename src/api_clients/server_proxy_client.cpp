/*
 * Sends requests to one server under the user's token and turns the answers into JSON values, a
 * user record or an AppError. get_user_info and estimate_cost go down through
 * authenticated_send_with_retry to send_renewing_once, while get_runtime_ai_config calls the
 * latter directly to choose its own error texts. A non-2xx answer comes back as an ordinary
 * response, and the method that receives it maps it through handle_auth_error or
 * map_server_proxy_error. The request methods are const and share the HTTP client and refresh
 * context set in the constructor.
 */
#include "api_clients/server_proxy_client.hpp"

#include <fmt/core.h>

#include "api_clients/server_error.hpp"
#include "runtime/json.hpp"
#include "runtime/log.hpp"
#include "vantrel/build_config.hpp"

namespace vantrel::api_clients {

namespace {

namespace json = runtime::json;

const log::Logger* logger() { return log::get("app::api_clients::server_proxy_client"); }

}  // namespace

// A const at namespace scope is local to its source file by default; the header's extern
// declaration, seen first, gives this one external linkage, so that include must stay.
const std::string_view kHttpReferer = build_config::kHttpReferer;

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

// ---- building blocks ---------------------------------------------------------------------------

runtime::Task<Result<std::string>> ServerProxyClient::get_auth_token() const {
  // Two layers come back: the outer one holds a read error, passed on unchanged, and the inner one
  // is empty when no token is stored. This method does not itself ask for a renewal.
  auto token = co_await auth_.tokens->get();
  if (!token) co_return fail(std::move(token).error());
  if (!*token) {
    logger()->debug("No auth token found in TokenManager");
    co_return fail(AppError::AuthError(std::string(kTokenNotFoundMessage)));
  }
  logger()->debug("Using auth token from TokenManager");
  co_return std::move(**token);
}

AppError ServerProxyClient::handle_auth_error(std::uint16_t status, std::string_view body) {
  // A 401 is settled before the body is examined, so an error_type or token-limit phrase in it has
  // no effect. The body goes to the log only; the returned error has the fixed text and 401 as its
  // cause.
  if (status == 401) {
    logger()->warn(
        "Received 401 Unauthorized. Do NOT clear tokens here; callers must invoke refresh-and-retry. Token clearing "
        "occurs only when refresh endpoint returns 401. Details: {}",
        body);
    return AppError::AuthError(std::string(kAuthRequiredMessage)).with_cause(RequestCause::http_status(401));
  }
  return map_server_proxy_error(status, body);
}

runtime::Task<Result<HttpResponse>> ServerProxyClient::authenticated_send_with_retry(RequestBuilder build) const {
  RenewingSendOptions options;
  // The resend flag is ignored, so a failure of the first or the second send reads the same.
  options.transport_error = [](const HttpFailure& failure, bool) {
    return AppError::HttpError("Request failed: " + failure.message);
  };
  auto sending = send_renewing_once(http_, auth_, std::move(build), std::move(options));
  auto answer = co_await std::move(sending);
  if (!answer) co_return fail(std::move(answer).error());
  // Only the response is handed on; a caller that needs after_renewal has to use
  // send_renewing_once itself, as get_runtime_ai_config does.
  co_return std::move(answer->response);
}

runtime::Task<Result<HttpResponse>> ServerProxyClient::authenticated_get_with_retry(std::string url) const {
  // Captures url by value, so the builder stays valid when it is moved into the sending coroutine
  // and can be called once for each send.
  RequestBuilder build = [url](const std::string& token) {
    HttpRequest request = HttpRequest::get(url);
    with_server_headers(request, token, false);
    return request;
  };
  auto task = authenticated_send_with_retry(std::move(build));
  co_return co_await std::move(task);
}

runtime::Task<Result<std::string>> ServerProxyClient::send_for_body(RequestBuilder build, std::string what) const {
  auto task = authenticated_send_with_retry(std::move(build));
  auto reply = co_await std::move(task);
  if (!reply) co_return fail(std::move(reply).error());
  // The body is moved out only on success; the error path below still needs it for the log line
  // and the mapping.
  if (reply->ok()) co_return std::move(reply->body);
  logger()->error("Server proxy {} API error: {} - {}", what, status_text(reply->status), reply->body);
  co_return fail(handle_auth_error(reply->status, reply->body));
}

// ---- runtime configuration -----------------------------------------------------------------------

runtime::Task<Result<nlohmann::json>> ServerProxyClient::get_runtime_ai_config() const {
  logger()->info("Fetching runtime AI configuration from server");
  const std::string url = endpoint(kRuntimeConfigEndpoint);
  // A reference is enough here: url lives in this coroutine's frame, which stays until the awaited
  // send is done. A builder that outlived this call would need its own copy.
  RequestBuilder build = [&url](const std::string& token) {
    HttpRequest request = HttpRequest::get(url);
    with_server_headers(request, token, false);
    return request;
  };
  RenewingSendOptions options;
  options.transport_error = [](const HttpFailure& failure, bool resend) {
    return AppError::HttpError(std::string(resend ? "Failed to fetch runtime AI config after retry: "
                                                  : "Failed to fetch runtime AI config: ") +
                               failure.message);
  };
  auto sending = send_renewing_once(http_, auth_, std::move(build), std::move(options));
  auto answer = co_await std::move(sending);
  if (!answer) co_return fail(std::move(answer).error());
  const HttpResponse& reply = answer->response;
  const std::string_view after = answer->after_renewal ? " after retry" : "";
  if (!reply.ok()) {
    logger()->error("Server runtime config API error{}: {} - {}", after, status_text(reply.status), reply.body);
    // Goes straight to the mapping, unlike send_for_body, so a 401 to the second send is mapped by
    // its body or gives "Authentication failed: " with the body, not kAuthRequiredMessage.
    co_return fail(map_server_proxy_error(reply.status, reply.body));
  }
  // The shape of the JSON is not checked here, only that it parses. A parse failure is a
  // SerializationError in this method but a ServerProxyError in estimate_cost.
  auto value = json::parse(reply.body);
  if (!value)
    co_return fail(AppError::SerializationError("Failed to parse runtime AI config response: " + value.error().message()));
  logger()->info("Successfully fetched runtime AI configuration from server{}", after);
  logger()->trace("Runtime AI config: {}", value->dump());
  co_return std::move(*value);
}

// ---- cost estimate -------------------------------------------------------------------------------

runtime::Task<Result<nlohmann::json>> ServerProxyClient::estimate_cost(std::string model_id, std::int64_t input_tokens,
                                                                       std::int64_t output_tokens,
                                                                       std::optional<std::int64_t> cache_write_tokens,
                                                                       std::optional<std::int64_t> cache_read_tokens,
                                                                       std::optional<std::int64_t> duration_ms) const {
  logger()->info("Estimating cost for model {} via server proxy", model_id);
  // Keys in alphabetical order, absent counts as null.
  json::OrderedValue body = json::ObjectWriter()
                                .field("cacheReadTokens", cache_read_tokens)
                                .field("cacheWriteTokens", cache_write_tokens)
                                .field("durationMs", duration_ms)
                                .field("inputTokens", input_tokens)
                                .field("modelId", model_id)
                                .field("outputTokens", output_tokens)
                                .take();
  // Serialised once, before the builder exists, so the send after a renewal carries the same body
  // text as the first.
  const std::string text = json::to_text(body);
  const std::string url = endpoint(kEstimateCostEndpoint);
  RequestBuilder build = [url, text](const std::string& token) {
    HttpRequest request = HttpRequest::post(url);
    with_server_headers(request, token, true);
    request.json(text);
    return request;
  };
  auto task = send_for_body(std::move(build), "cost estimation");
  auto answer = co_await std::move(task);
  if (!answer) co_return fail(std::move(answer).error());
  auto value = json::parse(*answer);
  if (!value)
    co_return fail(AppError::ServerProxyError("Failed to parse cost estimation response: " + value.error().message()));
  logger()->info("Cost estimation through server proxy successful");
  co_return std::move(*value);
}

// ---- user information ----------------------------------------------------------------------------

runtime::Task<Result<models::FrontendUser>> ServerProxyClient::get_user_info() const {
  logger()->info("Fetching user info via server proxy");
  auto task = authenticated_get_with_retry(endpoint(kUserInfoEndpoint));
  auto reply = co_await std::move(task);
  if (!reply) co_return fail(std::move(reply).error());
  if (reply->ok()) {
    auto user = models::FrontendUser::parse(reply->body);
    if (!user) co_return fail(AppError::ServerProxyError("Failed to parse user info response: " + user.error().message()));
    // The address identifies the user: it goes to debug logs only.
    logger()->info("Successfully fetched user info");
    logger()->debug("Successfully fetched user info for: {}", user->email);
    co_return std::move(*user);
  }
  // Same mapping as in send_for_body but without its error line in the log; a 401 still leaves the
  // warning of handle_auth_error.
  co_return fail(handle_auth_error(reply->status, reply->body));
}

}  // namespace vantrel::api_clients
