// Streamed chat completions: one POST whose answer is a server-sent-event stream, turned into
// StreamEvent items as the consumer pulls. A dropped stream is an error item and the end; the
// request is never sent a second time.
#include <cmath>
#include <limits>
#include <optional>
#include <utility>

#include <fmt/core.h>

#include "api_clients/chat_request.hpp"
#include "api_clients/server_proxy_client.hpp"
#include "api_clients/sse.hpp"
#include "models/error_details.hpp"
#include "models/usage_update.hpp"
#include "runtime/json.hpp"
#include "runtime/log.hpp"

namespace vantrel::api_clients {

namespace {

namespace json = runtime::json;
using models::StreamEvent;

const log::Logger* logger() { return log::get("app::api_clients::server_proxy::stream"); }

// A value that is no object, a missing key and a non-string member all give the fallback, so a
// field read this way cannot make the decoding of its event fail.
std::string string_or(const json::Value& object, const char* key, std::string fallback) {
  if (object.is_object()) {
    auto it = object.find(key);
    if (it != object.end() && it->is_string()) return it->get<std::string>();
  }
  return fallback;
}

// A token count of stream_completed: absent or null is 0; an integer that fits a signed 64-bit
// value is taken; a number written with a fraction part whose value is whole ("12.0") counts as
// absent (0). Anything else (a fraction such as 1.5, text, a value past the signed 64-bit range)
// is no count: none is returned and `why` says what was wrong.
std::optional<std::int64_t> token_count(const json::Value& object, const char* key, std::string& why) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return 0;
  if (it->is_number_unsigned()) {
    auto u = it->get<std::uint64_t>();
    // The range is tested before the cast: 9223372036854775807 is taken, while 9223372036854775808
    // is reported instead of turning into a negative count.
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return static_cast<std::int64_t>(u);
    why = fmt::format("{} is out of the 64-bit range", key);
    return std::nullopt;
  }
  // A negative integer is returned as it is; decode_stream_event refuses it after all the counts
  // have been read.
  if (it->is_number_integer()) return it->get<std::int64_t>();
  if (it->is_number_float()) {
    const double d = it->get<double>();
    if (d != std::trunc(d)) {
      why = fmt::format("{} is not a whole number", key);
      return std::nullopt;
    }
    // 0x1p63 is 2 to the power 63, the first double past the signed range. So 12.0 gives 0, while
    // 1e19 falls through to the range error.
    if (std::fabs(d) < 0x1p63) return 0;
    why = fmt::format("{} is out of the 64-bit range", key);
    return std::nullopt;
  }
  why = fmt::format("{} is not a number", key);
  return std::nullopt;
}

// Counts bytes, not characters, over the choices whose delta has content; the result is used for a
// debug log line.
std::size_t content_bytes(const models::OpenRouterStreamChunk& chunk) {
  std::size_t n = 0;
  for (const auto& choice : chunk.choices)
    if (choice.delta.content) n += choice.delta.content->size();
  return n;
}

}  // namespace

// Decodes one event's data by its type.
StreamItem decode_stream_event(std::string_view type, std::string_view data) {
  // Each type name has a branch that returns either an event or an InvalidResponse failure. A type
  // that matches no branch, including the default "message", falls through to the content chunk
  // parse at the end. A failure returned from here concerns this one event and does not close the
  // reader.
  if (type == "usage_update") {
    logger()->debug("Parsing usage_update event");
    auto usage = models::UsageUpdate::parse(data);
    if (!usage) {
      logger()->error("Failed to parse usage_update: {} - Data: '{}'", usage.error().message(), data);
      return fail(AppError::InvalidResponse("Failed to parse usage_update: " + usage.error().message()));
    }
    logger()->debug("Successfully parsed usage_update: input={}, output={}, cost={}", usage->tokens_input,
                    usage->tokens_output, usage->estimated_cost);
    return StreamEvent{StreamEvent::UsageUpdate{std::move(*usage)}};
  }
  if (type == "error_details") {
    auto value = json::parse(data);
    if (!value) {
      logger()->error("Failed to parse error_details: {} - Data: '{}'", value.error().message(), data);
      return fail(AppError::InvalidResponse("Failed to parse error_details: " + value.error().message()));
    }
    // find is called only on an object; for other JSON values end() stands in, and the test below
    // gives both cases the same missing-field error.
    auto it = value->is_object() ? value->find("error") : value->end();
    if (!value->is_object() || it == value->end()) {
      logger()->error("error_details event missing 'error' field");
      return fail(AppError::InvalidResponse("error_details event missing 'error' field"));
    }
    auto details = models::ErrorDetails::from_json(*it);
    if (!details) {
      logger()->error("Failed to parse error_details.error: {} - Error: {}", it->dump(), details.error().message());
      return fail(AppError::InvalidResponse("Failed to parse error_details: " + details.error().message()));
    }
    // The error object has to parse, but a missing requestId merely becomes "unknown".
    return StreamEvent{StreamEvent::ErrorDetails{string_or(*value, "requestId", "unknown"), std::move(*details)}};
  }
  if (type == "stream_started") {
    logger()->debug("Parsing stream_started event");
    auto value = json::parse(data);
    if (!value) {
      logger()->error("Failed to parse stream_started: {} - Data: '{}'", value.error().message(), data);
      return fail(AppError::InvalidResponse("Failed to parse stream_started: " + value.error().message()));
    }
    // The requestId is all that this event carries, so a missing or non-string one refuses the
    // event, where error_details and stream_cancelled fall back to "unknown".
    auto it = value->is_object() ? value->find("requestId") : value->end();
    if (value->is_object() && it != value->end() && it->is_string()) {
      std::string id = it->get<std::string>();
      logger()->debug("Successfully parsed stream_started with request_id: {}", id);
      return StreamEvent{StreamEvent::StreamStarted{std::move(id)}};
    }
    logger()->error("stream_started missing requestId");
    return fail(AppError::InvalidResponse("stream_started event missing requestId"));
  }
  if (type == "stream_cancelled") {
    auto value = json::parse(data);
    if (!value) {
      logger()->error("Failed to parse stream_cancelled: {} - Data: '{}'", value.error().message(), data);
      return fail(AppError::InvalidResponse("Failed to parse stream_cancelled: " + value.error().message()));
    }
    // Both fields have fallbacks, so whatever parses as JSON is accepted as a cancellation.
    return StreamEvent{StreamEvent::StreamCancelled{string_or(*value, "requestId", "unknown"),
                                                    string_or(*value, "reason", "Unknown reason")}};
  }
  if (type == "stream_completed") {
    logger()->debug("Received stream_completed event: {}", data);
    auto value = json::parse(data);
    if (!value) {
      logger()->error("Failed to parse stream_completed data: {} - Data: '{}'", value.error().message(), data);
      return fail(AppError::InvalidResponse("Failed to parse stream_completed: " + value.error().message()));
    }
    // Shared exit for data that is valid JSON but no acceptable completion; it logs the raw data
    // together with the reason.
    auto refuse = [&](std::string_view why) -> StreamItem {
      logger()->error("stream_completed refused ({}) - Data: '{}'", why, data);
      return fail(AppError::InvalidResponse(fmt::format("Failed to parse stream_completed: {}", why)));
    };
    // A completion is an object; "[]" or "null" is no completion at all.
    if (!value->is_object()) return refuse("not an object");
    StreamEvent::StreamCompleted done;
    done.request_id = string_or(*value, "requestId", "");
    if (auto it = value->find("finalCost"); it != value->end() && it->is_number()) {
      done.final_cost = it->get<double>();
      // Negating >= instead of testing < also refuses NaN. A finalCost that is absent or not a
      // number skips this block, and final_cost keeps its initial value.
      if (!(done.final_cost >= 0.0)) return refuse("negative final cost");
    }
    std::string why;
    // Pairs each JSON key with the member it fills, so that the reading, sign and sum passes below
    // walk the same four fields.
    const std::pair<const char*, std::int64_t*> fields[] = {{"tokensInput", &done.tokens_input},
                                                            {"tokensOutput", &done.tokens_output},
                                                            {"cacheReadTokens", &done.cache_read_tokens},
                                                            {"cacheWriteTokens", &done.cache_write_tokens}};
    for (const auto& [key, field] : fields) {
      // All four counts are read before a sign is checked: with tokensInput -1 and tokensOutput
      // "x", the event is refused because of the text, not because of the negative number.
      auto count = token_count(*value, key, why);
      if (!count) return refuse(why);
      *field = *count;
    }
    // A count below zero is no count: the event is refused.
    for (const auto& [key, field] : fields)
      if (*field < 0) return refuse("negative token count");
    // Counts whose sum leaves the 64-bit range are refused: every consumer may add them up.
    std::int64_t total = 0;
    // No count is negative by now, so the running total never shrinks, and a final total that fits
    // means that every partial sum fits too. With 9223372036854775807 and 1 the builtin returns
    // true and the event is refused.
    for (const auto& [key, field] : fields)
      if (__builtin_add_overflow(total, *field, &total)) return refuse("token counts overflow");
    return StreamEvent{std::move(done)};
  }
  logger()->debug("Parsing unknown event type '{}' as content chunk", type);
  auto chunk = models::OpenRouterStreamChunk::parse(data);
  if (!chunk) {
    logger()->error("Failed to parse as content chunk: {} - Data: '{}'", chunk.error().message(), data);
    return fail(AppError::InvalidResponse("Failed to parse stream data: " + chunk.error().message()));
  }
  logger()->debug("Successfully parsed content chunk with {} bytes of content", content_bytes(*chunk));
  return StreamEvent{StreamEvent::ContentChunk{std::move(*chunk)}};
}

namespace {

// Adapts the reports of SseReader to ChatStream, one item per pull. An error item does not by
// itself mark the end: after a malformed event or data that does not decode, the next pull goes on
// with the stream, while after the other failures the reader is closed and the next pull gives
// nullopt. Only nullopt tells the consumer that nothing more will come.
class ServerChatStream final : public ChatStream {
 public:
  ServerChatStream(SseReader reader, auth::RefreshContext auth) : reader_(std::move(reader)), auth_(std::move(auth)) {}

  runtime::Task<std::optional<StreamItem>> next() override {
    // Loops only past the reports that yield no item, which are the opening and the [DONE] marker;
    // the others return.
    for (;;) {
      SseReport report = co_await reader_.next();
      if (std::holds_alternative<SseOpened>(report)) {
        logger()->debug("SSE connection opened");
        continue;
      }
      if (std::holds_alternative<SseEnded>(report)) {
        logger()->debug("EventSource stream ended");
        co_return std::nullopt;
      }
      if (auto* event = std::get_if<SseEvent>(&report)) {
        logger()->debug("SSE event received - type: '{}', data length: {} bytes",
                        event->type.empty() ? std::string("message") : event->type, event->data.size());
        // "[DONE]" is not valid JSON and would come out of the decoder as an error item. Pulling
        // again, instead of ending here, lets a later stream_completed with its cost and token
        // counts still reach the consumer.
        if (event->data == "[DONE]") {
          logger()->debug("Received [DONE] marker - waiting for stream_completed event");
          continue;
        }
        logger()->debug("Processing SSE event type: '{}'", event->type);
        StreamItem item = decode_stream_event(event->type, event->data);
        // Only a decoded event is logged here, as decode_stream_event has already logged its
        // failures.
        if (item) logger()->debug("Parsed StreamEvent: {}", item->debug_string());
        co_return std::move(item);
      }
      // The branches above have taken the other three alternatives, so this get cannot throw. The
      // reference points into report, which lives in the coroutine frame and so stays valid across
      // the co_await in the 401 case.
      const SseFailure& failure = std::get<SseFailure>(report);
      logger()->error("EventSource error: {}", failure.message);
      switch (failure.kind) {
        case SseFailureKind::Transport:
          co_return StreamItem(fail(AppError::HttpError(
              "Transport error: " + (failure.transport ? failure.transport->message : failure.message))));
        case SseFailureKind::MalformedEvent:
          // One event could not be read; the stream goes on with the next.
          co_return StreamItem(fail(AppError::NetworkError("SSE error: " + failure.message)));
        case SseFailureKind::Oversized:
          // The stream ends here: nothing after the bound is read.
          co_return StreamItem(fail(AppError::InvalidResponse(failure.message)));
        case SseFailureKind::InvalidContentType:
          co_return StreamItem(
              fail(AppError::InvalidResponse("Invalid content type: " + error::debug_quoted(failure.content_type))));
        case SseFailureKind::InvalidStatus:
          // A 401 renews the token but does not resend the request: this stream still yields an
          // error, and the caller has to start a new one.
          if (failure.status == 401) {
            auto refreshed = co_await refresh_after_401();
            co_return StreamItem(fail(std::move(refreshed)));
          }
          co_return StreamItem(fail(AppError::HttpError("Invalid status code: " + status_text(failure.status))));
      }
      // Every listed kind returns inside the switch, so this is reached only by a value outside
      // the enumerators.
      co_return StreamItem(fail(AppError::NetworkError("SSE error: " + failure.message)));
    }
  }

 private:
  // Gives an AuthError whether or not the renewal works. Its text tells the two cases apart, and
  // only the one for a renewed token asks for a retry.
  runtime::Task<AppError> refresh_after_401() {
    logger()->warn("SSE stream received 401 Unauthorized - attempting token refresh");
    // A copy is moved into the refresh, so the member auth_ stays intact.
    auth::RefreshContext ctx = auth_;
    auto renewed = co_await auth::refresh_with_dedup(std::move(ctx));
    if (renewed) {
      logger()->info("Token refreshed after 401 - retry the request");
      co_return AppError::AuthError("Stream authentication failed - token has been refreshed, please retry");
    }
    logger()->error("Failed to refresh token after 401: {}", renewed.error().debug());
    co_return AppError::AuthError("Stream authentication failed and token refresh failed: " + renewed.error().debug());
  }

  SseReader reader_;
  auth::RefreshContext auth_;
};

}  // namespace

runtime::Task<Result<std::unique_ptr<ChatStream>>> ServerProxyClient::chat_completion_stream(ChatMessages messages,
                                                                                            ApiClientOptions options) {
  // Prepares the request and returns a stream that has not yet sent it: the reader posts on the
  // first pull. Token and client creation errors are therefore returned from this call, while a
  // refused status, a wrong content type or a dropped connection arrives later as an item of the
  // stream.
  logger()->info("Sending streaming chat completion request to server proxy with model: {}", options.model);
  logger()->debug("Proxy options: {}", options.debug_string());
  // Overrides whatever the caller passed, and has to happen before build_chat_request reads the
  // options.
  options.stream = true;
  const std::int64_t estimate = estimate_request_duration(messages, options.model);
  models::OpenRouterRequest body = build_chat_request(messages, options, estimate);
  const std::string url = endpoint(kChatCompletionsEndpoint);
  logger()->debug("Starting streaming request with estimated duration: {}ms", estimate);

  auth::RefreshContext fresh_ctx = auth_;
  // The freshness check runs before the token is read; in the reverse order the headers could
  // carry a token that this check had just replaced. A failure in either step ends the call before
  // a chat request exists.
  auto fresh = co_await auth::ensure_fresh_token(std::move(fresh_ctx), auth::kFreshnessThresholdSeconds);
  if (!fresh) co_return fail(std::move(fresh).error());
  auto token = co_await get_auth_token();
  if (!token) co_return fail(std::move(token).error());

  std::shared_ptr<HttpClient> client;
  try {
    // This client is made for the one stream and shared with no other call; the reader keeps it
    // alive. An exception from its construction is turned into a StreamError instead of leaving
    // the coroutine.
    client = std::make_shared<HttpClient>(HttpClientSettings::defaults());
  } catch (const std::exception& e) {
    co_return fail(AppError::StreamError(fmt::format("Failed to create SSE event source: {}", e.what())));
  }
  HttpRequest request = HttpRequest::post(url);
  with_server_headers(request, *token, true);
  request.json(body.to_json_string());
  SseReader reader(std::move(client), std::move(request));
  // The stream receives its own copy of auth_, which it needs if the server answers 401 on the
  // first pull.
  co_return std::unique_ptr<ChatStream>(std::make_unique<ServerChatStream>(std::move(reader), auth_));
}

}  // namespace vantrel::api_clients
