/*
 * Asks one server whether consent holds for a region and decodes the JSON answer. The stored token
 * is read first, so without one nothing is sent. The request then goes out once, and its reply
 * passes through three gates in order: transport, status, body. Each gate that fails ends the
 * coroutine with its own kind of error.
 */
#include "billing/consent_client.hpp"

#include "api_clients/server_proxy_client.hpp"
#include "billing/url_text.hpp"
#include "runtime/json.hpp"
#include "runtime/log.hpp"

namespace vantrel::billing {

namespace {
const log::Logger* logger() { return log::get("app::api_clients::consent_client"); }
}  // namespace

// Both parameters are taken by value, so the coroutine frame keeps the client and the region alive
// across every suspension.
runtime::Task<Result<ConsentVerificationResponse>> verify_consent(
    std::shared_ptr<const api_clients::ConsentClient> client, std::string region) {
  logger()->debug("Verifying consent for region: {}", region);
  const std::string path = std::string(kConsentVerifyPath) + "?region=" + region;
  auto token_op = client->auth_context().tokens->get();
  auto token = co_await std::move(token_op);
  // Two layers: a failed read of the token passes its own error on, while a successful read that
  // finds no token becomes the AuthError below.
  if (!token) co_return fail(std::move(token).error());
  if (!*token) co_return fail(AppError::AuthError("No authentication token available"));

  api_clients::HttpRequest request =
      api_clients::HttpRequest::get(serialize_request_url(client->server_url() + path));
  api_clients::apply_auth_headers(request, **token);
  request.header("Content-Type", "application/json");
  auto reply_op = client->http()->send(std::move(request));
  auto reply = co_await std::move(reply_op);
  if (!reply) {
    // A refused destination keeps its own error and does not get the "Request failed" prefix of
    // ordinary transport failures.
    if (reply.error().kind == api_clients::HttpFailureKind::InsecureDestination)
      co_return fail(reply.error().to_app_error());
    co_return fail(AppError::NetworkError("Request failed: " + reply.error().message));
  }
  // The status is tested before decoding, so an error page is never read as a consent answer.
  if (!reply->ok())
    co_return fail(
        AppError::ExternalServiceError("Server error: " + api_clients::status_text(reply->status)));
  auto parsed = runtime::json::decode_text<ConsentVerificationResponse>(reply->body);
  if (!parsed)
    co_return fail(AppError::InvalidResponse("Failed to parse response: " + parsed.error().message()));
  logger()->info("Successfully verified consent for region: {}", region);
  co_return std::move(*parsed);
}

}  // namespace vantrel::billing
