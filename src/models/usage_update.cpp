/*
 * Reads the usage event of a streamed call from JSON, by way of parse when it arrives as text, and
 * prints it for diagnostics.
 */
#include "models/usage_update.hpp"

#include "models/debug_text.hpp"
#include "runtime/json.hpp"

namespace vantrel::models {

namespace json = runtime::json;

Result<UsageUpdate> UsageUpdate::from_json(const json::Value& v, std::string_view path) {
  json::ObjectReader r(v, "UsageUpdate", path);
  UsageUpdate u;
  // The cache counts stay optional so that an unreported count differs from a reported 0.
  // tokens_total is taken as the server sends it, not summed from the other counts.
  r.required("requestId", u.request_id)
      .required("tokensInput", u.tokens_input)
      .required("tokensOutput", u.tokens_output)
      .optional("cacheReadTokens", u.cache_read_tokens)
      .optional("cacheWriteTokens", u.cache_write_tokens)
      .required("estimatedCost", u.estimated_cost)
      .required("tokensTotal", u.tokens_total)
      .required("isFinal", u.is_final);
  return std::move(r).finish(std::move(u));
}

Result<UsageUpdate> UsageUpdate::parse(std::string_view data) { return json::decode_text<UsageUpdate>(data); }

std::string UsageUpdate::debug_string() const {
  // Labels here are the snake_case member names, not the camelCase JSON keys.
  return debug::Struct("UsageUpdate")
      .field("request_id", request_id)
      .field("tokens_input", tokens_input)
      .field("tokens_output", tokens_output)
      .field("cache_read_tokens", cache_read_tokens)
      .field("cache_write_tokens", cache_write_tokens)
      .field("estimated_cost", estimated_cost)
      .field("tokens_total", tokens_total)
      .field("is_final", is_final)
      .finish();
}

}  // namespace vantrel::models
