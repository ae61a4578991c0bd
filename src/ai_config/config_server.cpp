/*
 * Turns the two server requests into typed outcomes. Both go through send_get, which builds a
 * request with the server headers and hands it to send_renewing_once; each method then maps a
 * transport failure, the status and the body in that order, so the body of an error reply is never
 * taken for configuration or prompt data. A ServerProxyConfigServer shares ownership of its
 * client, and get_config_server makes a new one on each call from the client the slot then holds.
 */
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

// A GET with the server headers, through send_renewing_once over the client's HTTP client.
runtime::Task<Result<api_clients::RenewingAnswer>> send_get(const api_clients::ServerProxyClient& client,
                                                            const std::string& url,
                                                            api_clients::RenewingSendOptions options) {
  // The token comes in as an argument so that a resend can carry the renewed one. The callback
  // holds url by reference, which works because the calling method keeps the string in its own
  // coroutine frame until it has awaited this task.
  api_clients::RequestBuilder build = [&url](const std::string& token) {
    HttpRequest request = HttpRequest::get(url);
    api_clients::with_server_headers(request, token, false);
    return request;
  };
  auto sending = api_clients::send_renewing_once(client.http(), client.auth_context(), std::move(build),
                                                 std::move(options));
  co_return co_await std::move(sending);
}

}  // namespace

ServerProxyConfigServer::ServerProxyConfigServer(std::shared_ptr<api_clients::ServerProxyClient> client)
    : client_(std::move(client)) {}

runtime::Task<Result<nlohmann::json>> ServerProxyConfigServer::get_runtime_ai_config() {
  const std::string url = client_->endpoint(kRuntimeConfigPath);
  api_clients::RenewingSendOptions options;
  // Only this request turns the option off, leaving renewal to the 401 answer; the prompt request
  // below keeps the option's default.
  options.renew_expiring_first = false;
  options.transport_error = [](const api_clients::HttpFailure& failure, bool resend) {
    return AppError::HttpError(std::string(resend ? "Failed to fetch runtime AI config after retry: "
                                                  : "Failed to fetch runtime AI config: ") +
                               failure.message);
  };
  auto sending = send_get(*client_, url, std::move(options));
  auto answer = co_await std::move(sending);
  // An error at this point means that no answer is available. A reply with a failing status still
  // counts as an answer and is mapped from its status and body below.
  if (!answer) co_return fail(std::move(answer).error());
  const HttpResponse& reply = answer->response;
  if (!reply.ok()) co_return fail(api_clients::map_server_proxy_error(reply.status, reply.body));
  auto parsed = runtime::json::parse(reply.body);
  if (!parsed) co_return fail(AppError::SerializationError("Failed to parse runtime AI config response: " +
                                                           parsed.error().message()));
  // The JSON goes back unconverted because fetch_and_update_runtime_ai_config needs it twice: once
  // to build the typed configuration and once as the value it stores in the cache.
  co_return std::move(*parsed);
}

runtime::Task<Result<std::optional<models::DefaultSystemPrompt>>>
ServerProxyConfigServer::try_fetch_default_system_prompt_from_server(std::string task_type) {
  logger()->info("Fetching default system prompt for task type '{}' from server", task_type);
  // The task text goes into the path as it is.
  const std::string url = client_->endpoint(kSystemPromptDefaultsPath) + task_type;
  api_clients::RenewingSendOptions options;
  options.transport_error = [](const api_clients::HttpFailure& failure, bool) {
    return AppError::HttpError("Request failed: " + failure.message);
  };
  auto sending = send_get(*client_, url, std::move(options));
  auto answer = co_await std::move(sending);
  if (!answer) co_return fail(std::move(answer).error());
  const HttpResponse& reply = answer->response;
  // This test has to come before the general status mapping: 404 is an ordinary answer here, so it
  // becomes an empty optional and not an error.
  if (reply.status == 404) {
    logger()->info("No default system prompt found for task type '{}'", task_type);
    co_return std::optional<models::DefaultSystemPrompt>();
  }
  if (reply.ok()) {
    auto prompt = models::DefaultSystemPrompt::parse(reply.body);
    if (!prompt)
      co_return fail(
          AppError::ServerProxyError("Failed to parse default system prompt response: " + prompt.error().message()));
    logger()->info("Successfully fetched default system prompt for task type '{}'", task_type);
    co_return std::optional<models::DefaultSystemPrompt>(std::move(*prompt));
  }
  logger()->error("Server default system prompt API error: {} - {}", reply.status, reply.body);
  co_return fail(api_clients::map_server_proxy_error(reply.status, reply.body));
}

runtime::Task<Result<std::shared_ptr<ConfigServer>>> get_config_server(framework::AppHandle app) {
  // The local slot pointer keeps the slot alive across the co_await, since only a raw pointer is
  // passed on. It may be null, which get_server_proxy_client reports as an error.
  auto slot = app.try_state<api_clients::ServerProxyClientSlot>();
  auto client = co_await api_clients::get_server_proxy_client(slot.get());
  if (!client) co_return fail(std::move(client).error());
  co_return std::static_pointer_cast<ConfigServer>(std::make_shared<ServerProxyConfigServer>(std::move(*client)));
}

}  // namespace vantrel::ai_config
