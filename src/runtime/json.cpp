#include "runtime/json.hpp"

#include "runtime/json_fast.hpp"

#include <charconv>
#include <cmath>
#include <set>

namespace vantrel::runtime::json {
namespace {

constexpr std::size_t kMaxDepth = fast::kMaxDepth;

std::string cut_path(const std::string& path) {
  constexpr std::size_t kMax = 120;
  return path.size() <= kMax ? path : path.substr(0, kMax) + "...";
}

// Thrown from the parser callback to stop at the first key given twice.
struct DuplicateKey {
  std::string key;
  std::string path;
};

// Thrown from the parser callback when containers nest deeper than kMaxDepth. Copying, writing
// and comparing values recurse, so a document nested without bound could exhaust the stack.
struct TooDeep {
  std::string path;
};

// Follows the parser's events to know, for every open object, which keys it has seen, and where
// in the document the parser stands (for the error text).
template <typename Json>
class DuplicateGuard {
 public:
  explicit DuplicateGuard(bool refuse_duplicates) : refuse_duplicates_(refuse_duplicates) {}

  bool operator()(int /*depth*/, typename Json::parse_event_t event, Json& parsed) {
    using E = typename Json::parse_event_t;
    switch (event) {
      case E::object_start:
      case E::array_start:
        if (frames_.size() >= kMaxDepth) throw TooDeep{path(frames_.size())};
        frames_.push_back(Frame{event == E::object_start, {}, {}, 0});
        break;
      case E::key: {
        Frame& top = frames_.back();
        const auto& key = parsed.template get_ref<const std::string&>();
        if (refuse_duplicates_ && !top.keys.insert(key).second) throw DuplicateKey{key, path(frames_.size() - 1)};
        top.last_key = key;
        break;
      }
      case E::value:
        element_done();
        break;
      case E::object_end:
      case E::array_end:
        frames_.pop_back();
        element_done();
        break;
    }
    return true;
  }

 private:
  struct Frame {
    bool object;
    std::set<std::string, std::less<>> keys;
    std::string last_key;
    std::size_t index;
  };

  void element_done() {
    if (!frames_.empty() && !frames_.back().object) ++frames_.back().index;
  }

  // The place of the object at `depth` (its parents' keys and indices).
  std::string path(std::size_t depth) const {
    std::string out;
    for (std::size_t i = 0; i < depth; ++i) {
      const Frame& f = frames_[i];
      if (f.object)
        out = join_path(out, f.last_key);
      else
        out += "[" + std::to_string(f.index) + "]";
    }
    return out;
  }

  bool refuse_duplicates_;
  std::vector<Frame> frames_;
};

template <typename Json>
Result<Json> parse_with_guard(std::string_view text, bool refuse_duplicates) {
  // The parser reads a NUL byte as the end of the input, so "{...}\0<anything>" would pass as the
  // first value alone. JSON has no place for a raw NUL (inside a string it must be escaped), so
  // one anywhere is a syntax error, like any other text after the value.
  if (auto nul = text.find('\0'); nul != std::string_view::npos)
    return fail(AppError::JsonError("syntax error at byte " + std::to_string(nul) + ": a NUL byte is not JSON"));
  try {
    DuplicateGuard<Json> guard(refuse_duplicates);
    return Json::parse(text.begin(), text.end(), std::ref(guard));
  } catch (const DuplicateKey& dup) {
    std::string msg = "duplicate field `" + dup.key + "`";
    if (!dup.path.empty()) msg += " at " + dup.path;
    return fail(AppError::JsonError(std::move(msg)));
  } catch (const TooDeep& deep) {
    std::string msg = "recursion limit exceeded: more than " + std::to_string(kMaxDepth) + " nested arrays or objects";
    if (!deep.path.empty()) msg += " at " + cut_path(deep.path);
    return fail(AppError::JsonError(std::move(msg)));
  } catch (const nlohmann::json::exception& e) {
    return fail(AppError::from_json(e));
  }
}

std::string shortest(const char* first, const char* last, bool add_point) {
  std::string s(first, last);
  if (add_point && s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

std::string cut(const std::string& s) {
  constexpr std::size_t kMax = 64;
  if (s.size() <= kMax) return s;
  std::size_t n = kMax;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;  // keep whole characters
  return s.substr(0, n) + "...";
}

std::string with_site(std::string text, const Site& site) {
  text += " for field `";
  text += site.field;
  text += "` in struct ";
  text += site.record;
  if (!site.record_path.empty()) {
    text += " at ";
    text += site.record_path;
  }
  return text;
}

}  // namespace

// Each reader tries the fast one first; where it gives up the guarded parser decides (and words
// the error).
Result<Value> parse_strict(std::string_view text) {
  if (auto v = fast::parse(text, true)) return std::move(*v);
  return parse_with_guard<Value>(text, true);
}

Result<Value> parse(std::string_view text) {
  if (auto v = fast::parse(text, false)) return std::move(*v);
  return parse_with_guard<Value>(text, false);
}

Result<OrderedValue> parse_ordered_strict(std::string_view text) {
  if (auto v = fast::parse_ordered(text)) return std::move(*v);
  return parse_with_guard<OrderedValue>(text, true);
}

Result<std::optional<Value>> parse_strict_member(std::string_view text, std::string_view key) {
  if (auto found = fast::member(text, key)) return std::move(*found);
  auto whole = parse_with_guard<Value>(text, true);
  if (!whole) return fail(std::move(whole).error());
  if (!whole->is_object()) return std::optional<Value>();
  auto it = whole->find(key);
  if (it == whole->end()) return std::optional<Value>();
  return std::optional<Value>(std::move(*it));
}

namespace {

// The text as kept by its holder: no more room than a quarter beyond its length (a buffer that
// grew by doubling is copied once into one of its size).
std::string sized(std::string text) {
  if (text.capacity() - text.size() > text.size() / 4 + 64) text.shrink_to_fit();
  return text;
}

}  // namespace

std::string to_text(const Value& v) {
  std::string out;
  fast::write(v, out);
  return sized(std::move(out));
}
std::string to_text(const OrderedValue& v) {
  std::string out;
  fast::write(v, out);
  return sized(std::move(out));
}

bool valid_utf8(std::string_view bytes) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto* end = p + bytes.size();
  while (p < end) {
    if (*p < 0x80) {
      ++p;
      continue;
    }
    const std::size_t n = fast::utf8_sequence_length(p, end);
    if (n == 0) return false;
    p += n;
  }
  return true;
}

Value bytes_value(std::string_view bytes) {
  if (valid_utf8(bytes)) return Value(std::string(bytes));
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * bytes.size());
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    hex += kHex[b >> 4];
    hex += kHex[b & 0xF];
  }
  return Value{{"bytes", std::move(hex)}};
}

std::optional<std::string> bytes_of(const Value& v) {
  if (v.is_string()) return v.get<std::string>();
  if (!v.is_object() || v.size() != 1) return std::nullopt;
  const auto it = v.find("bytes");
  if (it == v.end() || !it->is_string()) return std::nullopt;
  const auto& hex = it->get_ref<const std::string&>();
  if (hex.size() % 2 != 0) return std::nullopt;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::string out;
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int hi = digit(hex[i]), lo = digit(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
  }
  return out;
}

std::string float_text(float f) {
  if (!std::isfinite(f)) return "null";
  // The value written by nlohmann for the double that float_value stores: same digits.
  return to_text(float_value(f));
}

std::string double_text(double d) {
  if (!std::isfinite(d)) return "null";
  return to_text(double_value(d));
}

OrderedValue float_value(float f) {
  if (!std::isfinite(f)) return nullptr;
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, f);
  double widened = 0;
  std::from_chars(buf, res.ptr, widened);
  return widened;
}

OrderedValue double_value(double d) {
  if (!std::isfinite(d)) return nullptr;
  return d;
}

float narrow_to_float(double d) noexcept {
  // Halfway between FLT_MAX and the next power of two: from here on round-to-nearest gives inf.
  constexpr double kOverflow = 0x1.ffffffp127;
  if (std::isnan(d)) return std::numeric_limits<float>::quiet_NaN();
  if (d >= kOverflow) return std::numeric_limits<float>::infinity();
  if (d <= -kOverflow) return -std::numeric_limits<float>::infinity();
  return static_cast<float>(d);
}

std::string describe(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null: return "null";
    case Value::value_t::boolean: return v.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Value::value_t::number_integer: return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
    case Value::value_t::number_unsigned: return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
    case Value::value_t::number_float: {
      double d = v.get<double>();
      if (!std::isfinite(d)) return "floating point `" + std::string(std::isnan(d) ? "NaN" : d > 0 ? "inf" : "-inf") + "`";
      char buf[64];
      auto res = std::to_chars(buf, buf + sizeof buf, d);
      return "floating point `" + shortest(buf, res.ptr, true) + "`";
    }
    case Value::value_t::string: return "string " + to_text(Value(cut(v.get_ref<const std::string&>())));
    case Value::value_t::array: return "sequence";
    case Value::value_t::object: return "map";
    case Value::value_t::binary: return "byte array";
    case Value::value_t::discarded: return "discarded value";
  }
  return "value";
}

std::string join_path(std::string_view path, std::string_view member) {
  std::string out(path);
  if (member.empty()) return out;
  if (!out.empty() && member.front() != '[') out += '.';
  out += member;
  return out;
}

AppError missing_field(std::string_view key, std::string_view record, std::string_view record_path) {
  std::string text = "missing field `";
  text.append(key).append("` in struct ").append(record);
  if (!record_path.empty()) text.append(" at ").append(record_path);
  return AppError::JsonError(std::move(text));
}

AppError invalid_type(const Value& got, std::string_view expected, const Site& site) {
  std::string text = "invalid type: " + describe(got) + ", expected ";
  text.append(expected);
  return AppError::JsonError(with_site(std::move(text), site));
}

AppError invalid_value(const Value& got, std::string_view expected, const Site& site) {
  std::string text = "invalid value: " + describe(got) + ", expected ";
  text.append(expected);
  return AppError::JsonError(with_site(std::move(text), site));
}

AppError record_type_error(const Value& got, std::string_view record, std::string_view path) {
  std::string text = "invalid type: " + describe(got) + ", expected struct ";
  text.append(record);
  if (!path.empty()) text.append(" at ").append(path);
  return AppError::JsonError(std::move(text));
}

ObjectReader::ObjectReader(const Value& v, std::string_view record, std::string_view path)
    : record_(record), path_(path) {
  if (v.is_object())
    object_ = &v;
  else
    error_ = record_type_error(v, record, path);
}

const Value* ObjectReader::find(std::string_view key) const {
  if (!object_) return nullptr;
  auto it = object_->find(key);
  return it == object_->end() ? nullptr : &*it;
}

}  // namespace vantrel::runtime::json
