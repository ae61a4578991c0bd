/*
 * Settles the server base URL by trying the selection read through `state.get`, then two
 * environment variables, then the built-in constant. Text from either outside source goes through
 * `accepted_server_url`, so the result is a checked address, the constant or an empty text.
 */
#include "auth/server_url.hpp"

#include <cstdlib>

#include "api_clients/http_client.hpp"
#include "runtime/log.hpp"
#include "utils/text_utils.hpp"

namespace vantrel::auth {

namespace {

std::optional<std::string> unicode_env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !utils::is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

const log::Logger* logger() { return log::get("app::auth::server_url"); }

}  // namespace

std::string accepted_server_url(std::string url, std::string_view source) {
  if (url.empty()) return url;
  auto ok = api_clients::check_server_address(url);
  if (ok) return url;
  logger()->warn("Server URL from {} refused ({}); using the built-in server {}", source, ok.error(),
                 kDefaultServerUrl);
  return std::string(kDefaultServerUrl);
}

std::string environment_server_url() {
  if (auto v = unicode_env("VANTREL_SERVER_URL")) return accepted_server_url(std::move(*v), "VANTREL_SERVER_URL");
  if (auto s = unicode_env("SERVER_API_URL")) return accepted_server_url(std::move(*s), "SERVER_API_URL");
  return std::string(kDefaultServerUrl);
}

std::string resolve_server_url(const ServerUrlAccess& state) {
  if (state.get) {
    // A refused selection stays the user's: the built-in server stands in for it without
    // replacing it.
    if (auto selected = state.get()) return accepted_server_url(std::move(*selected), "the selected server");
  }
  std::string chosen = environment_server_url();
  // Stores whatever was settled on, even the built-in server or an empty text. Once `get` returns
  // it, later calls stop at the branch above and no longer read the environment.
  if (state.set) state.set(chosen);
  return chosen;
}

}  // namespace vantrel::auth
