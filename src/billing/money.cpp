/*
 * Turns amounts that arrive as JSON numbers or as text into doubles. Text goes through two
 * separate steps: a grammar check accepts or rejects it as a whole, and only then is it converted,
 * so the conversion can rely on well-formed input. The two JSON readers share the wider text form
 * with either sign and the words for infinity and NaN, while the top-off parser uses the narrow
 * grammar directly.
 */
#include "billing/money.hpp"

#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>
#include <string>
#include <system_error>

#include "runtime/json.hpp"
#include "utils/text_utils.hpp"

namespace vantrel::billing {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// digits [. digits] | . digits, then [eE [+-] digits]; the whole text.
bool is_unsigned_decimal(std::string_view s) {
  std::size_t i = 0;
  std::size_t int_digits = 0;
  while (i < s.size() && is_digit(s[i])) ++i, ++int_digits;
  std::size_t frac_digits = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i])) ++i, ++frac_digits;
  }
  // One digit on either side of the point is enough: "5." and ".5" pass, "." alone does not.
  if (int_digits + frac_digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++exp_digits;
    // An exponent mark needs digits after it, so "1e" and "1e+" fail.
    if (exp_digits == 0) return false;
  }
  // Leftover text fails the check: in "12abc" the scan stops at 2 of 5.
  return i == s.size();
}

// The value of an already checked decimal text without sign; overflow gives infinity,
// underflow 0.
double decimal_value(std::string_view s) {
  double out = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out, std::chars_format::general);
  if (ec == std::errc::result_out_of_range) {
    // from_chars leaves the value alone; tell overflow from underflow by the exponent's sign.
    auto e = s.find_first_of("eE");
    // "1e400" has a digit after the "e" and becomes infinity; "1e-400" has a minus there and
    // becomes 0.
    bool negative_exponent = e != std::string_view::npos && e + 1 < s.size() && s[e + 1] == '-';
    return negative_exponent ? 0.0 : std::numeric_limits<double>::infinity();
  }
  (void)ptr;
  return out;
}

std::optional<double> parse_money_string(std::string_view text) {
  bool negative = false;
  std::string_view s = text;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    // Only one sign is removed. "--5" leaves "-5", which the unsigned grammar rejects.
    s.remove_prefix(1);
  }
  const std::string word = utils::ascii_lower(s);
  double value;
  if (word == "inf" || word == "infinity")
    value = std::numeric_limits<double>::infinity();
  else if (word == "nan")
    value = std::numeric_limits<double>::quiet_NaN();
  else if (is_unsigned_decimal(s))
    value = decimal_value(s);
  else
    return std::nullopt;
  return negative ? -value : value;
}

}  // namespace

Result<double> deserialize_bigdecimal_to_f64(const nlohmann::json& value) {
  if (value.is_number()) return value.get<double>();
  if (value.is_string()) {
    auto parsed = parse_money_string(value.get_ref<const std::string&>());
    if (!parsed) return fail(AppError::JsonError("Invalid number string"));
    return *parsed;
  }
  return fail(AppError::JsonError("Expected number or string"));
}

Result<std::optional<double>> deserialize_option_bigdecimal_to_f64(const nlohmann::json& value) {
  if (value.is_null()) return std::optional<double>();
  if (value.is_number() || value.is_string()) {
    // The type was tested above so that a wrong type gets the message that mentions null; only a
    // bad string can fail here.
    auto v = deserialize_bigdecimal_to_f64(value);
    if (!v) return fail(std::move(v).error());
    return std::optional<double>(*v);
  }
  return fail(AppError::JsonError("Expected number, string, or null"));
}

std::optional<double> parse_decimal_text(std::string_view text) {
  std::string_view s = text;
  bool negative = false;
  // A "+" is left in place, so the grammar check refuses it.
  if (!s.empty() && s.front() == '-') {
    negative = true;
    s.remove_prefix(1);
  }
  if (!is_unsigned_decimal(s)) return std::nullopt;
  double v = decimal_value(s);
  return negative ? -v : v;
}

}  // namespace vantrel::billing
