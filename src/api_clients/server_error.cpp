/*
 * Turns a failed answer, given as a status and a body text, into one AppError.
 * map_server_proxy_error is the entry: it lets map_by_body_or_status choose kind and message, then
 * attaches the status as cause. A body that ServerErrorResponse::parse accepts goes through the
 * token-limit phrases, then the table of error types, then a general ServerProxyError. Other
 * bodies go through the same phrases as raw text, then a switch on the status. The tables are
 * constants, and nothing is kept between calls.
 */
#include "api_clients/server_error.hpp"

#include <array>
#include <utility>

#include <fmt/core.h>

#include "runtime/json.hpp"
#include "runtime/log.hpp"

namespace vantrel::api_clients {

namespace {

const log::Logger* logger() { return log::get("app::api_clients::error_handling"); }

// Entries must be in lower case, because is_token_limit_error looks for them in lower-cased text.
// Each is matched as a substring: "is too long" is found in "Prompt is too long: 210000 tokens".
constexpr std::array<std::string_view, 9> kTokenLimitPhrases = {
    "is too long",          "maximum context length",  "prompt is too large",
    "context window exceeded", "token limit exceeded",  "too many tokens",
    "context length exceeded", "maximum tokens exceeded", "input too long",
};

// How an error type maps: the kind, and a template for the message ("" = the message unchanged).
struct TypeRule {
  // Compared whole and case-sensitively with the body's error_type: "Not_Found" matches no rule.
  std::string_view type;
  ErrorKind kind;
  // A fmt pattern with one {} for the server's message. It is read at run time, so a malformed one
  // still compiles and fails only when its rule is used.
  std::string_view format;
};

// Searched from the top, and the first equal type wins, so a second row for the same type would
// have no effect. As the types are distinct, the order of rows does not matter.
constexpr TypeRule kTypeRules[] = {
    {"not_found", ErrorKind::NotFoundError, ""},
    {"bad_request", ErrorKind::ValidationError, ""},
    {"validation_error", ErrorKind::ValidationError, ""},
    {"invalid_argument", ErrorKind::InvalidArgument, ""},
    {"unauthorized", ErrorKind::AccessDenied, "Access denied: {}"},
    {"authorization_error", ErrorKind::AccessDenied, "Access denied: {}"},
    {"authentication_error", ErrorKind::AuthError, "Authentication failed: {}"},
    {"authentication_required", ErrorKind::PaymentAuthenticationRequired, ""},
    {"payment_authentication_required", ErrorKind::PaymentAuthenticationRequired, ""},
    {"payment_error", ErrorKind::PaymentFailed, ""},
    {"payment_failed", ErrorKind::PaymentFailed, ""},
    {"card_declined", ErrorKind::PaymentDeclined, ""},
    {"payment_declined", ErrorKind::PaymentDeclined, ""},
    {"payment_required", ErrorKind::PaymentRequired, ""},
    {"payment_method_required", ErrorKind::PaymentMethodRequired, ""},
    {"billing_error", ErrorKind::BillingError, ""},
    {"billing_address_required", ErrorKind::BillingAddressRequired, ""},
    {"customer_billing_expired", ErrorKind::BillingExpired, ""},
    {"customer_billing_cancelled", ErrorKind::BillingCancelled, ""},
    {"customer_billing_conflict", ErrorKind::BillingConflict, ""},
    {"credit_insufficient", ErrorKind::CreditInsufficient, ""},
    {"insufficient_credits", ErrorKind::CreditInsufficient, ""},
    {"upgrade_required", ErrorKind::CreditPurchaseRequired, ""},
    {"credit_purchase_required", ErrorKind::CreditPurchaseRequired, ""},
    {"spending_limit_exceeded", ErrorKind::SpendingLimitExceeded, ""},
    {"invoice_error", ErrorKind::InvoiceError, ""},
    {"stripe_error", ErrorKind::StripeError, ""},
    {"checkout_error", ErrorKind::CheckoutError, ""},
    {"checkout_cancelled", ErrorKind::CheckoutError, ""},
    {"checkout_session_expired", ErrorKind::CheckoutError, ""},
    {"task_initiation_failed", ErrorKind::TaskInitiationFailed, ""},
    {"task_finalization_failed", ErrorKind::TaskFinalizationFailed, ""},
    {"network_error", ErrorKind::NetworkError, "Network error: {}"},
    {"timeout_error", ErrorKind::NetworkError, "Request timeout: {}"},
    {"connection_error", ErrorKind::NetworkError, "Connection error: {}"},
    {"rate_limit_error", ErrorKind::NetworkError, "Rate limit exceeded: {}"},
    {"provider_error", ErrorKind::ExternalServiceError, "AI provider error: {}"},
    {"external_service_error", ErrorKind::ExternalServiceError, "AI provider error: {}"},
    {"openai_error", ErrorKind::ExternalServiceError, "OpenAI API error: {}"},
    {"anthropic_error", ErrorKind::ExternalServiceError, "Anthropic API error: {}"},
    {"replicate_error", ErrorKind::ExternalServiceError, "Replicate API error: {}"},
    {"openrouter_error", ErrorKind::OpenRouterError, "OpenRouter API error: {}"},
    {"database_error", ErrorKind::DatabaseError, "Server database error: {}"},
    {"configuration_error", ErrorKind::ConfigError, "Server configuration error: {}"},
    {"serialization_error", ErrorKind::SerializationError, "Server serialization error: {}"},
    {"internal_error", ErrorKind::ServerProxyError, "Server internal error: {}"},
};

// Lower-cases ASCII letters, and the Kelvin sign, the one non-ASCII letter whose lower case is
// an ASCII letter; no phrase can match through any other character.
std::string lower_for_matching(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    // The Kelvin sign is the UTF-8 sequence E2 84 AA. The length test keeps both look-ahead reads
    // inside the text, and i += 2 together with the loop's ++i steps over all three bytes.
    if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x84 &&
        static_cast<unsigned char>(text[i + 2]) == 0xAA) {
      out.push_back('k');
      i += 2;
    } else if (c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

AppError token_limit_error() { return AppError::TokenLimitExceededError(std::string(kTokenLimitMessage)); }

}  // namespace

std::optional<ServerErrorResponse> ServerErrorResponse::parse(std::string_view body) {
  // The plain reader keeps the later of two equal keys, as the server's own decoder would.
  auto parsed = runtime::json::parse(body);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const auto& v = *parsed;
  ServerErrorResponse out;
  auto message = v.find("message");
  // The message is the one required key; without it the mapping falls back to the raw body and the
  // status.
  if (message == v.end() || !message->is_string()) return std::nullopt;
  out.message = message->get<std::string>();
  if (auto code = v.find("code"); code != v.end() && !code->is_null()) {
    // A bad code rejects the whole body, not just the code. With 70000, -1 or 4.5 nothing is
    // returned, and a 404 answer without a token-limit phrase then reads "Resource not found: "
    // followed by the raw JSON.
    if (!code->is_number_unsigned() || code->get<std::uint64_t>() > 65535) return std::nullopt;
    out.code = static_cast<std::uint16_t>(code->get<std::uint64_t>());
  }
  if (auto type = v.find("error_type"); type != v.end() && !type->is_null()) {
    if (!type->is_string()) return std::nullopt;
    out.error_type = type->get<std::string>();
  }
  return out;
}

bool is_token_limit_error(std::string_view text) {
  std::string lower = lower_for_matching(text);
  for (auto phrase : kTokenLimitPhrases)
    if (lower.find(phrase) != std::string::npos) return true;
  return false;
}

namespace {

// The kind and message of the answer, by the body's error type or else by the status.
AppError map_by_body_or_status(std::uint16_t status, std::string_view body) {
  logger()->debug("Mapping server proxy error: status={}, response={}", status, body);
  if (auto err = ServerErrorResponse::parse(body)) {
    std::string type = err->error_type.value_or("unknown_error");
    // Comes before the type table, so a "validation_error" whose message says "too many tokens"
    // becomes the token-limit error rather than a ValidationError.
    if (is_token_limit_error(err->message)) return token_limit_error();
    for (const auto& rule : kTypeRules) {
      if (rule.type != type) continue;
      if (rule.format.empty()) return AppError(rule.kind, err->message);
      // The message is an argument and not part of the pattern, so braces inside it are printed as
      // they are. "timeout_error" with "no reply" gives "Request timeout: no reply".
      return AppError(rule.kind, fmt::format(fmt::runtime(rule.format), err->message));
    }
    // Reached for an unlisted type and for a missing one, since no rule is named "unknown_error".
    // Message "Busy", status 503 and code 12 give "Busy (HTTP Status: 503, Server Code: 12)".
    if (err->code)
      return AppError::ServerProxyError(
          fmt::format("{} (HTTP Status: {}, Server Code: {})", err->message, status, *err->code));
    return AppError::ServerProxyError(fmt::format("{} (HTTP Status: {})", err->message, status));
  }
  if (is_token_limit_error(body)) return token_limit_error();
  switch (status) {
    case 400: return AppError::ValidationError(fmt::format("Bad request: {}", body));
    case 401: return AppError::AuthError(fmt::format("Authentication failed: {}", body));
    case 402: return AppError::BillingError(fmt::format("Payment required: {}", body));
    case 403: return AppError::AccessDenied(fmt::format("Access denied: {}", body));
    case 404: return AppError::NotFoundError(fmt::format("Resource not found: {}", body));
    case 429: return AppError::ServerProxyError(fmt::format("Rate limit exceeded: {}", body));
    default: break;
  }
  // Statuses left after this, such as 409, show the number in the text: "Server proxy error (409):
  // " and the body.
  if (status >= 500 && status <= 599) return AppError::ServerProxyError(fmt::format("Server error: {}", body));
  return AppError::ServerProxyError(fmt::format("Server proxy error ({}): {}", status, body));
}

}  // namespace

// Every result carries the answer's status as its cause, whatever the body said.
AppError map_server_proxy_error(std::uint16_t status, std::string_view body) {
  return map_by_body_or_status(status, body).with_cause(RequestCause::http_status(status));
}

}  // namespace vantrel::api_clients
