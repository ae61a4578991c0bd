// The mapping of the server's error answers to AppError kinds.
#include <gtest/gtest.h>

#include "api_clients/server_error.hpp"

namespace vantrel::api_clients {
namespace {

// Checks how a server's error answer becomes an AppError. A body is first tried as a JSON error
// object: its message is searched for token-limit phrases, then its error_type picks the kind and
// the message prefix. Any other body is searched for the same phrases and then mapped by HTTP
// status, with the whole body in the message. The helper here writes such an object without
// escaping, so its arguments must not contain quotes or backslashes.
std::string body(std::string_view type, std::string_view message) {
  return std::string(R"({"error_type":")") + std::string(type) + R"(","message":")" + std::string(message) + R"("})";
}

TEST(TokenLimit, EveryPhraseInAnyLetterCase) {
  const char* phrases[] = {"is too long",          "maximum context length",  "prompt is too large",
                           "context window exceeded", "token limit exceeded",  "too many tokens",
                           "context length exceeded", "maximum tokens exceeded", "input too long"};
  for (const char* p : phrases) {
    std::string upper(p);
    // The cast to unsigned char is needed because toupper is undefined for negative values other
    // than EOF, which a plain char can hold.
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // The phrase stands between other words, so it has to be found as a substring and not only as
    // the whole text.
    EXPECT_TRUE(is_token_limit_error(std::string("Error: ") + p + "!")) << p;
    EXPECT_TRUE(is_token_limit_error(upper)) << upper;
  }
  EXPECT_TRUE(is_token_limit_error("TOO MANY TO\u212AENS"));  // the Kelvin sign lower-cases to k
  // Shares words with the phrases but contains none of them whole: "is too long" needs the "too".
  EXPECT_FALSE(is_token_limit_error("the prompt is long"));
  EXPECT_FALSE(is_token_limit_error(""));
}

// Each row gives an error_type, the kind it maps to and the full message for the server text "m".
// Some kinds put a prefix before the text and others pass it on unchanged. Several types share a
// kind: card_declined and payment_declined both give PaymentDeclined.
TEST(ServerErrorMapping, ErrorTypeTable) {
  struct Case {
    const char* type;
    ErrorKind kind;
    const char* message;  // for the server message "m"
  } cases[] = {
      {"not_found", ErrorKind::NotFoundError, "m"},
      {"bad_request", ErrorKind::ValidationError, "m"},
      {"validation_error", ErrorKind::ValidationError, "m"},
      {"invalid_argument", ErrorKind::InvalidArgument, "m"},
      {"unauthorized", ErrorKind::AccessDenied, "Access denied: m"},
      {"authorization_error", ErrorKind::AccessDenied, "Access denied: m"},
      {"authentication_error", ErrorKind::AuthError, "Authentication failed: m"},
      {"authentication_required", ErrorKind::PaymentAuthenticationRequired, "m"},
      {"payment_authentication_required", ErrorKind::PaymentAuthenticationRequired, "m"},
      {"payment_error", ErrorKind::PaymentFailed, "m"},
      {"payment_failed", ErrorKind::PaymentFailed, "m"},
      {"card_declined", ErrorKind::PaymentDeclined, "m"},
      {"payment_declined", ErrorKind::PaymentDeclined, "m"},
      {"payment_required", ErrorKind::PaymentRequired, "m"},
      {"payment_method_required", ErrorKind::PaymentMethodRequired, "m"},
      {"billing_error", ErrorKind::BillingError, "m"},
      {"billing_address_required", ErrorKind::BillingAddressRequired, "m"},
      {"customer_billing_expired", ErrorKind::BillingExpired, "m"},
      {"customer_billing_cancelled", ErrorKind::BillingCancelled, "m"},
      {"customer_billing_conflict", ErrorKind::BillingConflict, "m"},
      {"credit_insufficient", ErrorKind::CreditInsufficient, "m"},
      {"insufficient_credits", ErrorKind::CreditInsufficient, "m"},
      {"upgrade_required", ErrorKind::CreditPurchaseRequired, "m"},
      {"credit_purchase_required", ErrorKind::CreditPurchaseRequired, "m"},
      {"spending_limit_exceeded", ErrorKind::SpendingLimitExceeded, "m"},
      {"invoice_error", ErrorKind::InvoiceError, "m"},
      {"stripe_error", ErrorKind::StripeError, "m"},
      {"checkout_error", ErrorKind::CheckoutError, "m"},
      {"checkout_cancelled", ErrorKind::CheckoutError, "m"},
      {"checkout_session_expired", ErrorKind::CheckoutError, "m"},
      {"task_initiation_failed", ErrorKind::TaskInitiationFailed, "m"},
      {"task_finalization_failed", ErrorKind::TaskFinalizationFailed, "m"},
      {"network_error", ErrorKind::NetworkError, "Network error: m"},
      {"timeout_error", ErrorKind::NetworkError, "Request timeout: m"},
      {"connection_error", ErrorKind::NetworkError, "Connection error: m"},
      {"rate_limit_error", ErrorKind::NetworkError, "Rate limit exceeded: m"},
      {"provider_error", ErrorKind::ExternalServiceError, "AI provider error: m"},
      {"external_service_error", ErrorKind::ExternalServiceError, "AI provider error: m"},
      {"openai_error", ErrorKind::ExternalServiceError, "OpenAI API error: m"},
      {"anthropic_error", ErrorKind::ExternalServiceError, "Anthropic API error: m"},
      {"replicate_error", ErrorKind::ExternalServiceError, "Replicate API error: m"},
      {"openrouter_error", ErrorKind::OpenRouterError, "OpenRouter API error: m"},
      {"database_error", ErrorKind::DatabaseError, "Server database error: m"},
      {"configuration_error", ErrorKind::ConfigError, "Server configuration error: m"},
      {"serialization_error", ErrorKind::SerializationError, "Server serialization error: m"},
      {"internal_error", ErrorKind::ServerProxyError, "Server internal error: m"},
  };
  // Pins the number of rows, so a row dropped or added by accident is noticed.
  EXPECT_EQ(std::size(cases), 46u);
  for (const auto& c : cases) {
    // The status plays no part once the body is a server error object.
    for (std::uint16_t status : {400, 500}) {
      auto e = map_server_proxy_error(status, body(c.type, "m"));
      EXPECT_EQ(e.kind(), c.kind) << c.type;
      EXPECT_EQ(e.message(), c.message) << c.type;
      // The status does not choose the kind here, but it is kept as the cause for callers that
      // decide on it.
      EXPECT_EQ(e.cause(), RequestCause::http_status(status)) << c.type;
    }
  }
}

// The later rows mark out what counts as an error object. It must be a JSON object with a string
// message and nothing but white space after it. An error_type that is a number disqualifies it,
// and so does a code that is negative, too large (70000) or written as 4.0. One bad field sends
// the whole body to the status table: the type not_found without a message gives "Resource not
// found: " followed by the raw JSON.
TEST(ServerErrorMapping, StatusTableForOtherBodies) {
  // Statuses with a wording of their own come first. 500, 503 and 599 share "Server error: ",
  // while 413 and 302 fall through to the general text that names the number.
  struct Case {
    std::uint16_t status;
    const char* body;
    ErrorKind kind;
    const char* message;
  } cases[] = {
      {400, "nope", ErrorKind::ValidationError, "Bad request: nope"},
      {401, "nope", ErrorKind::AuthError, "Authentication failed: nope"},
      {402, "nope", ErrorKind::BillingError, "Payment required: nope"},
      {403, "nope", ErrorKind::AccessDenied, "Access denied: nope"},
      {404, "nope", ErrorKind::NotFoundError, "Resource not found: nope"},
      {429, "slow down", ErrorKind::ServerProxyError, "Rate limit exceeded: slow down"},
      {500, "boom", ErrorKind::ServerProxyError, "Server error: boom"},
      {503, "", ErrorKind::ServerProxyError, "Server error: "},
      {599, "x", ErrorKind::ServerProxyError, "Server error: x"},
      {413, "too big", ErrorKind::ServerProxyError, "Server proxy error (413): too big"},
      {302, "moved", ErrorKind::ServerProxyError, "Server proxy error (302): moved"},
      {500, "Failed to get error text", ErrorKind::ServerProxyError, "Server error: Failed to get error text"},
      // Bodies that are not a server error object go to the status table with the whole body.
      {404, R"({"error_type":"not_found"})", ErrorKind::NotFoundError, R"(Resource not found: {"error_type":"not_found"})"},
      {400, R"({"message":"m"} x)", ErrorKind::ValidationError, R"(Bad request: {"message":"m"} x)"},
      {400, R"({"message":7})", ErrorKind::ValidationError, R"(Bad request: {"message":7})"},
      {400, R"({"message":"m","code":-1})", ErrorKind::ValidationError, R"(Bad request: {"message":"m","code":-1})"},
      {400, R"({"message":"m","code":70000})", ErrorKind::ValidationError, R"(Bad request: {"message":"m","code":70000})"},
      {400, R"({"message":"m","code":4.0})", ErrorKind::ValidationError, R"(Bad request: {"message":"m","code":4.0})"},
      {400, R"({"message":"m","error_type":5})", ErrorKind::ValidationError, R"(Bad request: {"message":"m","error_type":5})"},
      {400, R"(["message"])", ErrorKind::ValidationError, R"(Bad request: ["message"])"},
  };
  for (const auto& c : cases) {
    // Every body here contains none of the token-limit phrases, since a match would win over the
    // status.
    auto e = map_server_proxy_error(c.status, c.body);
    EXPECT_EQ(e.kind(), c.kind) << c.status << " " << c.body;
    EXPECT_EQ(e.message(), c.message) << c.status << " " << c.body;
    // The page decides on the status, whatever the text says.
    EXPECT_EQ(e.cause(), RequestCause::http_status(c.status)) << c.status << " " << c.body;
  }
  // A JSON body followed by white space only is still a server error object.
  EXPECT_EQ(map_server_proxy_error(400, body("not_found", "gone") + " \n").kind(), ErrorKind::NotFoundError);
}

TEST(ServerErrorMapping, DefaultTemplatesAndTokenLimitPrecedence) {
  // An object without an error_type gets the default text: the server's message followed by the
  // status, and the code when there is one. Here "odd", 422 and 42 give "odd (HTTP Status: 422,
  // Server Code: 42)".
  auto with_code = map_server_proxy_error(422, R"({"message":"odd","code":42})");
  EXPECT_EQ(with_code.kind(), ErrorKind::ServerProxyError);
  EXPECT_EQ(with_code.message(), "odd (HTTP Status: 422, Server Code: 42)");
  // A null type or code counts as absent; it does not disqualify the object as a value of the
  // wrong type would.
  auto without_code = map_server_proxy_error(422, R"({"message":"odd","error_type":null,"code":null})");
  EXPECT_EQ(without_code.message(), "odd (HTTP Status: 422)");
  // Types are compared with their letter case, unlike the token-limit phrases. NOT_FOUND is
  // therefore an unknown type and gets the default text, even though the status is 404.
  auto capitals = map_server_proxy_error(404, body("NOT_FOUND", "gone"));
  EXPECT_EQ(capitals.kind(), ErrorKind::ServerProxyError);
  EXPECT_EQ(capitals.message(), "gone (HTTP Status: 404)");
  // A type outside the table is treated like a missing one, and its name does not appear in the
  // message.
  auto unknown = map_server_proxy_error(500, body("unknown_error", "?"));
  EXPECT_EQ(unknown.message(), "? (HTTP Status: 500)");

  // The phrase check on the message comes before the type table; on a plain body before the status.
  auto json_limit = map_server_proxy_error(400, body("bad_request", "This exceeds the maximum context length of 8k"));
  EXPECT_EQ(json_limit.kind(), ErrorKind::TokenLimitExceededError);
  // The server's own text is replaced by the fixed message, so the "8k" detail does not reach the
  // caller.
  EXPECT_EQ(json_limit.message(), kTokenLimitMessage);
  // On its status alone this plain body would be a ValidationError, and the mixed letter case does
  // not hide the phrase.
  auto text_limit = map_server_proxy_error(400, "Input Too Long for model");
  EXPECT_EQ(text_limit.kind(), ErrorKind::TokenLimitExceededError);
  // Only the message of an error object is searched, not its type.
  EXPECT_EQ(map_server_proxy_error(400, body("too many tokens", "x")).kind(), ErrorKind::ServerProxyError);
  // A 429 rate-limit object and a plain 429 differ.
  EXPECT_EQ(map_server_proxy_error(429, body("rate_limit_error", "wait")).kind(), ErrorKind::NetworkError);
  // Without the JSON object the status table applies, where 429 gives ServerProxyError and not
  // NetworkError. Code that looks only at the kind will therefore see two different results for a
  // rate limit.
  EXPECT_EQ(map_server_proxy_error(429, "wait").kind(), ErrorKind::ServerProxyError);
}

}  // namespace
}  // namespace vantrel::api_clients
