/*
 * Renders chat request options as one line of text for logging, with strings quoted and escaped as
 * JSON.
 */
#include "api_clients/api_client.hpp"

#include <fmt/core.h>

#include "runtime/json.hpp"

namespace vantrel::api_clients {

namespace {
// No value gives None and the text r1 gives Some("r1"), so a missing value differs from the
// literal text None.
std::string optional_text(const std::optional<std::string>& v) {
  if (!v) return "None";
  nlohmann::json quoted = *v;
  return fmt::format("Some({})", quoted.dump());
}
}  // namespace

std::string ApiClientOptions::debug_string() const {
  nlohmann::json quoted_model = model;
  return fmt::format(
      "ApiClientOptions {{ model: {}, max_tokens: {}, temperature: {}, stream: {}, request_id: {}, task_type: {} }}",
      quoted_model.dump(), max_tokens, runtime::json::float_text(temperature), stream, optional_text(request_id),
      optional_text(task_type));
}

}  // namespace vantrel::api_clients
