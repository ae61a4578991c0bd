#pragma once
// Strict JSON reading and exact JSON writing for the program's records.
//
// Reading: `parse_strict` refuses a key given twice in one object (`parse` keeps the later
// value, as an already parsed tree does). Records are decoded with `ObjectReader`:
//
//   Result<FrontendUser> FrontendUser::from_json(const json::Value& v, std::string_view path) {
//     json::ObjectReader r(v, "FrontendUser", path);
//     FrontendUser u;
//     r.required("id", u.id).required("email", u.email).optional("name", u.name).required("role", u.role);
//     return std::move(r).finish(std::move(u));
//   }
//
// The first failure wins and the later calls do nothing. The rules: a key matches exactly; a
// key the record does not ask for is skipped; a missing required key fails naming the record
// and the key; an optional field is absent when its key is missing or holds null; a defaulted
// field takes its default only when its key is missing (null fails). An integer takes only a
// JSON integer inside the field's range (no fraction, no exponent, no negative value for an
// unsigned field); a float takes any number (narrowed to 32 bits for `float`); a text only a
// string; a boolean only true or false; `Value` anything. Nested records are any type with
//   static Result<T> from_json(const json::Value&, std::string_view path);
// and vectors, string-keyed maps and optionals of all of these decode element by element.
//
// Writing: `ObjectWriter` builds an `OrderedValue` with its keys in insertion order. A `float`
// is written as the shortest decimal that reads back as the same float (0.7f as 0.7), a
// non-finite float or double as null; absent optionals as null (`field`) or not at all
// (`field_if_present`). Records written by value are any type with `OrderedValue to_json() const`.
//
// Every failure is an AppError of kind JsonError; the texts look like
//   missing field `role` in struct FrontendUser at user
//   invalid type: floating point `3600.0`, expected i64 for field `expiresIn` in struct AuthDataResponse
//   invalid value: integer `-1`, expected u32 for field `maxTokens` in struct TaskSpecificModelConfig at tasks.x
//   invalid type: string "x", expected struct OpenRouterUsage at usage
//   duplicate field `token`
// where the "at" part is the place of the enclosing object ("choices[0].delta"), left out at
// the top level.
//
// This header includes nlohmann/json.hpp: include it from .cpp files; record headers use
// <nlohmann/json_fwd.hpp>.

#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "error/app_error.hpp"

namespace vantrel::runtime::json {

using Value = nlohmann::json;
using OrderedValue = nlohmann::ordered_json;

// ---------------------------------------------------------------------------------------------
// Parsing text

// All three refuse documents with more than 128 nested arrays or objects (values are copied and
// written recursively).
// Syntax errors (a NUL byte anywhere among them) and keys given twice in one object fail with
// JsonError.
Result<Value> parse_strict(std::string_view text);
// Syntax errors fail; of a key given twice the later value is kept.
Result<Value> parse(std::string_view text);
// Keeps members in document order; syntax errors and keys given twice fail.
Result<OrderedValue> parse_ordered_strict(std::string_view text);
// The member `key` of the top-level object, with the whole text checked as parse_strict checks it
// but nothing else built (a multi-megabyte document costs a scan, not a tree). None when the text
// is not an object or has no such member; fails where parse_strict fails.
Result<std::optional<Value>> parse_strict_member(std::string_view text, std::string_view key);

// The member `key` of `object`, or nullptr when it has none or is not an object.
inline const Value* member(const Value& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// ---------------------------------------------------------------------------------------------
// Writing text

// Compact text (no whitespace between tokens). Never fails: text that is not valid UTF-8 is
// written with U+FFFD in place of the bad bytes.
std::string to_text(const Value& v);
std::string to_text(const OrderedValue& v);

// Bytes that need not be UTF-8 (a file name, an argument, a working folder, an environment
// value), carried exactly: a JSON string when they are valid UTF-8, else the object
// {"bytes": "<two lower-case hexadecimal digits a byte>"}. bytes_of reads either back; none for
// any other value (a malformed hexadecimal text too).
Value bytes_value(std::string_view bytes);
std::optional<std::string> bytes_of(const Value& v);
// Whether `bytes` is well-formed UTF-8 (RFC 3629: no overlong forms, no surrogates, nothing
// beyond U+10FFFF), as a JSON string must be.
bool valid_utf8(std::string_view bytes) noexcept;

// The shortest decimal that reads back as the same value: 0.7f gives "0.7", 1.0f gives "1.0",
// 1e-7f gives "1e-07"; non-finite values give "null".
std::string float_text(float f);
std::string double_text(double d);

// JSON values for numbers: non-finite gives null; a float carries the shortest decimal of the
// float itself (so that writing it gives float_text, not the widened double's digits).
OrderedValue float_value(float f);
OrderedValue double_value(double d);

// ---------------------------------------------------------------------------------------------
// Error texts

// "integer `5`", "floating point `1.5`", "string \"abc\"", "boolean `true`", "null",
// "sequence", "map". Long strings are cut.
std::string describe(const Value& v);

// Appends a member or an index to a place: join_path("choices[0]", "delta") == "choices[0].delta".
std::string join_path(std::string_view path, std::string_view member);

// Where a value is read: the record that holds it, the place of that record in the document and
// the field (with element indices or map keys: "allowedModels[1]", "modelOverrides.x").
struct Site {
  std::string_view record;
  std::string_view record_path;
  std::string field;
};

AppError missing_field(std::string_view key, std::string_view record, std::string_view record_path);
AppError invalid_type(const Value& got, std::string_view expected, const Site& site);
AppError invalid_value(const Value& got, std::string_view expected, const Site& site);
AppError record_type_error(const Value& got, std::string_view record, std::string_view path);

// ---------------------------------------------------------------------------------------------
// Typed decoding

template <typename T>
concept JsonRecord = requires(const Value& v, std::string_view path) {
  { T::from_json(v, path) } -> std::same_as<Result<T>>;
};

template <typename T>
struct Reader;  // static Result<T> read(const Value& v, const Site& site)

template <>
struct Reader<bool> {
  static Result<bool> read(const Value& v, const Site& site) {
    if (!v.is_boolean()) return fail(invalid_type(v, "a boolean", site));
    return v.get<bool>();
  }
};

template <>
struct Reader<std::string> {
  static Result<std::string> read(const Value& v, const Site& site) {
    if (!v.is_string()) return fail(invalid_type(v, "a string", site));
    return v.get_ref<const std::string&>();
  }
};

template <typename T>
constexpr std::string_view integer_name() {
  if constexpr (std::is_same_v<T, std::int8_t>) return "i8";
  else if constexpr (std::is_same_v<T, std::int16_t>) return "i16";
  else if constexpr (std::is_same_v<T, std::int32_t>) return "i32";
  else if constexpr (std::is_same_v<T, std::int64_t>) return "i64";
  else if constexpr (std::is_same_v<T, std::uint8_t>) return "u8";
  else if constexpr (std::is_same_v<T, std::uint16_t>) return "u16";
  else if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
  else if constexpr (std::is_same_v<T, std::uint64_t>) return "u64";
  else return std::is_signed_v<T> ? "a signed integer" : "an unsigned integer";
}

template <typename T>
  requires(std::integral<T> && !std::same_as<T, bool>)
struct Reader<T> {
  static Result<T> read(const Value& v, const Site& site) {
    constexpr auto kName = integer_name<T>();
    if (v.is_number_unsigned()) {
      auto u = v.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return fail(invalid_value(v, kName, site));
      return static_cast<T>(u);
    }
    if (v.is_number_integer()) {
      auto i = v.get<std::int64_t>();
      if constexpr (std::is_unsigned_v<T>) {
        if (i < 0 || static_cast<std::uint64_t>(i) > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
          return fail(invalid_value(v, kName, site));
      } else {
        if (i < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
            i > static_cast<std::int64_t>(std::numeric_limits<T>::max()))
          return fail(invalid_value(v, kName, site));
      }
      return static_cast<T>(i);
    }
    return fail(invalid_type(v, kName, site));
  }
};

// Narrows like an IEEE conversion with round-to-nearest: values beyond the float range become
// infinite (without the undefined behaviour of a plain cast).
float narrow_to_float(double d) noexcept;

template <>
struct Reader<double> {
  static Result<double> read(const Value& v, const Site& site) {
    if (!v.is_number()) return fail(invalid_type(v, "f64", site));
    return v.get<double>();
  }
};

template <>
struct Reader<float> {
  static Result<float> read(const Value& v, const Site& site) {
    if (!v.is_number()) return fail(invalid_type(v, "f32", site));
    return narrow_to_float(v.get<double>());
  }
};

template <>
struct Reader<Value> {
  static Result<Value> read(const Value& v, const Site&) { return v; }
};

template <JsonRecord T>
struct Reader<T> {
  static Result<T> read(const Value& v, const Site& site) {
    return T::from_json(v, join_path(site.record_path, site.field));
  }
};

template <typename T>
struct Reader<std::optional<T>> {
  static Result<std::optional<T>> read(const Value& v, const Site& site) {
    if (v.is_null()) return std::optional<T>();
    auto r = Reader<T>::read(v, site);
    if (!r) return fail(std::move(r).error());
    return std::optional<T>(std::move(*r));
  }
};

template <typename T>
struct Reader<std::vector<T>> {
  static Result<std::vector<T>> read(const Value& v, const Site& site) {
    if (!v.is_array()) return fail(invalid_type(v, "a sequence", site));
    std::vector<T> out;
    out.reserve(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) {
      Site element{site.record, site.record_path, site.field + "[" + std::to_string(i) + "]"};
      auto r = Reader<T>::read(v[i], element);
      if (!r) return fail(std::move(r).error());
      out.push_back(std::move(*r));
    }
    return out;
  }
};

template <typename Map>
struct MapReader {
  using Mapped = typename Map::mapped_type;
  static Result<Map> read(const Value& v, const Site& site) {
    if (!v.is_object()) return fail(invalid_type(v, "a map", site));
    Map out;
    for (auto it = v.begin(); it != v.end(); ++it) {
      Site element{site.record, site.record_path, join_path(site.field, it.key())};
      auto r = Reader<Mapped>::read(it.value(), element);
      if (!r) return fail(std::move(r).error());
      out.emplace(it.key(), std::move(*r));
    }
    return out;
  }
};

template <typename T>
struct Reader<std::map<std::string, T>> : MapReader<std::map<std::string, T>> {};
template <typename T>
struct Reader<std::unordered_map<std::string, T>> : MapReader<std::unordered_map<std::string, T>> {};

// Reads a value as T outside any record (a top-level list, say): failures name `what`.
template <typename T>
Result<T> read_as(const Value& v, std::string_view what = "value") {
  return Reader<T>::read(v, Site{what, {}, {}});
}

// Decodes the members of one JSON object into a record's fields, in the order of the calls.
class ObjectReader {
 public:
  // A value that is not an object fails at once: "invalid type: ..., expected struct <record>".
  ObjectReader(const Value& v, std::string_view record, std::string_view path);

  // The member, or nullptr when the key is missing (or the value is not an object).
  const Value* find(std::string_view key) const;

  template <typename T>
  ObjectReader& required(std::string_view key, T& out) {
    if (error_) return *this;
    const Value* m = find(key);
    if (!m) {
      error_ = missing_field(key, record_, path_);
      return *this;
    }
    assign(Reader<T>::read(*m, site(key)), out);
    return *this;
  }

  template <typename T>
  ObjectReader& optional(std::string_view key, std::optional<T>& out) {
    if (error_) return *this;
    const Value* m = find(key);
    if (!m || m->is_null()) {
      out.reset();
      return *this;
    }
    auto r = Reader<T>::read(*m, site(key));
    if (!r) {
      error_ = std::move(r).error();
      return *this;
    }
    out = std::move(*r);
    return *this;
  }

  template <typename T, typename D>
  ObjectReader& defaulted(std::string_view key, T& out, D&& fallback) {
    if (error_) return *this;
    const Value* m = find(key);
    if (!m) {
      out = std::forward<D>(fallback);
      return *this;
    }
    assign(Reader<T>::read(*m, site(key)), out);
    return *this;
  }

  bool ok() const noexcept { return !error_.has_value(); }
  const std::optional<AppError>& error() const noexcept { return error_; }
  const std::string& path() const noexcept { return path_; }

  template <typename T>
  Result<T> finish(T&& value) && {
    if (error_) return fail(std::move(*error_));
    return std::forward<T>(value);
  }

 private:
  Site site(std::string_view key) const { return Site{record_, path_, std::string(key)}; }
  template <typename T>
  void assign(Result<T>&& r, T& out) {
    if (!r)
      error_ = std::move(r).error();
    else
      out = std::move(*r);
  }

  const Value* object_ = nullptr;
  std::string_view record_;
  std::string path_;
  std::optional<AppError> error_;
};

// Parses text strictly and decodes it as T (a record, or a list or map of records).
template <typename T>
Result<T> decode_text(std::string_view text, std::string_view what = "value") {
  auto v = parse_strict(text);
  if (!v) return fail(std::move(v).error());
  if constexpr (JsonRecord<T>)
    return T::from_json(*v, {});
  else
    return read_as<T>(*v, what);
}

// ---------------------------------------------------------------------------------------------
// Typed encoding

template <typename T>
concept JsonWritable = requires(const T& t) {
  { t.to_json() } -> std::convertible_to<OrderedValue>;
};

template <typename T>
struct Writer;  // static OrderedValue write(const T&)

template <>
struct Writer<bool> {
  static OrderedValue write(bool b) { return b; }
};
template <>
struct Writer<std::string> {
  static OrderedValue write(const std::string& s) { return s; }
};
template <typename T>
  requires(std::integral<T> && !std::same_as<T, bool>)
struct Writer<T> {
  static OrderedValue write(T i) { return i; }
};
template <>
struct Writer<float> {
  static OrderedValue write(float f) { return float_value(f); }
};
template <>
struct Writer<double> {
  static OrderedValue write(double d) { return double_value(d); }
};
template <>
struct Writer<Value> {
  static OrderedValue write(const Value& v) { return OrderedValue(v); }
};
template <>
struct Writer<OrderedValue> {
  static OrderedValue write(const OrderedValue& v) { return v; }
};
template <JsonWritable T>
struct Writer<T> {
  static OrderedValue write(const T& t) { return t.to_json(); }
};
template <typename T>
struct Writer<std::optional<T>> {
  static OrderedValue write(const std::optional<T>& o) { return o ? Writer<T>::write(*o) : OrderedValue(nullptr); }
};
template <typename T>
struct Writer<std::vector<T>> {
  static OrderedValue write(const std::vector<T>& items) {
    OrderedValue out = OrderedValue::array();
    for (const auto& item : items) out.push_back(Writer<T>::write(item));
    return out;
  }
};
template <typename Map>
struct MapWriter {
  static OrderedValue write(const Map& m) {
    OrderedValue out = OrderedValue::object();
    for (const auto& [k, v] : m) out[k] = Writer<typename Map::mapped_type>::write(v);
    return out;
  }
};
template <typename T>
struct Writer<std::map<std::string, T>> : MapWriter<std::map<std::string, T>> {};
template <typename T>
struct Writer<std::unordered_map<std::string, T>> : MapWriter<std::unordered_map<std::string, T>> {};

template <typename T>
OrderedValue encode(const T& value) {
  return Writer<std::remove_cvref_t<T>>::write(value);
}
// A text handed over by value moves into the JSON value instead of being copied.
inline OrderedValue encode(std::string&& text) { return OrderedValue(std::move(text)); }
inline OrderedValue encode(std::optional<std::string>&& text) {
  return text ? OrderedValue(std::move(*text)) : OrderedValue(nullptr);
}

// Builds one JSON object with its keys in the order of the calls.
class ObjectWriter {
 public:
  // Always written; an absent optional as null.
  template <typename T>
  ObjectWriter& field(std::string_view key, const T& value) {
    object_[std::string(key)] = encode(value);
    return *this;
  }
  ObjectWriter& field(std::string_view key, const char* text) {
    object_[std::string(key)] = text;
    return *this;
  }
  // Written only when present.
  template <typename T>
  ObjectWriter& field_if_present(std::string_view key, const std::optional<T>& value) {
    if (value) object_[std::string(key)] = encode(*value);
    return *this;
  }
  OrderedValue take() { return std::move(object_); }

 private:
  OrderedValue object_ = OrderedValue::object();
};

}  // namespace vantrel::runtime::json
