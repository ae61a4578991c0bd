#pragma once
// The request frame of every billing request (include from .cpp files: it brings in the JSON
// reader). Steps 1, 2, 6 and 7 are api_clients::send_renewing_once's, with the texts below.
//
//  1. A token that expires within 300 s is renewed first (its error is returned, nothing sent).
//  2. The current token; none: AuthError "No authentication token available".
//  3. The URL is the client's server URL followed directly by the endpoint.
//  4. The method, upper-cased, must be GET, POST, PUT or DELETE (InvalidArgument "Unsupported
//     HTTP method"), checked after the token.
//  5. Authorization "Bearer {token}" always; "Content-Type: application/json" and the JSON text
//     only when there is a body. No other header.
//  6. A transport failure: NetworkError "Request failed: {}".
//  7. 401: one refresh (its error returned unchanged), the token read again (none: AuthError "No
//     authentication token available after refresh"), the same request sent once more; its
//     failures read "Retry request failed: {}", "Failed to parse response after retry: {}", or
//     the server error mapping of its status and body. No third request.
//  8. 2xx: the body read strictly as T; InvalidResponse "Failed to parse response: {}".
//  9. Other statuses: the server error mapping of the status and the body text.

#include <optional>
#include <string>

#include "billing/billing_requests.hpp"
#include "runtime/json.hpp"

namespace vantrel::billing {

// A 2xx answer's body, and whether it came from the resend after a 401.
struct FrameAnswer {
  std::string body;
  bool after_retry = false;
};

// Steps 1 to 7 and 9; the body text of the 2xx answer.
runtime::Task<Result<FrameAnswer>> send_authenticated(BillingClientRef client, std::string method,
                                                      std::string endpoint,
                                                      std::optional<std::string> json_body);

// Reads a 2xx body as T: the whole text one JSON value (a key given twice at any level, trailing
// text or an empty body fail), decoded by the record's rules.
template <typename T>
Result<T> decode_answer(const FrameAnswer& answer) {
  Result<T> value = [&]() -> Result<T> {
    auto parsed = runtime::json::parse_strict(answer.body);
    if (!parsed) return fail(std::move(parsed).error());
    if constexpr (runtime::json::JsonRecord<T>)
      return T::from_json(*parsed, {});
    else
      return runtime::json::read_as<T>(*parsed, "response");
  }();
  if (value) return value;
  const char* prefix =
      answer.after_retry ? "Failed to parse response after retry: " : "Failed to parse response: ";
  return fail(AppError::InvalidResponse(prefix + value.error().message()));
}

template <typename T>
runtime::Task<Result<T>> make_authenticated_request(
    BillingClientRef client, std::string method, std::string endpoint,
    std::optional<runtime::json::OrderedValue> body = std::nullopt) {
  std::optional<std::string> text;
  if (body) text = runtime::json::to_text(*body);
  auto sending =
      send_authenticated(std::move(client), std::move(method), std::move(endpoint), std::move(text));
  auto answer = co_await std::move(sending);
  if (!answer) co_return fail(std::move(answer).error());
  co_return decode_answer<T>(*answer);
}

}  // namespace vantrel::billing
