#pragma once
// The selected server: read back, chosen by the user, and the pieces start-up's automatic choice
// shares with the command.
//
// The choice lives twice, under the settings key "selected_server_url" and in AppState. A
// selection writes the key first and AppState second, so that a failed write leaves both on the
// old server, and then has the shell re-create the server clients through the registered
// ServerChangeHook. Every selection runs under one lock (ServerSelectionLock, shared with
// start-up's choice), so overlapping selections end with the key, AppState and the clients on
// the same URL.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "error/app_error.hpp"
#include "framework/app_handle.hpp"
#include "region/region_settings.hpp"
#include "runtime/sync.hpp"
#include "runtime/task.hpp"

namespace vantrel::app_state {
class AppState;
}

namespace vantrel::region {

inline constexpr const char* kSelectedServerUrlKey = "selected_server_url";

// Re-creates the server clients for a newly selected server URL. The shell registers one with
// `app.manage(std::make_shared<ServerChangeHook>(...))`; without one a selection only stores
// the URL (and writes a debug line).
struct ServerChangeHook {
  std::function<runtime::Task<void>(framework::AppHandle app, std::string url)> reinitialize_api_clients;
};

// The one lock of server selections.
class ServerSelectionLock {
 public:
  runtime::AsyncMutex& mutex() noexcept { return mutex_; }

 private:
  runtime::AsyncMutex mutex_;
};

// The application's ServerSelectionLock, registered on first use: every caller (the command,
// start-up) gets the same object. Null only for an empty handle.
std::shared_ptr<ServerSelectionLock> server_selection_lock(const framework::AppHandle& app);

// A server URL a selection accepts: https with a host, or plain http to a loopback host
// (localhost, 127.0.0.0/8, ::1) as libcurl reads it, written plainly
// (api_clients::is_loopback_url); never a query or a fragment. ValidationError "Invalid server
// URL: ..." otherwise, naming the URL as written. The URL is not changed (no trimming).
Status validate_server_url(std::string_view url);

// The server start-up picks for a detected region: the US server for "us", the EU server for
// anything else (a failed detection included).
std::string server_url_for_region(std::string_view region, const RegionSettings& settings = {});

// The steps of a selection, for a caller that already holds the selection lock and has
// validated the URL: writes the key when the settings repository is registered (a failure is
// returned at once; AppState and the clients stay as they were), sets AppState, then awaits the
// ServerChangeHook.
runtime::Task<Status> apply_server_selection(framework::AppHandle app, std::shared_ptr<app_state::AppState> state,
                                             std::string url);

// The user's selection: validates the URL, then applies it under the selection lock.
runtime::Task<Status> select_server_url(framework::AppHandle app, std::shared_ptr<app_state::AppState> state,
                                        std::string url);

// The stored key when the settings repository is registered (null without a row; its read error
// otherwise), the URL of AppState only without a repository.
runtime::Task<Result<std::optional<std::string>>> get_selected_server_url(framework::AppHandle app,
                                                                          std::shared_ptr<app_state::AppState> state);

}  // namespace vantrel::region
