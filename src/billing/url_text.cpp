/*
 * Builds the text of request addresses. Single values can be encoded strictly, ready-made query
 * pieces joined, and a whole address put into the form in which it is sent. The last of these
 * escapes far less than the first, because it must leave separators such as "&" and "=" working.
 */
#include "billing/url_text.hpp"

namespace vantrel::billing {

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

void append_escaped(std::string& out, unsigned char b) {
  out.push_back('%');
  // The high four bits give the first digit and the low four the second: byte 0xE9 becomes "%E9".
  out.push_back(kHex[b >> 4]);
  out.push_back(kHex[b & 15]);
}

bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// The WHATWG fragment set plus what the path and query sets add.
bool escape_in_path(unsigned char c) {
  return c <= 0x20 || c >= 0x7F || c == '"' || c == '<' || c == '>' || c == '`' || c == '{' || c == '}';
}
bool escape_in_query(unsigned char c) {
  return c <= 0x20 || c >= 0x7F || c == '"' || c == '<' || c == '>' || c == '\'';
}

}  // namespace

std::string percent_encode_component(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    // Where char is signed, bytes from 0x80 up would be negative and break the range tests and the
    // digit lookup.
    auto c = static_cast<unsigned char>(ch);
    if (is_unreserved(c))
      out.push_back(ch);
    else
      append_escaped(out, c);
  }
  return out;
}

std::string query_suffix(const std::vector<std::string>& pieces) {
  if (pieces.empty()) return {};
  std::string out = "?";
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i) out.push_back('&');
    out += pieces[i];
  }
  return out;
}

std::string serialize_request_url(std::string_view url) {
  std::string_view text = url;
  if (auto hash = text.find('#'); hash != std::string_view::npos) text = text.substr(0, hash);
  // The scheme and authority stay as they are.
  std::size_t start = 0;
  if (auto scheme = text.find("://"); scheme != std::string_view::npos) {
    // The search starts after "://", so those slashes are not taken for the path. An address
    // without a scheme is scanned from its first byte as a path.
    start = text.find_first_of("/?", scheme + 3);
    if (start == std::string_view::npos) return std::string(text);
  }
  std::string out(text.substr(0, start));
  bool in_query = false;
  for (std::size_t i = start; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    // Only the first "?" switches to the query rules; later ones are copied as ordinary bytes.
    if (!in_query && c == '?') {
      in_query = true;
      out.push_back('?');
      continue;
    }
    if (in_query ? escape_in_query(c) : escape_in_path(c))
      append_escaped(out, c);
    else
      out.push_back(text[i]);
  }
  return out;
}

}  // namespace vantrel::billing
