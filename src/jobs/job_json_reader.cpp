/*
 * Parses JSON text by recursive descent into a tree that records the line and column where each
 * value and key ends. The parser walks the text once, moving a byte index and a line and column
 * together, and stops at the first error, which comes back with its position. Structure is checked
 * here, while the contents of number and string tokens are left to nlohmann::json. The finished
 * tree holds copies, so it may outlive the text, and can be turned into plain JSON or named in an
 * error.
 */
#include "jobs/job_json_reader.hpp"

#include <fmt/format.h>

#include "runtime/json.hpp"

namespace vantrel::jobs::detail {

namespace {

// The root container has depth 1, so 128 nested levels parse and the 129th fails. This bounds the
// recursion of value, object and array, which would otherwise use stack in proportion to the
// input.
constexpr int kMaxDepth = 128;

class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  Result<Node> document() {
    Node root;
    if (auto ok = value(root, 0); !ok) return fail(std::move(ok).error());
    skip_ws();
    // The leftover byte is read first so that the reported column is its own: the text {} x gives
    // column 4.
    if (i_ < text_.size()) {
      advance();
      return fail(error_at("trailing characters", pos_));
    }
    return root;
  }

 private:
  bool at_end() const { return i_ >= text_.size(); }
  char peek() const { return text_[i_]; }
  // Moves i_ and pos_ together, which keeps positions true to the text. There must be a byte left
  // to read.
  void advance() {
    if (text_[i_] == '\n') {
      ++pos_.line;
      pos_.column = 0;
    } else {
      ++pos_.column;
    }
    ++i_;
  }
  void skip_ws() {
    while (!at_end() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) advance();
  }
  // The position of the next byte (where a syntax error is reported).
  TextPos here() const {
    TextPos p = pos_;
    if (!at_end()) ++p.column;
    return p;
  }
  // Points at the offending byte, which is not read yet: {"a" 1} lacks its colon at column 6. The
  // eof errors use the last byte read instead, so [1 gives column 2.
  std::unexpected<AppError> syntax(std::string_view what) const { return fail(error_at(what, here())); }
  std::unexpected<AppError> eof(std::string_view what) const {
    return fail(error_at(fmt::format("EOF while parsing {}", what), pos_));
  }

  Status value(Node& out, int depth) {
    skip_ws();
    if (at_end()) return eof("a value");
    char c = peek();
    switch (c) {
      case '{':
        return object(out, depth + 1);
      case '[':
        return array(out, depth + 1);
      case '"': {
        out.kind = Node::Kind::String;
        auto s = string_token();
        if (!s) return fail(std::move(s).error());
        out.scalar = std::move(*s);
        out.end = pos_;
        return {};
      }
      case 't':
        return literal(out, "true", Node::Kind::Boolean, true);
      case 'f':
        return literal(out, "false", Node::Kind::Boolean, false);
      case 'n':
        return literal(out, "null", Node::Kind::Null, nullptr);
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return number(out);
        return syntax("expected value");
    }
  }

  Status literal(Node& out, std::string_view word, Node::Kind kind, nlohmann::json v) {
    // The word tru ends in the EOF error and trux fails at the x. What follows a complete word is
    // left to the caller, which refuses truex when it looks for a separator or the end.
    for (char w : word) {
      if (at_end()) return eof("a value");
      if (peek() != w) return syntax("expected ident");
      advance();
    }
    out.kind = kind;
    out.scalar = std::move(v);
    out.end = pos_;
    return {};
  }

  Status number(Node& out) {
    std::size_t start = i_;
    // Takes every byte that can occur in a number, in whatever order, and lets nlohmann::json
    // judge the token: 1-2 is collected whole and then refused.
    while (!at_end()) {
      char c = peek();
      if ((c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E')
        advance();
      else
        break;
    }
    std::string_view token = text_.substr(start, i_ - start);
    try {
      out.scalar = nlohmann::json::parse(token);
    } catch (const std::exception&) {
      return fail(error_at("invalid number", pos_));
    }
    if (!out.scalar.is_number()) return fail(error_at("invalid number", pos_));
    out.kind = Node::Kind::Number;
    out.end = pos_;
    return {};
  }

  // A string token from its opening quote; the decoded text.
  Result<std::string> string_token() {
    std::size_t start = i_;
    advance();  // the opening quote
    while (true) {
      if (at_end()) return eof("a string");
      char c = peek();
      // Without the cast, bytes from 0x80 up would be negative where char is signed, and UTF-8
      // text would be refused as control characters.
      if (static_cast<unsigned char>(c) < 0x20)
        return syntax("control character (\\u0000-\\u001F) found while parsing a string");
      advance();
      if (c == '"') break;
      // The byte after a backslash is skipped so that an escaped quote does not end the string.
      // Whether the escape is valid shows when the whole token is parsed below.
      if (c == '\\') {
        if (at_end()) return eof("a string");
        advance();
      }
    }
    try {
      return nlohmann::json::parse(text_.substr(start, i_ - start)).get<std::string>();
    } catch (const std::exception&) {
      return fail(error_at("invalid escape or unicode in string", pos_));
    }
  }

  Status object(Node& out, int depth) {
    if (depth > kMaxDepth) return syntax("recursion limit exceeded");
    out.kind = Node::Kind::Object;
    advance();  // '{'
    skip_ws();
    if (at_end()) return eof("an object");
    if (peek() == '}') {
      advance();
      out.end = pos_;
      return {};
    }
    while (true) {
      skip_ws();
      if (at_end()) return eof("an object");
      if (peek() != '"') return syntax("key must be a string");
      Member m;
      auto key = string_token();
      if (!key) return fail(std::move(key).error());
      m.key = std::move(*key);
      m.key_end = pos_;
      skip_ws();
      if (at_end()) return eof("an object");
      if (peek() != ':') return syntax("expected `:`");
      advance();
      if (auto ok = value(m.value, depth); !ok) return ok;
      out.members.push_back(std::move(m));
      skip_ws();
      if (at_end()) return eof("an object");
      // A comma demands another key, so {"a":1,} fails with the key error.
      if (peek() == ',') {
        advance();
        continue;
      }
      if (peek() == '}') {
        advance();
        out.end = pos_;
        return {};
      }
      return syntax("expected `,` or `}`");
    }
  }

  Status array(Node& out, int depth) {
    if (depth > kMaxDepth) return syntax("recursion limit exceeded");
    out.kind = Node::Kind::Array;
    advance();  // '['
    skip_ws();
    if (at_end()) return eof("a list");
    if (peek() == ']') {
      advance();
      out.end = pos_;
      return {};
    }
    while (true) {
      Node item;
      if (auto ok = value(item, depth); !ok) return ok;
      out.items.push_back(std::move(item));
      skip_ws();
      if (at_end()) return eof("a list");
      if (peek() == ',') {
        advance();
        continue;
      }
      if (peek() == ']') {
        advance();
        out.end = pos_;
        return {};
      }
      return syntax("expected `,` or `]`");
    }
  }

  std::string_view text_;
  std::size_t i_ = 0;
  TextPos pos_;
};

}  // namespace

Result<Node> parse_positioned(std::string_view text) { return Parser(text).document(); }

nlohmann::json to_json(const Node& node) {
  switch (node.kind) {
    case Node::Kind::Array: {
      nlohmann::json out = nlohmann::json::array();
      for (const auto& item : node.items) out.push_back(to_json(item));
      return out;
    }
    case Node::Kind::Object: {
      nlohmann::json out = nlohmann::json::object();
      // Assigning in document order lets the later of two equal keys win; emplace would keep the
      // first.
      for (const auto& m : node.members) out[m.key] = to_json(m.value);
      return out;
    }
    default:
      return node.scalar;
  }
}

std::string describe(const Node& node) {
  switch (node.kind) {
    case Node::Kind::Array:
      return "sequence";
    case Node::Kind::Object:
      return "map";
    default:
      return runtime::json::describe(node.scalar);
  }
}

AppError error_at(std::string_view message, TextPos pos) {
  return AppError::JsonError(fmt::format("{} at line {} column {}", message, pos.line, pos.column));
}

}  // namespace vantrel::jobs::detail
