/*
 * Reads, writes and prints the description of a failed model call, made of three nested records:
 * ErrorDetails may hold a ProviderErrorInfo, which may hold an ErrorContext. The JSON keys are
 * spelt out once in a record's from_json and again in its to_json, so a renamed key must change in
 * both or stored values no longer read back. Debug texts use the C++ member names instead.
 */
#include "models/error_details.hpp"

#include "models/debug_text.hpp"
#include "runtime/json.hpp"

namespace vantrel::models {

namespace json = runtime::json;

Result<ErrorContext> ErrorContext::from_json(const json::Value& v, std::string_view path) {
  json::ObjectReader r(v, "ErrorContext", path);
  ErrorContext c;
  r.optional("requestedTokens", c.requested_tokens)
      .optional("maxTokens", c.max_tokens)
      .optional("modelLimit", c.model_limit)
      .optional("additionalInfo", c.additional_info);
  return std::move(r).finish(std::move(c));
}

json::OrderedValue ErrorContext::to_json() const {
  // Uses field, not the field_if_present of the chat request, so absent values stay visible as
  // null. With just max_tokens set to 4096 the result is
  // {"requestedTokens":null,"maxTokens":4096,"modelLimit":null,"additionalInfo":null}.
  return json::ObjectWriter()
      .field("requestedTokens", requested_tokens)
      .field("maxTokens", max_tokens)
      .field("modelLimit", model_limit)
      .field("additionalInfo", additional_info)
      .take();
}

std::string ErrorContext::debug_string() const {
  return debug::Struct("ErrorContext")
      .field("requested_tokens", requested_tokens)
      .field("max_tokens", max_tokens)
      .field("model_limit", model_limit)
      .field("additional_info", additional_info)
      .finish();
}

Result<ProviderErrorInfo> ProviderErrorInfo::from_json(const json::Value& v, std::string_view path) {
  json::ObjectReader r(v, "ProviderErrorInfo", path);
  ProviderErrorInfo p;
  // Context is the one part that may be missing; the other four are required.
  r.required("provider", p.provider)
      .required("statusCode", p.status_code)
      .required("errorType", p.error_type)
      .required("details", p.details)
      .optional("context", p.context);
  return std::move(r).finish(std::move(p));
}

json::OrderedValue ProviderErrorInfo::to_json() const {
  return json::ObjectWriter()
      .field("provider", provider)
      .field("statusCode", status_code)
      .field("errorType", error_type)
      .field("details", details)
      .field("context", context)
      .take();
}

std::string ProviderErrorInfo::debug_string() const {
  return debug::Struct("ProviderErrorInfo")
      .field("provider", provider)
      .field("status_code", status_code)
      .field("error_type", error_type)
      .field("details", details)
      .field("context", context)
      .finish();
}

Result<ErrorDetails> ErrorDetails::from_json(const json::Value& v, std::string_view path) {
  json::ObjectReader r(v, "ErrorDetails", path);
  ErrorDetails d;
  // fallbackAttempted is required although the member starts as false: that initial value is not
  // offered to the reader as a default.
  r.required("code", d.code)
      .required("message", d.message)
      .optional("providerError", d.provider_error)
      .required("fallbackAttempted", d.fallback_attempted);
  return std::move(r).finish(std::move(d));
}

json::OrderedValue ErrorDetails::to_json() const {
  return json::ObjectWriter()
      .field("code", code)
      .field("message", message)
      .field("providerError", provider_error)
      .field("fallbackAttempted", fallback_attempted)
      .take();
}

std::string ErrorDetails::to_json_string() const { return json::to_text(to_json()); }

std::string ErrorDetails::debug_string() const {
  // Without a provider error the text ends in "provider_error: None, fallback_attempted: false }";
  // with one, its own debug text is nested inside Some(..).
  return debug::Struct("ErrorDetails")
      .field("code", code)
      .field("message", message)
      .field("provider_error", provider_error)
      .field("fallback_attempted", fallback_attempted)
      .finish();
}

}  // namespace vantrel::models
