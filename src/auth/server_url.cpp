#include "auth/server_url.hpp"

#include <cstdlib>

#include "utils/text_utils.hpp"

namespace vantrel::auth {

namespace {

std::optional<std::string> unicode_env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !utils::is_valid_utf8(v)) return std::nullopt;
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
