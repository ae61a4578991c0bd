#pragma once
// The server's default system prompt of one task type (read only).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "error/app_error.hpp"

namespace vantrel::models {

struct DefaultSystemPrompt {
  std::string id;
  std::string task_type;  // the task type's text form
  std::string system_prompt;
  std::optional<std::string> description;
  std::string version;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;

  friend bool operator==(const DefaultSystemPrompt&, const DefaultSystemPrompt&) = default;
  static Result<DefaultSystemPrompt> from_json(const nlohmann::json& value, std::string_view path = {});
  // Strict read of an answer body (a key given twice fails).
  static Result<DefaultSystemPrompt> parse(std::string_view text);
};

}  // namespace vantrel::models
