/*
 * Turns chat requests into JSON and reads plain answers and stream chunks back into records.
 * Writing goes from the request down through its messages to their content parts, and
 * to_json_string makes the body text from that tree. Reading starts at parse or from_json: a
 * reader is opened on a JSON value with a record name and a path, fills a fresh record, and its
 * finish call yields the record or the failure. Usage is the one record with two spellings, so
 * both of its readers share read_usage and differ in the key table they pass. The debug texts are
 * built apart from the JSON and use the C++ member names.
 */
#include "models/chat.hpp"

#include "models/debug_text.hpp"
#include "runtime/json.hpp"

namespace vantrel::models {

namespace json = runtime::json;

// ---- request ----

json::OrderedValue ImageUrl::to_json() const { return json::ObjectWriter().field("url", url).take(); }

// Sets the type and the matching variant alternative together. Code that fills the struct by hand
// must keep the two in step, since to_json writes both without comparing them.
OpenRouterContent OpenRouterContent::text_part(std::string text) { return {"text", std::move(text)}; }
OpenRouterContent OpenRouterContent::image_part(std::string url) { return {"image_url", ImageUrl{std::move(url)}}; }

json::OrderedValue OpenRouterContent::to_json() const {
  json::ObjectWriter w;
  w.field("type", type);
  // The alternative held in body picks the key, not the type string. A part with type "image_url"
  // whose body is a string would come out as {"type":"image_url","text":..}. With two
  // alternatives, a body that is not a string must be an ImageUrl, so the std::get below matches.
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
  // The call order here is the key order of the body, because the ordered value keeps insertion
  // order. With model "m", no messages and no optionals set, the result is
  // {"model":"m","messages":[],"stream":false}; stream is written even when false.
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

namespace {

// The key spellings of the usage record: the plain answer's and the stream chunk's.
struct UsageSpelling {
  // This and details_record are record names handed to the reader for its failures, not JSON keys;
  // the members after them are keys.
  std::string_view record;
  std::string_view details_record;
  std::string_view prompt_tokens;
  std::string_view completion_tokens;
  std::string_view total_tokens;
  std::string_view cached_input_tokens;
  std::string_view cache_write_tokens;
  std::string_view cache_read_tokens;
  std::string_view prompt_tokens_details;
  std::string_view cached_tokens;
};

// Filled by position, and the members share one type, so a swapped pair still compiles and reads a
// count into the wrong field. Keep the order of UsageSpelling in both tables.
constexpr UsageSpelling kAnswerUsage{"OpenRouterUsage",   "OpenRouterPromptTokensDetails",
                                     "promptTokens",      "completionTokens",
                                     "totalTokens",       "cachedInputTokens",
                                     "cacheWriteTokens",  "cacheReadTokens",
                                     "promptTokensDetails", "cachedTokens"};
constexpr UsageSpelling kStreamUsage{"OpenRouterStreamChunkUsage", "OpenRouterPromptTokensDetailsSnake",
                                     "prompt_tokens",              "completion_tokens",
                                     "total_tokens",               "cached_input_tokens",
                                     "cache_write_tokens",         "cache_read_tokens",
                                     "prompt_tokens_details",      "cached_tokens"};

// Takes the key table of the enclosing usage record, so the nested count is looked up as
// "cachedTokens" in a plain answer and as "cached_tokens" in a stream chunk.
Result<OpenRouterPromptTokensDetails> read_details(const json::Value& v, std::string_view path,
                                                   const UsageSpelling& keys) {
  json::ObjectReader r(v, keys.details_record, path);
  OpenRouterPromptTokensDetails d;
  r.optional(keys.cached_tokens, d.cached_tokens);
  return std::move(r).finish(std::move(d));
}

Result<OpenRouterUsage> read_usage(const json::Value& v, std::string_view path, const UsageSpelling& keys) {
  json::ObjectReader r(v, keys.record, path);
  OpenRouterUsage u;
  // The counts are taken as sent: total_tokens is not compared with prompt_tokens plus
  // completion_tokens. "cost" is a literal because both spellings share it, and the three cache
  // counts are given 0 as their default.
  r.required(keys.prompt_tokens, u.prompt_tokens)
      .required(keys.completion_tokens, u.completion_tokens)
      .required(keys.total_tokens, u.total_tokens)
      .optional("cost", u.cost)
      .defaulted(keys.cached_input_tokens, u.cached_input_tokens, 0)
      .defaulted(keys.cache_write_tokens, u.cache_write_tokens, 0)
      .defaulted(keys.cache_read_tokens, u.cache_read_tokens, 0);
  // Stops before the nested record once a field above has failed, so that earlier failure is the
  // one returned and not one from the details.
  if (!r.ok()) return std::move(r).finish(std::move(u));
  // Read by hand because the details need the same key table, which the fixed from_json signature
  // cannot carry. A missing key and an explicit null both leave prompt_tokens_details empty.
  if (const json::Value* details = r.find(keys.prompt_tokens_details); details && !details->is_null()) {
    // Extends the path with the key as spelt in this input, so a failure inside the details points
    // to its place in the whole document.
    auto read = read_details(*details, json::join_path(r.path(), keys.prompt_tokens_details), keys);
    if (!read) return fail(std::move(read).error());
    u.prompt_tokens_details = std::move(*read);
  }
  return std::move(r).finish(std::move(u));
}

}  // namespace

Result<OpenRouterPromptTokensDetails> OpenRouterPromptTokensDetails::from_json(const json::Value& v,
                                                                               std::string_view path) {
  // Fixed to the camelCase table. Details inside a stream chunk do not come through here;
  // read_usage passes its own table to read_details.
  return read_details(v, path, kAnswerUsage);
}

std::string OpenRouterPromptTokensDetails::debug_string() const {
  return debug::Struct("OpenRouterPromptTokensDetails").field("cached_tokens", cached_tokens).finish();
}

Result<OpenRouterUsage> OpenRouterUsage::from_json(const json::Value& v, std::string_view path) {
  return read_usage(v, path, kAnswerUsage);
}

Result<OpenRouterUsage> OpenRouterUsage::from_stream_json(const json::Value& v, std::string_view path) {
  return read_usage(v, path, kStreamUsage);
}

std::string OpenRouterUsage::debug_string() const {
  // The same text for both spellings: usage read from a stream chunk is also shown as
  // "OpenRouterUsage" with these member names. A cost of 0.5 shows as "cost: Some(0.5)", an absent
  // one as "cost: None".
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
  // The message is required here, while finish_reason may be absent and then shows as None in the
  // debug text.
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

Result<OpenRouterDelta> OpenRouterDelta::from_json(const json::Value& v, std::string_view path) {
  json::ObjectReader r(v, "OpenRouterDelta", path);
  OpenRouterDelta d;
  // Both are optional, so a delta with just {"content":"Hi"} is accepted and its role stays empty.
  // Code that joins deltas must allow for either being absent.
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
      .optional("object", c.object);
  // Leaves before usage is looked at when a field above has failed, so the first failure is the
  // one reported.
  if (!r.ok()) return std::move(r).finish(std::move(c));
  // Usage is not read in the chain above as it is in OpenRouterResponse::from_json: a chunk spells
  // its keys in snake_case ("prompt_tokens"), which OpenRouterUsage::from_json does not look for.
  // A chunk without usage, or with null there, keeps the member empty.
  if (const json::Value* usage = r.find("usage"); usage && !usage->is_null()) {
    auto read = OpenRouterUsage::from_stream_json(*usage, json::join_path(r.path(), "usage"));
    // A malformed usage record fails the whole chunk; the id, choices and model already read are
    // dropped with it.
    if (!read) return fail(std::move(read).error());
    c.usage = std::move(*read);
  }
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
