#include "models/chat.hpp"

#include "models/debug_text.hpp"
#include "runtime/json.hpp"

namespace vantrel::models {

namespace json = runtime::json;

// ---- request ----

json::OrderedValue ImageUrl::to_json() const { return json::ObjectWriter().field("url", url).take(); }

OpenRouterContent OpenRouterContent::text_part(std::string text) { return {"text", std::move(text)}; }
OpenRouterContent OpenRouterContent::image_part(std::string url) { return {"image_url", ImageUrl{std::move(url)}}; }

json::OrderedValue OpenRouterContent::to_json() const {
  json::ObjectWriter w;
  w.field("type", type);
  if (const auto* text = std::get_if<std::string>(&body))
    w.field("text", *text);
  else
    w.field("image_url", std::get<ImageUrl>(body));
  return w.take();
}

json::OrderedValue OpenRouterRequestMessage::to_json() const {
  return json::ObjectWriter().field("role", role).field("content", content).take();
}

json::OrderedValue OpenRouterRequest::to_json() const {
  return json::ObjectWriter()
      .field("model", model)
      .field("messages", messages)
      .field("stream", stream)
      .field_if_present("max_tokens", max_tokens)
      .field_if_present("temperature", temperature)
      .field_if_present("duration_ms", duration_ms)
      .field_if_present("request_id", request_id)
      .field_if_present("task_type", task_type)
      .take();
}

std::string OpenRouterRequest::to_json_string() const { return json::to_text(to_json()); }

// ---- plain answer ----

Result<OpenRouterPromptTokensDetails> OpenRouterPromptTokensDetails::from_json(const json::Value& v,
                                                                               std::string_view path) {
  json::ObjectReader r(v, "OpenRouterPromptTokensDetails", path);
  OpenRouterPromptTokensDetails d;
  r.optional("cachedTokens", d.cached_tokens);
  return std::move(r).finish(std::move(d));
}

std::string OpenRouterPromptTokensDetails::debug_string() const {
  return debug::Struct("OpenRouterPromptTokensDetails").field("cached_tokens", cached_tokens).finish();
}

Result<OpenRouterUsage> OpenRouterUsage::from_json(const json::Value& v, std::string_view path) {
  json::ObjectReader r(v, "OpenRouterUsage", path);
  OpenRouterUsage u;
  r.required("promptTokens", u.prompt_tokens)
      .required("completionTokens", u.completion_tokens)
      .required("totalTokens", u.total_tokens)
      .optional("cost", u.cost)
      .defaulted("cachedInputTokens", u.cached_input_tokens, 0)
      .defaulted("cacheWriteTokens", u.cache_write_tokens, 0)
      .defaulted("cacheReadTokens", u.cache_read_tokens, 0)
      .optional("promptTokensDetails", u.prompt_tokens_details);
  return std::move(r).finish(std::move(u));
}

std::string OpenRouterUsage::debug_string() const {
  return debug::Struct("OpenRouterUsage")
      .field("prompt_tokens", prompt_tokens)
      .field("completion_tokens", completion_tokens)
      .field("total_tokens", total_tokens)
      .field("cost", cost)
      .field("cached_input_tokens", cached_input_tokens)
      .field("cache_write_tokens", cache_write_tokens)
      .field("cache_read_tokens", cache_read_tokens)
      .field("prompt_tokens_details", prompt_tokens_details)
      .finish();
}

Result<OpenRouterResponseMessage> OpenRouterResponseMessage::from_json(const json::Value& v, std::string_view path) {
  json::ObjectReader r(v, "OpenRouterResponseMessage", path);
  OpenRouterResponseMessage m;
  r.required("role", m.role).required("content", m.content);
  return std::move(r).finish(std::move(m));
}

std::string OpenRouterResponseMessage::debug_string() const {
  return debug::Struct("OpenRouterResponseMessage").field("role", role).field("content", content).finish();
}

Result<OpenRouterChoice> OpenRouterChoice::from_json(const json::Value& v, std::string_view path) {
  json::ObjectReader r(v, "OpenRouterChoice", path);
  OpenRouterChoice c;
  r.required("message", c.message).required("index", c.index).optional("finish_reason", c.finish_reason);
  return std::move(r).finish(std::move(c));
}

std::string OpenRouterChoice::debug_string() const {
  return debug::Struct("OpenRouterChoice")
      .field("message", message)
      .field("index", index)
      .field("finish_reason", finish_reason)
      .finish();
}

Result<OpenRouterResponse> OpenRouterResponse::from_json(const json::Value& v, std::string_view path) {
  json::ObjectReader r(v, "OpenRouterResponse", path);
  OpenRouterResponse a;
  r.required("id", a.id)
      .required("choices", a.choices)
      .optional("created", a.created)
      .required("model", a.model)
      .optional("object", a.object)
      .optional("usage", a.usage);
  return std::move(r).finish(std::move(a));
}

Result<OpenRouterResponse> OpenRouterResponse::parse(std::string_view body) {
  return json::decode_text<OpenRouterResponse>(body);
}

std::string OpenRouterResponse::debug_string() const {
  return debug::Struct("OpenRouterResponse")
      .field("id", id)
      .field("choices", choices)
      .field("created", created)
      .field("model", model)
      .field("object", object)
      .field("usage", usage)
      .finish();
}

// ---- stream chunks ----

Result<OpenRouterPromptTokensDetailsSnake> OpenRouterPromptTokensDetailsSnake::from_json(const json::Value& v,
                                                                                         std::string_view path) {
  json::ObjectReader r(v, "OpenRouterPromptTokensDetailsSnake", path);
  OpenRouterPromptTokensDetailsSnake d;
  r.optional("cached_tokens", d.cached_tokens);
  return std::move(r).finish(std::move(d));
}

std::string OpenRouterPromptTokensDetailsSnake::debug_string() const {
  return debug::Struct("OpenRouterPromptTokensDetailsSnake").field("cached_tokens", cached_tokens).finish();
}

Result<OpenRouterStreamChunkUsage> OpenRouterStreamChunkUsage::from_json(const json::Value& v, std::string_view path) {
  json::ObjectReader r(v, "OpenRouterStreamChunkUsage", path);
  OpenRouterStreamChunkUsage u;
  r.required("prompt_tokens", u.prompt_tokens)
      .required("completion_tokens", u.completion_tokens)
      .required("total_tokens", u.total_tokens)
      .optional("cost", u.cost)
      .defaulted("cached_input_tokens", u.cached_input_tokens, 0)
      .defaulted("cache_write_tokens", u.cache_write_tokens, 0)
      .defaulted("cache_read_tokens", u.cache_read_tokens, 0)
      .optional("prompt_tokens_details", u.prompt_tokens_details);
  return std::move(r).finish(std::move(u));
}

std::string OpenRouterStreamChunkUsage::debug_string() const {
  return debug::Struct("OpenRouterStreamChunkUsage")
      .field("prompt_tokens", prompt_tokens)
      .field("completion_tokens", completion_tokens)
      .field("total_tokens", total_tokens)
      .field("cost", cost)
      .field("cached_input_tokens", cached_input_tokens)
      .field("cache_write_tokens", cache_write_tokens)
      .field("cache_read_tokens", cache_read_tokens)
      .field("prompt_tokens_details", prompt_tokens_details)
      .finish();
}

Result<OpenRouterDelta> OpenRouterDelta::from_json(const json::Value& v, std::string_view path) {
  json::ObjectReader r(v, "OpenRouterDelta", path);
  OpenRouterDelta d;
  r.optional("role", d.role).optional("content", d.content);
  return std::move(r).finish(std::move(d));
}

std::string OpenRouterDelta::debug_string() const {
  return debug::Struct("OpenRouterDelta").field("role", role).field("content", content).finish();
}

Result<OpenRouterStreamChoice> OpenRouterStreamChoice::from_json(const json::Value& v, std::string_view path) {
  json::ObjectReader r(v, "OpenRouterStreamChoice", path);
  OpenRouterStreamChoice c;
  r.required("delta", c.delta).required("index", c.index).optional("finish_reason", c.finish_reason);
  return std::move(r).finish(std::move(c));
}

std::string OpenRouterStreamChoice::debug_string() const {
  return debug::Struct("OpenRouterStreamChoice")
      .field("delta", delta)
      .field("index", index)
      .field("finish_reason", finish_reason)
      .finish();
}

Result<OpenRouterStreamChunk> OpenRouterStreamChunk::from_json(const json::Value& v, std::string_view path) {
  json::ObjectReader r(v, "OpenRouterStreamChunk", path);
  OpenRouterStreamChunk c;
  r.required("id", c.id)
      .required("choices", c.choices)
      .optional("created", c.created)
      .required("model", c.model)
      .optional("object", c.object)
      .optional("usage", c.usage);
  return std::move(r).finish(std::move(c));
}

Result<OpenRouterStreamChunk> OpenRouterStreamChunk::parse(std::string_view data) {
  return json::decode_text<OpenRouterStreamChunk>(data);
}

std::string OpenRouterStreamChunk::debug_string() const {
  return debug::Struct("OpenRouterStreamChunk")
      .field("id", id)
      .field("choices", choices)
      .field("created", created)
      .field("model", model)
      .field("object", object)
      .field("usage", usage)
      .finish();
}

}  // namespace vantrel::models
