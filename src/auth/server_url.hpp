#pragma once
// The server base URL of the sign-in, token, refinement and video-analysis commands.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#ifndef VANTREL_DEFAULT_SERVER_URL
// The built-in EU server, the last fallback; a build-time setting.
#define VANTREL_DEFAULT_SERVER_URL "https://eu.api.vantrel.app"
#endif

namespace vantrel::auth {

inline constexpr std::string_view kDefaultServerUrl = VANTREL_DEFAULT_SERVER_URL;

// Reads and replaces the selected server URL of the application state.
struct ServerUrlAccess {
  std::function<std::optional<std::string>()> get;
  std::function<void(std::string)> set;
};

// The selected server URL when there is one (returned as stored); otherwise VANTREL_SERVER_URL,
// then SERVER_API_URL (each skipped when unset or not UTF-8; a set but empty value is taken), then
// the built-in server. A value chosen from the fallbacks is stored as the selected URL.
std::string resolve_server_url(const ServerUrlAccess& state);

}  // namespace vantrel::auth
