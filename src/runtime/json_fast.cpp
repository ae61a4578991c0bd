#include "runtime/json_fast.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <deque>
#include <limits>
#include <unordered_set>
#include <vector>

namespace vantrel::runtime::json::fast {
namespace {

using Byte = unsigned char;

// True for a byte that ends a plain run inside a string: a control character, '"', '\\', or
// a byte of a multi-byte sequence.
constexpr bool special(Byte c) noexcept { return c < 0x20 || c == '"' || c == '\\' || c >= 0x80; }

// Eight bytes at a time: whether any of them is special.
inline bool any_special(std::uint64_t w) noexcept {
  constexpr std::uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
  const std::uint64_t below_space = (w - ones * 0x20) & ~w;
  const std::uint64_t quote = w ^ (ones * '"'), backslash = w ^ (ones * '\\');
  const std::uint64_t has_quote = (quote - ones) & ~quote, has_backslash = (backslash - ones) & ~backslash;
  return ((below_space | has_quote | has_backslash | w) & highs) != 0;
}

// The end of the run of plain bytes that starts at p.
inline const Byte* plain_run_end(const Byte* p, const Byte* end) noexcept {
  while (end - p >= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    if (any_special(w)) break;
    p += 8;
  }
  while (p < end && !special(*p)) ++p;
  return p;
}

int hex_digit(Byte c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

char* append_utf8(char* w, std::uint32_t cp) {
  if (cp < 0x80) {
    *w++ = static_cast<char>(cp);
  } else if (cp < 0x800) {
    *w++ = static_cast<char>(0xC0 | (cp >> 6));
    *w++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    *w++ = static_cast<char>(0xE0 | (cp >> 12));
    *w++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *w++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    *w++ = static_cast<char>(0xF0 | (cp >> 18));
    *w++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    *w++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *w++ = static_cast<char>(0x80 | (cp & 0x3F));
  }
  return w;
}

// The keys an open object has seen: a short list, a set once it grows.
class KeySet {
 public:
  void clear() {
    list_.clear();
    set_.clear();
  }
  // False when the key was there already.
  bool insert(std::string_view key) {
    if (list_.size() < 16) {
      for (auto k : list_)
        if (k == key) return false;
      list_.push_back(key);
      return true;
    }
    if (set_.empty()) set_.insert(list_.begin(), list_.end());
    return set_.insert(key).second;
  }

 private:
  std::vector<std::string_view> list_;
  std::unordered_set<std::string_view> set_;
};

// Recursive descent over the text. `Json` is the value type built; a null `out` checks a value
// without building it. Every refusal returns false (the caller gives up).
template <typename Json>
class Reader {
 public:
  Reader(std::string_view text, bool refuse_duplicates)
      : p_(reinterpret_cast<const Byte*>(text.data())), end_(p_ + text.size()), refuse_duplicates_(refuse_duplicates) {}

  bool document(Json* out) {
    skip_space();
    if (!value(out, 0)) return false;
    skip_space();
    return p_ == end_;
  }

  // The top-level object, building only the member `key`.
  bool member_document(std::string_view key, std::optional<Json>& out) {
    skip_space();
    if (p_ < end_ && *p_ == '{') {
      if (!object(nullptr, 0, key, &out)) return false;
    } else if (!value(nullptr, 0)) {
      return false;
    }
    skip_space();
    return p_ == end_;
  }

 private:
  void skip_space() noexcept {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  bool literal(std::string_view word) noexcept {
    if (static_cast<std::size_t>(end_ - p_) < word.size() || std::memcmp(p_, word.data(), word.size()) != 0)
      return false;
    p_ += word.size();
    return true;
  }

  bool value(Json* out, std::size_t depth) {
    if (p_ == end_) return false;
    switch (*p_) {
      case '{': return object(out, depth, {}, nullptr);
      case '[': return array(out, depth);
      case '"': {
        ++p_;
        if (!out) return string(nullptr);
        std::string text;
        if (!string(&text)) return false;
        *out = std::move(text);
        return true;
      }
      case 't':
        if (!literal("true")) return false;
        if (out) *out = true;
        return true;
      case 'f':
        if (!literal("false")) return false;
        if (out) *out = false;
        return true;
      case 'n':
        if (!literal("null")) return false;
        if (out) *out = nullptr;
        return true;
      default: return number(out);
    }
  }

  // After the opening quote, up to and past the closing one. `out` gets the decoded text: a copy
  // of the span when it holds no escape, else the span decoded in place (escapes only shorten it).
  bool string(std::string* out) {
    const Byte* start = p_;
    bool escaped = false;
    if (!check_string(escaped)) return false;
    if (!out) return true;
    const Byte* last = p_ - 1;  // the closing quote
    const auto raw = static_cast<std::size_t>(last - start);
    if (!escaped) {
      out->assign(reinterpret_cast<const char*>(start), raw);
      return true;
    }
    out->resize_and_overwrite(raw, [&](char* buffer, std::size_t) { return decode(start, last, buffer); });
    return true;
  }

  // Checks a string up to and past its closing quote; `escaped` tells whether it holds an escape.
  bool check_string(bool& escaped) {
    for (;;) {
      p_ = plain_run_end(p_, end_);
      if (p_ == end_) return false;
      const Byte c = *p_;
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c < 0x20) return false;
      if (c >= 0x80) {
        const std::size_t n = utf8_sequence_length(p_, end_);
        if (n == 0) return false;
        p_ += n;
        continue;
      }
      // A backslash.
      escaped = true;
      if (end_ - p_ < 2) return false;
      const Byte e = p_[1];
      p_ += 2;
      switch (e) {
        case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't': break;
        case 'u': {
          std::uint32_t cp = 0;
          if (end_ - p_ < 4 || !hex4(p_, cp)) return false;
          p_ += 4;
          if (cp >= 0xDC00 && cp <= 0xDFFF) return false;  // a low surrogate alone
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            std::uint32_t low = 0;
            if (end_ - p_ < 6 || p_[0] != '\\' || p_[1] != 'u' || !hex4(p_ + 2, low) || low < 0xDC00 || low > 0xDFFF)
              return false;
            p_ += 6;
          }
          break;
        }
        default: return false;
      }
    }
  }

  // Decodes a checked string's span into `out`; returns the length written.
  static std::size_t decode(const Byte* from, const Byte* to, char* out) {
    char* w = out;
    while (from < to) {
      const auto* slash = static_cast<const Byte*>(std::memchr(from, '\\', static_cast<std::size_t>(to - from)));
      const Byte* plain_end = slash ? slash : to;
      std::memcpy(w, from, static_cast<std::size_t>(plain_end - from));
      w += plain_end - from;
      if (!slash) break;
      const Byte e = slash[1];
      from = slash + 2;
      switch (e) {
        case 'b': *w++ = '\b'; break;
        case 'f': *w++ = '\f'; break;
        case 'n': *w++ = '\n'; break;
        case 'r': *w++ = '\r'; break;
        case 't': *w++ = '\t'; break;
        case 'u': {
          std::uint32_t cp = 0;
          hex4(from, cp);
          from += 4;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            std::uint32_t low = 0;
            hex4(from + 2, low);
            from += 6;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          w = append_utf8(w, cp);
          break;
        }
        default: *w++ = static_cast<char>(e);  // '"', '\\', '/'
      }
    }
    return static_cast<std::size_t>(w - out);
  }

  // Four hexadecimal digits at `at` (the caller has checked that they are there).
  static bool hex4(const Byte* at, std::uint32_t& cp) noexcept {
    for (int i = 0; i < 4; ++i) {
      const int d = hex_digit(at[i]);
      if (d < 0) return false;
      cp = cp * 16 + static_cast<std::uint32_t>(d);
    }
    return true;
  }

  // A key: a view of the text when it holds no escape, else of a decoded copy kept to the end.
  bool key(std::string_view& out) {
    const Byte* start = p_;
    const Byte* run = plain_run_end(p_, end_);
    if (run < end_ && *run == '"') {
      out = std::string_view(reinterpret_cast<const char*>(start), static_cast<std::size_t>(run - start));
      p_ = run + 1;
      return true;
    }
    std::string& decoded = decoded_keys_.emplace_back();
    if (!string(&decoded)) return false;
    out = decoded;
    return true;
  }

  bool number(Json* out) {
    const Byte* start = p_;
    bool negative = false;
    if (p_ < end_ && *p_ == '-') {
      negative = true;
      ++p_;
    }
    if (p_ == end_) return false;
    if (*p_ == '0') {
      ++p_;
    } else if (*p_ >= '1' && *p_ <= '9') {
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    } else {
      return false;
    }
    bool is_float = false;
    if (p_ < end_ && *p_ == '.') {
      is_float = true;
      ++p_;
      if (p_ == end_ || *p_ < '0' || *p_ > '9') return false;
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      is_float = true;
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_ || *p_ < '0' || *p_ > '9') return false;
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    }
    const char* first = reinterpret_cast<const char*>(start);
    const char* last = reinterpret_cast<const char*>(p_);
    if (!is_float) {
      // The guarded parser reads an integer that does not fit as a double: given up on here.
      if (negative) {
        std::int64_t i = 0;
        auto r = std::from_chars(first, last, i);
        if (r.ec != std::errc() || r.ptr != last) return false;
        if (out) *out = i;
      } else {
        std::uint64_t u = 0;
        auto r = std::from_chars(first, last, u);
        if (r.ec != std::errc() || r.ptr != last) return false;
        if (out) *out = u;
      }
      return true;
    }
    // Correctly rounded, as strtod; out of range either way (an overflow is refused by the guarded
    // parser, an underflow read by it) is given up on.
    double d = 0;
    auto r = std::from_chars(first, last, d);
    if (r.ec != std::errc() || r.ptr != last || !std::isfinite(d)) return false;
    if (out) *out = d;
    return true;
  }

  // After the opening bracket of a container: whether it closes at once (and then past it).
  bool closes_at_once(Byte close) noexcept {
    skip_space();
    if (p_ == end_ || *p_ != close) return false;
    ++p_;
    return true;
  }

  // After an element of a container: a comma (more follow), its closing bracket, or a fault.
  enum class Next { more, closed, bad };
  Next after_element(Byte close) noexcept {
    skip_space();
    if (p_ == end_) return Next::bad;
    const Byte c = *p_++;
    if (c == ',') return Next::more;
    return c == close ? Next::closed : Next::bad;
  }

  bool array(Json* out, std::size_t depth) {
    if (depth >= kMaxDepth) return false;
    ++p_;
    if (out) *out = Json::array();
    if (closes_at_once(']')) return true;
    for (;;) {
      skip_space();
      if (out) {
        Json element;
        if (!value(&element, depth + 1)) return false;
        out->push_back(std::move(element));
      } else if (!value(nullptr, depth + 1)) {
        return false;
      }
      const Next next = after_element(']');
      if (next == Next::more) continue;
      return next == Next::closed;
    }
  }

  // `wanted`/`found`: at the top level of member_document, the one member that is built.
  bool object(Json* out, std::size_t depth, std::string_view wanted, std::optional<Json>* found) {
    if (depth >= kMaxDepth) return false;
    ++p_;
    if (out) *out = Json::object();
    if (frames_.size() <= depth) frames_.resize(depth + 1);
    // frames_ may grow below this frame's use (deeper objects): index it, never hold a reference.
    frames_[depth].clear();
    if (closes_at_once('}')) return true;
    for (;;) {
      skip_space();
      if (p_ == end_ || *p_ != '"') return false;
      ++p_;
      std::string_view name;
      if (!key(name)) return false;
      if (!frames_[depth].insert(name) && refuse_duplicates_) return false;
      skip_space();
      if (p_ == end_ || *p_ != ':') return false;
      ++p_;
      skip_space();
      if (out) {
        Json element;
        if (!value(&element, depth + 1)) return false;
        (*out)[std::string(name)] = std::move(element);
      } else if (found && name == wanted) {
        Json element;
        if (!value(&element, depth + 1)) return false;
        *found = std::move(element);
      } else if (!value(nullptr, depth + 1)) {
        return false;
      }
      const Next next = after_element('}');
      if (next == Next::more) continue;
      return next == Next::closed;
    }
  }

  const Byte* p_;
  const Byte* end_;
  bool refuse_duplicates_;
  std::vector<KeySet> frames_;            // the keys of the open object at each depth
  std::deque<std::string> decoded_keys_;  // keys with escapes, decoded (the views point here)
};

// ---- writing ----

constexpr char kHex[] = "0123456789abcdef";

// The length of the string's text between quotes as write_string writes it, or none when the
// text is not valid UTF-8.
std::optional<std::size_t> written_length(const Byte* p, const Byte* end) {
  std::size_t n = 2;
  while (p < end) {
    const Byte* run = plain_run_end(p, end);
    n += static_cast<std::size_t>(run - p);
    p = run;
    if (p == end) break;
    const Byte c = *p;
    if (c >= 0x80) {
      const std::size_t length = utf8_sequence_length(p, end);
      if (length == 0) return std::nullopt;
      n += length;
      p += length;
      continue;
    }
    ++p;
    const bool short_escape = c == '"' || c == '\\' || c == '\b' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
    n += short_escape ? 2 : 6;
  }
  return n;
}

// The string's text between quotes, as nlohmann writes valid UTF-8 (ensure_ascii off). False, with
// nothing written, when the text is not valid UTF-8. Measured first, then written in place into
// exactly the room it takes.
bool write_string(const std::string& s, std::string& out) {
  const Byte* p = reinterpret_cast<const Byte*>(s.data());
  const Byte* end = p + s.size();
  const auto length = written_length(p, end);
  if (!length) return false;
  const std::size_t mark = out.size();
  out.resize_and_overwrite(mark + *length, [&](char* buffer, std::size_t) {
    char* w = buffer + mark;
    *w++ = '"';
    while (p < end) {
      const Byte* run = plain_run_end(p, end);
      std::memcpy(w, p, static_cast<std::size_t>(run - p));
      w += run - p;
      p = run;
      if (p == end) break;
      const Byte c = *p;
      if (c >= 0x80) {
        const std::size_t n = utf8_sequence_length(p, end);
        std::memcpy(w, p, n);
        w += n;
        p += n;
        continue;
      }
      ++p;
      *w++ = '\\';
      switch (c) {
        case '"': *w++ = '"'; break;
        case '\\': *w++ = '\\'; break;
        case '\b': *w++ = 'b'; break;
        case '\t': *w++ = 't'; break;
        case '\n': *w++ = 'n'; break;
        case '\f': *w++ = 'f'; break;
        case '\r': *w++ = 'r'; break;
        default:
          *w++ = 'u';
          *w++ = '0';
          *w++ = '0';
          *w++ = kHex[c >> 4];
          *w++ = kHex[c & 0xF];
      }
    }
    *w++ = '"';
    return static_cast<std::size_t>(w - buffer);  // == size
  });
  return true;
}

template <typename Json>
void write_any(const Json& v, std::string& out) {
  switch (v.type()) {
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        if (!write_string(it.key(), out)) out += Json(it.key()).dump(-1, ' ', false, Json::error_handler_t::replace);
        out += ':';
        write_any(it.value(), out);
      }
      out += '}';
      return;
    }
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& element : v) {
        if (!first) out += ',';
        first = false;
        write_any(element, out);
      }
      out += ']';
      return;
    }
    case Json::value_t::string:
      if (write_string(v.template get_ref<const std::string&>(), out)) return;
      break;
    default: break;
  }
  // Numbers, literals, binary values and strings that are not valid UTF-8: nlohmann's own text.
  out += v.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

std::size_t utf8_sequence_length(const unsigned char* p, const unsigned char* end) noexcept {
  const Byte c = *p;
  const auto left = end - p;
  auto cont = [&](int i, Byte lo = 0x80, Byte hi = 0xBF) { return p[i] >= lo && p[i] <= hi; };
  if (c >= 0xC2 && c <= 0xDF) return left >= 2 && cont(1) ? 2 : 0;
  if (c == 0xE0) return left >= 3 && cont(1, 0xA0) && cont(2) ? 3 : 0;
  if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return left >= 3 && cont(1) && cont(2) ? 3 : 0;
  if (c == 0xED) return left >= 3 && cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
  if (c == 0xF0) return left >= 4 && cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
  if (c >= 0xF1 && c <= 0xF3) return left >= 4 && cont(1) && cont(2) && cont(3) ? 4 : 0;
  if (c == 0xF4) return left >= 4 && cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
  return 0;
}

std::optional<nlohmann::json> parse(std::string_view text, bool refuse_duplicates) {
  nlohmann::json out;
  Reader<nlohmann::json> reader(text, refuse_duplicates);
  if (!reader.document(&out)) return std::nullopt;
  return out;
}

std::optional<nlohmann::ordered_json> parse_ordered(std::string_view text) {
  nlohmann::ordered_json out;
  Reader<nlohmann::ordered_json> reader(text, true);
  if (!reader.document(&out)) return std::nullopt;
  return out;
}

std::optional<std::optional<nlohmann::json>> member(std::string_view text, std::string_view key) {
  std::optional<nlohmann::json> found;
  Reader<nlohmann::json> reader(text, true);
  if (!reader.member_document(key, found)) return std::nullopt;
  return found;
}

void write(const nlohmann::json& value, std::string& out) { write_any(value, out); }
void write(const nlohmann::ordered_json& value, std::string& out) { write_any(value, out); }

}  // namespace vantrel::runtime::json::fast
