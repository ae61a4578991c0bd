#include "ai_config/config_server.hpp"

#include "api_clients/client_slots.hpp"
#include "api_clients/http_client.hpp"
#include "api_clients/server_error.hpp"
#include "api_clients/server_proxy_client.hpp"
#include "auth/token_refresh.hpp"
#include "runtime/json.hpp"
#include "runtime/log.hpp"

namespace vantrel::ai_config {
namespace {

using api_clients::HttpRequest;
using api_clients::HttpResponse;

const log::Logger* logger() { return log::get("app::ai_config::config_server"); }

// The current token, or AuthError when signed out; a token-manager failure unchanged.
runtime::Task<Result<std::string>> auth_token(const api_clients::ServerProxyClient& client) {
  auto token = co_await client.token_manager()->get();
  if (!token) co_return fail(std::move(token).error());
  if (!*token) co_return fail(AppError::AuthError("Authentication token not found. Please re-authenticate."));
  co_return std::move(**token);
}

runtime::Task<api_clients::HttpResult<HttpResponse>> send_get(const api_clients::ServerProxyClient& client,
                                                              const std::string& url, const std::string& token) {
  HttpRequest request = HttpRequest::get(url);
  api_clients::with_server_headers(request, token, false);
  auto http = client.http();
  co_return co_await http->send(std::move(request));
}

}  // namespace

ServerProxyConfigServer::ServerProxyConfigServer(std::shared_ptr<api_clients::ServerProxyClient> client)
    : client_(std::move(client)) {}

runtime::Task<Result<nlohmann::json>> ServerProxyConfigServer::get_runtime_ai_config() {
  auto token = co_await auth_token(*client_);
  if (!token) co_return fail(std::move(token).error());
  const std::string url = client_->endpoint(kRuntimeConfigPath);
  auto reply = co_await send_get(*client_, url, *token);
  if (!reply) co_return fail(AppError::HttpError("Failed to fetch runtime AI config: " + reply.error().message));
  if (reply->status == 401) {
    auth::RefreshContext ctx = client_->auth_context();
    auto renewed = co_await auth::refresh_with_dedup(std::move(ctx));
    if (!renewed) co_return fail(std::move(renewed).error());
    auto again = co_await auth_token(*client_);
    if (!again) co_return fail(std::move(again).error());
    reply = co_await send_get(*client_, url, *again);
    if (!reply)
      co_return fail(AppError::HttpError("Failed to fetch runtime AI config after retry: " + reply.error().message));
  }
  if (!reply->ok()) co_return fail(api_clients::map_server_proxy_error(reply->status, reply->body));
  auto parsed = runtime::json::parse(reply->body);
  if (!parsed) co_return fail(AppError::SerializationError("Failed to parse runtime AI config response: " +
                                                           parsed.error().message()));
  co_return std::move(*parsed);
}

runtime::Task<Result<std::optional<models::DefaultSystemPrompt>>>
ServerProxyConfigServer::try_fetch_default_system_prompt_from_server(std::string task_type) {
  logger()->info("Fetching default system prompt for task type '{}' from server", task_type);
  auth::RefreshContext fresh_ctx = client_->auth_context();
  auto fresh = co_await auth::ensure_fresh_token(std::move(fresh_ctx), auth::kFreshnessThresholdSeconds);
  if (!fresh) co_return fail(std::move(fresh).error());
  auto token = co_await auth_token(*client_);
  if (!token) co_return fail(std::move(token).error());
  // The task text goes into the path as it is.
  const std::string url = client_->endpoint(kSystemPromptDefaultsPath) + task_type;
  auto reply = co_await send_get(*client_, url, *token);
  if (reply && reply->status == 401) {
    auth::RefreshContext ctx = client_->auth_context();
    auto renewed = co_await auth::refresh_with_dedup(std::move(ctx));
    if (!renewed) co_return fail(std::move(renewed).error());
    auto again = co_await auth_token(*client_);
    if (!again) co_return fail(std::move(again).error());
    reply = co_await send_get(*client_, url, *again);
  }
  if (!reply) co_return fail(AppError::HttpError("Request failed: " + reply.error().message));
  if (reply->status == 404) {
    logger()->info("No default system prompt found for task type '{}'", task_type);
    co_return std::optional<models::DefaultSystemPrompt>();
  }
  if (reply->ok()) {
    auto prompt = models::DefaultSystemPrompt::parse(reply->body);
    if (!prompt)
      co_return fail(
          AppError::ServerProxyError("Failed to parse default system prompt response: " + prompt.error().message()));
    logger()->info("Successfully fetched default system prompt for task type '{}'", task_type);
    co_return std::optional<models::DefaultSystemPrompt>(std::move(*prompt));
  }
  logger()->error("Server default system prompt API error: {} - {}", reply->status, reply->body);
  co_return fail(api_clients::map_server_proxy_error(reply->status, reply->body));
}

runtime::Task<Result<std::shared_ptr<ConfigServer>>> get_config_server(framework::AppHandle app) {
  auto slot = app.try_state<api_clients::ServerProxyClientSlot>();
  auto client = co_await api_clients::get_server_proxy_client(slot.get());
  if (!client) co_return fail(std::move(client).error());
  co_return std::static_pointer_cast<ConfigServer>(std::make_shared<ServerProxyConfigServer>(std::move(*client)));
}

}  // namespace vantrel::ai_config
