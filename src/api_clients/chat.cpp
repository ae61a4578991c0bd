// Chat completions answered whole, and the duration hint that every chat request carries.
#include <chrono>

#include <fmt/core.h>

#include "api_clients/chat_request.hpp"
#include "api_clients/server_error.hpp"
#include "api_clients/server_proxy_client.hpp"
#include "runtime/log.hpp"

namespace vantrel::api_clients {

namespace {

const log::Logger* logger() { return log::get("app::api_clients::server_proxy::chat"); }

constexpr std::string_view kDurationPhrase = "Duration-based models require duration_ms parameter";

HttpRequest chat_request(const std::string& url, const std::string& token, std::string body) {
  HttpRequest request = HttpRequest::post(url);
  with_server_headers(request, token, true);
  request.json(std::move(body));
  return request;
}

}  // namespace

std::int64_t estimate_request_duration(const ChatMessages& messages, std::string_view model) {
  std::uint64_t total = 0;
  for (const auto& message : messages)
    for (const auto& part : message.content)
      total += part.is_text() ? std::get<std::string>(part.body).size() : 100;
  double base = total < 1000 ? 2000.0 : total < 5000 ? 5000.0 : 10000.0;
  double factor = model.find("gpt-4") != std::string_view::npos || model.find("claude") != std::string_view::npos ? 1.5 : 1.0;
  return static_cast<std::int64_t>(base * factor);
}

models::OpenRouterRequest build_chat_request(const ChatMessages& messages, const ApiClientOptions& options,
                                             std::int64_t duration_ms) {
  models::OpenRouterRequest request;
  request.model = options.model;
  request.messages = messages;
  request.stream = options.stream;
  request.max_tokens = options.max_tokens;
  request.temperature = options.temperature;
  request.duration_ms = duration_ms;
  request.request_id = options.request_id;
  request.task_type = options.task_type;
  return request;
}

runtime::Task<Result<models::OpenRouterResponse>> RoutedApiClient::chat_completion(ChatMessages messages,
                                                                                  ApiClientOptions options) {
  auto task = client_->chat_completion(std::move(messages), std::move(options));
  co_return co_await std::move(task);
}

runtime::Task<Result<std::unique_ptr<ChatStream>>> RoutedApiClient::chat_completion_stream(ChatMessages messages,
                                                                                          ApiClientOptions options) {
  auto task = client_->chat_completion_stream(std::move(messages), std::move(options));
  co_return co_await std::move(task);
}

runtime::Task<Result<models::OpenRouterResponse>> ServerProxyClient::chat_completion(ChatMessages messages,
                                                                                    ApiClientOptions options) {
  logger()->info("Sending chat completion request to server proxy with model: {}", options.model);
  logger()->debug("Proxy options: {}", options.debug_string());
  const std::int64_t estimate = estimate_request_duration(messages, options.model);
  models::OpenRouterRequest body = build_chat_request(messages, options, estimate);
  const std::string url = endpoint(kChatCompletionsEndpoint);

  auth::RefreshContext fresh_ctx = auth_;
  auto fresh = co_await auth::ensure_fresh_token(std::move(fresh_ctx), auth::kFreshnessThresholdSeconds);
  if (!fresh) co_return fail(std::move(fresh).error());
  auto token = co_await get_auth_token();
  if (!token) co_return fail(std::move(token).error());
  std::string current = std::move(*token);

  const auto started = std::chrono::steady_clock::now();
  std::optional<HttpResponse> kept;
  for (int attempt = 0; attempt < 2; ++attempt) {
    HttpRequest request = chat_request(url, current, body.to_json_string());
    auto reply = co_await http_->send(std::move(request));
    if (!reply) {
      logger()->error("Failed to send request to {}: {}", url, reply.error().message);
      co_return fail(AppError::HttpError(reply.error().message));
    }
    if (reply->status == 401 && attempt == 0) {
      auth::RefreshContext ctx = auth_;
      auto renewed = co_await auth::refresh_with_dedup(std::move(ctx));
      if (!renewed) co_return fail(std::move(renewed).error());
      auto again = co_await get_auth_token();
      if (!again) co_return fail(std::move(again).error());
      current = std::move(*again);
      continue;
    }
    kept = std::move(*reply);
    break;
  }
  // The whole body has arrived with the answer; the measured time ends there.
  const auto measured =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  logger()->debug("LLM API call duration: {}ms (estimated: {}ms)", measured, estimate);

  if (kept->ok()) {
    auto parsed = models::OpenRouterResponse::parse(kept->body);
    if (!parsed)
      co_return fail(AppError::ServerProxyError("Failed to parse server proxy response: " + parsed.error().message()));
    logger()->trace("Server proxy chat completion response: {}", parsed->debug_string());
    co_return std::move(*parsed);
  }
  if (kept->body.find(kDurationPhrase) == std::string::npos)
    co_return fail(handle_auth_error(kept->status, kept->body));

  logger()->warn("Retrying request with actual measured duration: {}ms", measured);
  body.duration_ms = measured;
  HttpRequest resend = chat_request(url, current, body.to_json_string());
  auto reply = co_await http_->send(std::move(resend));
  if (!reply) co_return fail(AppError::HttpError(reply.error().message));
  if (reply->ok()) {
    auto parsed = models::OpenRouterResponse::parse(reply->body);
    if (!parsed)
      co_return fail(AppError::ServerProxyError("Failed to parse server proxy response: " + parsed.error().message()));
    logger()->trace("Server proxy chat completion response (after retry): {}", parsed->debug_string());
    co_return std::move(*parsed);
  }
  co_return fail(handle_auth_error(reply->status, reply->body));
}

}  // namespace vantrel::api_clients
