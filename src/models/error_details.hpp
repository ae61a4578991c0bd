#pragma once
// A structured description of a failed model call: read from a stream's error event and from a
// job's stored metadata, written into job metadata ("errorDetails") and the "job:error-details"
// event. Keys camelCase; every key is written, none as null.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "error/app_error.hpp"

namespace vantrel::models {

struct ErrorContext {
  std::optional<std::int32_t> requested_tokens;
  std::optional<std::int32_t> max_tokens;
  std::optional<std::int32_t> model_limit;
  std::optional<std::string> additional_info;

  friend bool operator==(const ErrorContext&, const ErrorContext&) = default;
  static Result<ErrorContext> from_json(const nlohmann::json& value, std::string_view path = {});
  nlohmann::ordered_json to_json() const;
  std::string debug_string() const;
};

struct ProviderErrorInfo {
  std::string provider;
  std::uint16_t status_code = 0;
  std::string error_type;
  std::string details;
  std::optional<ErrorContext> context;

  friend bool operator==(const ProviderErrorInfo&, const ProviderErrorInfo&) = default;
  static Result<ProviderErrorInfo> from_json(const nlohmann::json& value, std::string_view path = {});
  nlohmann::ordered_json to_json() const;
  std::string debug_string() const;
};

struct ErrorDetails {
  std::string code;
  std::string message;
  std::optional<ProviderErrorInfo> provider_error;
  bool fallback_attempted = false;

  friend bool operator==(const ErrorDetails&, const ErrorDetails&) = default;
  // Reads an already parsed value (of a key given twice in its source, the later value holds).
  static Result<ErrorDetails> from_json(const nlohmann::json& value, std::string_view path = {});
  // {"code":..,"message":..,"providerError":{..}|null,"fallbackAttempted":..}
  nlohmann::ordered_json to_json() const;
  std::string to_json_string() const;
  std::string debug_string() const;
};

}  // namespace vantrel::models
