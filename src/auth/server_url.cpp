#include "auth/server_url.hpp"

#include <cstdlib>

namespace vantrel::auth {

namespace {

bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    std::size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    if (len == 0 || s.size() - i < len) return false;
    std::uint32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (std::size_t k = 1; k < len; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

std::optional<std::string> unicode_env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

}  // namespace

std::string resolve_server_url(const ServerUrlAccess& state) {
  if (state.get) {
    if (auto selected = state.get()) return *selected;
  }
  std::string chosen;
  if (auto v = unicode_env("VANTREL_SERVER_URL"))
    chosen = std::move(*v);
  else if (auto s = unicode_env("SERVER_API_URL"))
    chosen = std::move(*s);
  else
    chosen = std::string(kDefaultServerUrl);
  if (state.set) state.set(chosen);
  return chosen;
}

}  // namespace vantrel::auth
