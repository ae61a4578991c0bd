// Chat completions answered whole, and the duration hint that every chat request carries.
#include <chrono>
#include <optional>

#include <fmt/core.h>

#include "api_clients/chat_request.hpp"
#include "api_clients/server_error.hpp"
#include "api_clients/server_proxy_client.hpp"
#include "runtime/log.hpp"

namespace vantrel::api_clients {

namespace {

const log::Logger* logger() { return log::get("app::api_clients::server_proxy::chat"); }

constexpr std::string_view kDurationPhrase = "Duration-based models require duration_ms parameter";

// Built anew for each send, because the token or the duration in the body may have changed since
// the last one.
HttpRequest chat_request(const std::string& url, const std::string& token, std::string body) {
  HttpRequest request = HttpRequest::post(url);
  with_server_headers(request, token, true);
  request.json(std::move(body));
  return request;
}

}  // namespace

// Adds up text sizes in bytes and counts 100 for each part that is not text. A 1200-byte text with
// two other parts gives 1400, so the base is 5000 ms, and a model name containing "claude" raises
// it to 7500. No messages at all give the lowest base, 2000.
std::int64_t estimate_request_duration(const ChatMessages& messages, std::string_view model) {
  std::uint64_t total = 0;
  for (const auto& message : messages)
    for (const auto& part : message.content)
      total += part.is_text() ? std::get<std::string>(part.body).size() : 100;
  double base = total < 1000 ? 2000.0 : total < 5000 ? 5000.0 : 10000.0;
  // A case-sensitive substring test, so a prefix or suffix around the model name does not matter.
  double factor = model.find("gpt-4") != std::string_view::npos || model.find("claude") != std::string_view::npos ? 1.5 : 1.0;
  return static_cast<std::int64_t>(base * factor);
}

// The duration comes from the caller rather than the options; the messages are copied, so the
// caller's list stays usable.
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

// Sends the request with an estimated duration first. If the server refuses it with the duration
// phrase, the same body goes out once more with the measured time. Whichever reply is last then
// passes the status check and the parser.
runtime::Task<Result<models::OpenRouterResponse>> ServerProxyClient::chat_completion(ChatMessages messages,
                                                                                    ApiClientOptions options) {
  logger()->info("Sending chat completion request to server proxy with model: {}", options.model);
  logger()->debug("Proxy options: {}", options.debug_string());
  const std::int64_t estimate = estimate_request_duration(messages, options.model);
  models::OpenRouterRequest body = build_chat_request(messages, options, estimate);
  const std::string url = endpoint(kChatCompletionsEndpoint);

  // The measured time starts with the first send, after the token is ready.
  std::optional<std::chrono::steady_clock::time_point> started;
  // Captures locals by reference, which works because they live in this coroutine's frame until
  // the awaited send has finished. The body is serialised on each call.
  RequestBuilder build = [&url, &body, &started](const std::string& token) {
    // Set on the first call only, so if build runs again the earlier attempt stays part of the
    // measured time.
    if (!started) started = std::chrono::steady_clock::now();
    return chat_request(url, token, body.to_json_string());
  };
  RenewingSendOptions send_options;
  send_options.transport_error = [&url](const HttpFailure& failure, bool) {
    logger()->error("Failed to send request to {}: {}", url, failure.message);
    return AppError::HttpError(failure.message);
  };
  auto sending = send_renewing_once(http_, auth_, std::move(build), std::move(send_options));
  auto answer = co_await std::move(sending);
  // The measurement below dereferences started, so it relies on build having run whenever there is
  // an answer.
  if (!answer) co_return fail(std::move(answer).error());
  // The whole body has arrived with the answer; the measured time ends there.
  const auto measured =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - *started).count();
  logger()->debug("LLM API call duration: {}ms (estimated: {}ms)", measured, estimate);

  HttpResponse reply = std::move(answer->response);
  bool resent = false;
  // The phrase is searched for in the body of any unsuccessful reply, whatever its status code.
  if (!reply.ok() && reply.body.find(kDurationPhrase) != std::string::npos) {
    logger()->warn("Retrying request with actual measured duration: {}ms", measured);
    // Only the duration changes: with an estimate of 2000 ms and a reply after 340 ms, the second
    // body carries 340.
    body.duration_ms = measured;
    HttpRequest resend = chat_request(url, answer->token, body.to_json_string());
    // This goes straight through the HTTP client with the token returned in the answer, not
    // through send_renewing_once, so an authentication failure here ends in handle_auth_error
    // below.
    auto again = co_await http_->send(std::move(resend));
    if (!again) co_return fail(AppError::HttpError(again.error().message));
    reply = std::move(*again);
    resent = true;
  }
  // Covers the first reply and the resent one alike; a second refusal over the duration is
  // returned as an error, not tried again.
  if (!reply.ok()) co_return fail(handle_auth_error(reply.status, reply.body));
  auto parsed = models::OpenRouterResponse::parse(reply.body);
  if (!parsed)
    co_return fail(AppError::ServerProxyError("Failed to parse server proxy response: " + parsed.error().message()));
  logger()->trace("Server proxy chat completion response{}: {}", resent ? " (after retry)" : "", parsed->debug_string());
  co_return std::move(*parsed);
}

}  // namespace vantrel::api_clients
