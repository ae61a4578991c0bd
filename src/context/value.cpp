/*
 * Looks up map members and writes values as compact JSON text. append walks lists and maps
 * recursively and adds to the one string that to_json_text creates, with strings and map keys
 * sharing the same escaping.
 */
#include "context/value.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace vantrel::context {

const Value* Value::find(std::string_view key) const {
  if (!is_map()) return nullptr;
  // A linear search in insertion order, so the first member wins if a key occurs twice.
  for (const auto& [k, v] : as_map())
    if (k == key) return &v;
  return nullptr;
}

namespace {

void append_string(std::string& out, std::string_view s) {
  out += '"';
  // As unsigned values, bytes of 0x80 and above do not fall under the control-character test and
  // are copied unchanged.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

void append(std::string& out, const Value& v) {
  if (v.is_null()) {
    out += "null";
  } else if (v.is_bool()) {
    out += v.as_bool() ? "true" : "false";
  } else if (v.is_integer()) {
    out += std::to_string(v.as_integer());
  } else if (v.is_float()) {
    double d = v.as_float();
    // JSON has no notation for NaN or infinity.
    if (!std::isfinite(d)) {
      out += "null";
      return;
    }
    char buf[32];
    // Gives the shortest text that reads back as the same double, at most 24 characters; 1.0 comes
    // out as "1".
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
    out.append(buf, end);
  } else if (v.is_string()) {
    append_string(out, v.as_string());
  } else if (v.is_list()) {
    out += '[';
    bool first = true;
    for (const auto& item : v.as_list()) {
      if (!first) out += ',';
      first = false;
      append(out, item);
    }
    out += ']';
  } else {
    out += '{';
    bool first = true;
    for (const auto& [k, item] : v.as_map()) {
      if (!first) out += ',';
      first = false;
      append_string(out, k);
      out += ':';
      append(out, item);
    }
    out += '}';
  }
}

}  // namespace

std::string to_json_text(const Value& value) {
  std::string out;
  append(out, value);
  return out;
}

}  // namespace vantrel::context
