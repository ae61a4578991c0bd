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

// Every server address the program takes (stored, from the environment) passes the rule of
// server addresses (api_clients::check_server_address): https, or plain http to a host that
// libcurl reads as this machine, written plainly; no query or fragment. A refused address gives the built-in server
// instead, with one warning naming where the address came from (`source`). An empty text is no
// address and is returned as it is.
std::string accepted_server_url(std::string url, std::string_view source);

// VANTREL_SERVER_URL, then SERVER_API_URL (each skipped when unset or not UTF-8; a set but empty
// value is taken), then the built-in server; a refused value gives the built-in server.
std::string environment_server_url();

// The selected server URL when there is one, returned as stored and never written back; a
// refused one (see accepted_server_url) is kept as it is and the built-in server is returned in
// its place, with one warning. Otherwise environment_server_url(), which is stored as the
// selected URL.
std::string resolve_server_url(const ServerUrlAccess& state);

}  // namespace vantrel::auth
