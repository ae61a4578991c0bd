#pragma once
// The token and cost counts that the server reports for a streamed call (its usage event).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "error/app_error.hpp"

namespace vantrel::models {

struct UsageUpdate {
  std::string request_id;
  std::int64_t tokens_input = 0;
  std::int64_t tokens_output = 0;
  std::optional<std::int64_t> cache_read_tokens;
  std::optional<std::int64_t> cache_write_tokens;
  double estimated_cost = 0;
  std::int64_t tokens_total = 0;
  bool is_final = false;

  friend bool operator==(const UsageUpdate&, const UsageUpdate&) = default;
  static Result<UsageUpdate> from_json(const nlohmann::json& value, std::string_view path = {});
  // Strict read of the event's data text (a key given twice fails).
  static Result<UsageUpdate> parse(std::string_view data);
  std::string debug_string() const;
};

}  // namespace vantrel::models
