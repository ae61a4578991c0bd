#pragma once
// Amounts that the server may send as a JSON number or as a decimal text, and the decimal texts
// of the automatic top-off settings.

#include <optional>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "error/app_error.hpp"

namespace vantrel::billing {

// A JSON number as a double, or a string that is in full an optional sign and either a decimal
// number (digits with an optional point and fraction, or a point and digits; an optional
// exponent) or "inf", "infinity" or "nan" in any letter case. JsonError "Invalid number string"
// or "Expected number or string".
Result<double> deserialize_bigdecimal_to_f64(const nlohmann::json& value);
// The same for a field that may be null (no value). JsonError "Invalid number string" or
// "Expected number, string, or null".
Result<std::optional<double>> deserialize_option_bigdecimal_to_f64(const nlohmann::json& value);

// A decimal text of the top-off settings: an optional "-", then digits with an optional point and
// fraction (".5" and "5." included), then an optional exponent ("1e2"). No "+", no blanks, no
// hexadecimal form, no "inf" or "nan". A value beyond the double range reads as infinity (or 0).
std::optional<double> parse_decimal_text(std::string_view text);

}  // namespace vantrel::billing
