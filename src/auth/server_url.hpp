#pragma once
// The server base URL of the sign-in, token, refinement and video-analysis commands.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "vantrel/build_config.hpp"

namespace vantrel::auth {

// The built-in EU server of the build's configuration, the last fallback.
inline constexpr std::string_view kDefaultServerUrl = build_config::kBuiltinServerUrl;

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
