#pragma once
// Command-table rows of the browser sign-in, sign-out and token commands:
// start_auth0_login_flow, check_auth_status_and_exchange_token, logout_auth0,
// get_user_info_with_app_jwt, get_app_jwt, set_app_jwt, refresh_app_jwt_auth0 and
// bootstrap_local_test_auth_token.
//
// They use the registered AppState and TokenManager; the server-proxy client slot
// (api_clients::ServerProxyClientSlot) for the user information; an auth::Auth0Config when one
// is registered (else the built-in configuration); a platform::UrlOpener when one is registered
// (else xdg-open).

#include <vector>

#include "commands/command_rows.hpp"

namespace vantrel::commands {
std::vector<CommandRow> auth_command_rows();
}  // namespace vantrel::commands
