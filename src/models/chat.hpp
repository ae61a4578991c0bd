#pragma once
// The records of one exchange with the chat completion endpoint: the request that is written
// (snake_case keys, absent optionals left out), the plain answer and the stream chunks that are
// read. Both carry the same usage record, spelt with camelCase keys in the plain answer and with
// snake_case keys in a stream chunk. Every read record has a
// diagnostic text (debug_string) for debug log lines.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "error/app_error.hpp"

namespace vantrel::models {

// ---- the request (written) ----

struct ImageUrl {
  std::string url;

  friend bool operator==(const ImageUrl&, const ImageUrl&) = default;
  nlohmann::ordered_json to_json() const;
};

// One content part: {"type":..,"text":..} or {"type":..,"image_url":{"url":..}}.
struct OpenRouterContent {
  std::string type;                          // written under "type"
  std::variant<std::string, ImageUrl> body;  // the text part's "text", or the image part's "image_url"

  static OpenRouterContent text_part(std::string text);       // type "text"
  static OpenRouterContent image_part(std::string url);       // type "image_url"
  bool is_text() const noexcept { return body.index() == 0; }

  friend bool operator==(const OpenRouterContent&, const OpenRouterContent&) = default;
  nlohmann::ordered_json to_json() const;
};

struct OpenRouterRequestMessage {
  std::string role;  // "system", "user"
  std::vector<OpenRouterContent> content;  // always written as an array of parts

  friend bool operator==(const OpenRouterRequestMessage&, const OpenRouterRequestMessage&) = default;
  nlohmann::ordered_json to_json() const;
};

struct OpenRouterRequest {
  std::string model;
  std::vector<OpenRouterRequestMessage> messages;
  bool stream = false;
  std::optional<std::uint32_t> max_tokens;
  std::optional<float> temperature;  // written as the shortest decimal of the float; non-finite as null
  std::optional<std::int64_t> duration_ms;
  std::optional<std::string> request_id;
  std::optional<std::string> task_type;

  friend bool operator==(const OpenRouterRequest&, const OpenRouterRequest&) = default;
  nlohmann::ordered_json to_json() const;
  // Compact body: "model","messages","stream", then the present optionals in field order.
  std::string to_json_string() const;
};

// ---- the plain answer (read) ----

struct OpenRouterPromptTokensDetails {
  std::optional<std::int32_t> cached_tokens;  // "cachedTokens" / "cached_tokens"

  friend bool operator==(const OpenRouterPromptTokensDetails&, const OpenRouterPromptTokensDetails&) = default;
  static Result<OpenRouterPromptTokensDetails> from_json(const nlohmann::json& value, std::string_view path = {});
  std::string debug_string() const;
};

// Usage of a plain answer (from_json: camelCase keys, "promptTokens") or of a stream chunk
// (from_stream_json: snake_case keys, "prompt_tokens").
struct OpenRouterUsage {
  std::int32_t prompt_tokens = 0;
  std::int32_t completion_tokens = 0;
  std::int32_t total_tokens = 0;
  std::optional<double> cost;
  std::int32_t cached_input_tokens = 0;
  std::int32_t cache_write_tokens = 0;
  std::int32_t cache_read_tokens = 0;
  std::optional<OpenRouterPromptTokensDetails> prompt_tokens_details;

  friend bool operator==(const OpenRouterUsage&, const OpenRouterUsage&) = default;
  static Result<OpenRouterUsage> from_json(const nlohmann::json& value, std::string_view path = {});
  // Failures name the stream's records ("OpenRouterStreamChunkUsage",
  // "OpenRouterPromptTokensDetailsSnake").
  static Result<OpenRouterUsage> from_stream_json(const nlohmann::json& value, std::string_view path = {});
  std::string debug_string() const;
};

struct OpenRouterResponseMessage {
  std::string role;
  std::string content;

  friend bool operator==(const OpenRouterResponseMessage&, const OpenRouterResponseMessage&) = default;
  static Result<OpenRouterResponseMessage> from_json(const nlohmann::json& value, std::string_view path = {});
  std::string debug_string() const;
};

struct OpenRouterChoice {
  OpenRouterResponseMessage message;
  std::int32_t index = 0;
  std::optional<std::string> finish_reason;

  friend bool operator==(const OpenRouterChoice&, const OpenRouterChoice&) = default;
  static Result<OpenRouterChoice> from_json(const nlohmann::json& value, std::string_view path = {});
  std::string debug_string() const;
};

struct OpenRouterResponse {
  std::string id;
  std::vector<OpenRouterChoice> choices;
  std::optional<std::int64_t> created;
  std::string model;
  std::optional<std::string> object;
  std::optional<OpenRouterUsage> usage;

  friend bool operator==(const OpenRouterResponse&, const OpenRouterResponse&) = default;
  static Result<OpenRouterResponse> from_json(const nlohmann::json& value, std::string_view path = {});
  // Strict read of the answer body (a key given twice fails; so does invalid UTF-8).
  static Result<OpenRouterResponse> parse(std::string_view body);
  std::string debug_string() const;
};

// ---- stream chunks (read) ----

struct OpenRouterDelta {
  std::optional<std::string> role;
  std::optional<std::string> content;

  friend bool operator==(const OpenRouterDelta&, const OpenRouterDelta&) = default;
  static Result<OpenRouterDelta> from_json(const nlohmann::json& value, std::string_view path = {});
  std::string debug_string() const;
};

struct OpenRouterStreamChoice {
  OpenRouterDelta delta;
  std::int32_t index = 0;
  std::optional<std::string> finish_reason;

  friend bool operator==(const OpenRouterStreamChoice&, const OpenRouterStreamChoice&) = default;
  static Result<OpenRouterStreamChoice> from_json(const nlohmann::json& value, std::string_view path = {});
  std::string debug_string() const;
};

struct OpenRouterStreamChunk {
  std::string id;
  std::vector<OpenRouterStreamChoice> choices;  // may be empty
  std::optional<std::int64_t> created;
  std::string model;
  std::optional<std::string> object;
  std::optional<OpenRouterUsage> usage;  // snake_case keys

  friend bool operator==(const OpenRouterStreamChunk&, const OpenRouterStreamChunk&) = default;
  static Result<OpenRouterStreamChunk> from_json(const nlohmann::json& value, std::string_view path = {});
  // Strict read of one streamed data item.
  static Result<OpenRouterStreamChunk> parse(std::string_view data);
  std::string debug_string() const;
};

}  // namespace vantrel::models
