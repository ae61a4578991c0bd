#pragma once
// Diagnostic texts of records for debug log lines, in the form
//   OpenRouterDelta { role: Some("assistant"), content: None }
// Texts are quoted and escaped, optionals are Some(..) or None, lists are [a, b], maps {"k": v}.
// Included by the records' .cpp files only.

#include <charconv>
#include <cmath>
#include <concepts>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/app_error.hpp"
#include "runtime/json.hpp"

namespace vantrel::models::debug {

// Declared first so that each overload can format elements of the others.
template <typename T>
std::string of(const std::optional<T>& o);
template <typename T>
std::string of(const std::vector<T>& items);
template <typename T>
std::string of(const std::map<std::string, T>& m);

inline std::string of(const std::string& s) { return error::debug_quoted(s); }
inline std::string of(bool b) { return b ? "true" : "false"; }
template <typename T>
  requires(std::integral<T> && !std::same_as<T, bool>)
std::string of(T i) {
  return std::to_string(i);
}
template <std::floating_point T>
std::string of(T f) {
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f > 0 ? "inf" : "-inf";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, f);
  std::string s(buf, res.ptr);
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}
inline std::string of(const runtime::json::Value& v) { return runtime::json::to_text(v); }
template <typename T>
  requires requires(const T& t) {
    { t.debug_string() } -> std::convertible_to<std::string>;
  }
std::string of(const T& t) {
  return t.debug_string();
}
template <typename T>
std::string of(const std::optional<T>& o) {
  return o ? "Some(" + of(*o) + ")" : std::string("None");
}
template <typename T>
std::string of(const std::vector<T>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += of(items[i]);
  }
  return out + "]";
}
template <typename T>
std::string of(const std::map<std::string, T>& m) {
  std::string out = "{";
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) out += ", ";
    first = false;
    out += of(k) + ": " + of(v);
  }
  return out + "}";
}

// Name { field: value, ... }
class Struct {
 public:
  explicit Struct(std::string_view name) : text_(name) {}
  template <typename T>
  Struct& field(std::string_view name, const T& value) {
    text_ += fields_++ ? ", " : " { ";
    text_.append(name).append(": ").append(of(value));
    return *this;
  }
  std::string finish() const { return fields_ ? text_ + " }" : text_; }

 private:
  std::string text_;
  int fields_ = 0;
};

}  // namespace vantrel::models::debug
