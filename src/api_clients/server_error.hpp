#pragma once
// The one translation of the server's error answers into AppError kinds.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "error/app_error.hpp"

namespace vantrel::api_clients {

// The server's JSON error body: {"message": text, "code": 0..65535 or null, "error_type": text or null}.
struct ServerErrorResponse {
  std::optional<std::uint16_t> code;
  std::string message;
  std::optional<std::string> error_type;

  // None unless the whole text is one JSON object of that shape (other keys ignored).
  static std::optional<ServerErrorResponse> parse(std::string_view body);
};

// The fixed sentence of the token-limit result.
inline constexpr std::string_view kTokenLimitMessage =
    "Prompt is too long for the selected model. Please reduce the number of selected files or shorten the task "
    "description.";

// True when the lower-cased text contains one of the phrases that providers use for an over-long prompt.
bool is_token_limit_error(std::string_view text);

// The AppError for a non-success answer: by the body's error type when it is a server error
// object, else by the status; its cause is the status (RequestCause::http_status). Never fails.
AppError map_server_proxy_error(std::uint16_t status, std::string_view body);

// What callers pass as the body when they could not read it.
inline constexpr std::string_view kUnreadableErrorText = "Failed to get error text";

}  // namespace vantrel::api_clients
