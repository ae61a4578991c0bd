#pragma once
// The application's start-up and shutdown, phase by phase:
//
//   entry_environment.cpp  the login shell's PATH, the development .env file and addresses
//   assembly.cpp           the state objects, the hooks and the command table on the builder
//   setup_hook.cpp         setup_app: globals; run_start_phase: critical phase, start
//                          preferences; finish_start_phase: a failure shown;
//                          run_after_start_phase: dictation, tray, tasks
//   critical_phase.cpp     run_critical_initialization (the page's calls wait for it)
//   background_phase.cpp   run_background_initialization: deferred part, token stage, server choice
//   client_renewal.cpp     the five client slots and their renewal
//   shutdown.cpp           window close requests and the bounded shutdown
//
// What the program takes from its surroundings (keychain, addresses, notifications) comes in
// StartupOptions, so tests run the real phases against fakes.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "error/app_error.hpp"
#include "framework/app_handle.hpp"
#include "framework/builder.hpp"
#include "runtime/task.hpp"

namespace vantrel::platform {
class Keychain;
class Clipboard;
}
namespace vantrel::region {
struct RegionSettings;
}
namespace vantrel::auth {
struct Auth0Config;
}

namespace vantrel::app_state {
class Auth0StateStore;
}

namespace vantrel::app_setup {

struct StartupOptions {
  // The keychain of the sign-in token; null: the system keychain (Secret Service).
  std::shared_ptr<platform::Keychain> keychain;
  // Addresses of region detection and of the two regional servers; registered when set (the
  // commands and the start-up's server choice then use them instead of the built-in ones).
  std::shared_ptr<const region::RegionSettings> region;
  // The identity provider; registered when set.
  std::shared_ptr<const auth::Auth0Config> identity_provider;
  // Shows a desktop notification (title, body); empty: none is shown.
  std::function<void(const std::string& title, const std::string& body)> notify;
  // The desktop clipboard that dictation copies and pastes through; empty: the platform's default
  // (none on Linux without the desktop host, so the clipboard and paste commands say so).
  std::function<std::shared_ptr<platform::Clipboard>(const framework::AppHandle&)> clipboard;
  // The identifier logged by the setup hook ("App identifier: {}").
  std::string app_identifier = "com.vantrel";
  // The longest the close-time clean-up may take before the program exits anyway.
  std::chrono::milliseconds shutdown_bound{5000};
  // Shows an error that ends the start (title, message) and returns once the user has read it;
  // empty: none is shown (the message still reaches the log and standard error).
  std::function<void(const std::string& title, const std::string& message)> show_error;
};

// The database could not be opened at start (a damaged file without a usable backup, say): the
// file and what the user is told. Registered in the state store by the critical phase; the setup
// hook shows it through StartupOptions::show_error.
struct DatabaseFailure {
  std::filesystem::path file;
  std::string title;
  std::string message;
};
// The text for the file and the error: the path, the error, that the file was kept and what to do.
DatabaseFailure database_failure(const std::filesystem::path& file, const AppError& error);

// The options the running application was assembled with (registered in the state store).
struct StartupEnvironment {
  StartupOptions options;
};

// ---- assembly (assembly.cpp) ----

// Registers the nine state objects in their order (AppState, TokenManager, the configuration
// cache, SessionCache and the five empty client slots), then the options' addresses, the
// selection lock and the server-change hook.
void register_state_objects(framework::Builder& builder, const StartupOptions& options);
// Sets the setup hook (setup_app) and the start task (run_start_phase, finish_start_phase,
// run_after_start_phase), adds
// the window-event hook (handle_window_event) and installs the command table, in this order.
Status install_start_hooks(framework::Builder& builder);

// ---- setup hook (setup_hook.cpp) ----

// The start and close flags, read once from app_settings by run_start_phase.
struct BackgroundPrefs {
  bool background_run_enabled = false;
  bool minimize_to_tray_on_close = false;
  bool launch_minimized = false;
  bool show_notifications = false;
  friend bool operator==(const BackgroundPrefs&, const BackgroundPrefs&) = default;
};

// The start (framework/builder.hpp): setup_app on the event loop; then run_start_phase on the
// runtime, while the loop serves the windows and holds the pages' calls: the critical phase (a
// failure ends the start with "CRITICAL: Critical initialization failed: {}"), the start
// preferences into BG_PREFS (the main window hidden for a minimised start), the clipboard and
// dictation's activity listener registered, the termination signals watched; then
// finish_start_phase on the loop with that outcome: a database that could not be opened is shown
// to the user. The pages' calls run from then on; behind them run_after_start_phase on the
// runtime: the tray (its icon and menu are built on the loop) and the three start-up tasks
// spawned, dictation's preparation a few seconds later, past the main window's first screen; a tray that cannot be made is reported (logged) after the tasks are
// spawned, and the program goes on without it.
Status setup_app(const framework::AppHandle& app);
runtime::Task<Status> run_start_phase(framework::AppHandle app);
Status finish_start_phase(const framework::AppHandle& app, Status start);
runtime::Task<Status> run_after_start_phase(framework::AppHandle app);
// Each flag is true only for a row holding exactly "true"; read errors give false.
runtime::Task<BackgroundPrefs> read_background_prefs(framework::AppHandle app);
// BG_PREFS: none until run_start_phase has read the preferences.
std::optional<BackgroundPrefs> background_prefs();
// GLOBAL_APP_HANDLE: the handle setup_app stored (an empty handle before).
framework::AppHandle global_app_handle();
// One pass of the sign-in attempt clean-up: removes attempts 600 s old or older at `now`.
std::size_t cleanup_auth_attempts_once(app_state::Auth0StateStore& store, std::chrono::system_clock::time_point now);
// The clean-up loop: a pass at once, then every 300 s, for the life of the process.
runtime::Task<void> cleanup_auth_attempts_loop(std::shared_ptr<app_state::Auth0StateStore> store);
// A second launch: shows (a hidden window first) and focuses the main window.
void handle_second_instance(const framework::AppHandle& app, std::vector<std::string> args, std::string cwd);
// The native shortcut registration at start; the shortcut feature fills it in.
runtime::Task<void> bootstrap_native_shortcuts(framework::AppHandle app);

// ---- critical phase (critical_phase.cpp) ----

runtime::Task<Status> run_critical_initialization(framework::AppHandle app);
// The steps the background phase repeats as guards.
void wire_core_repositories(const framework::AppHandle& app);
// Registers a new FileLockManager and stores it in FILE_LOCK_MANAGER.
void initialize_file_lock_manager(const framework::AppHandle& app);

// ---- background phase (background_phase.cpp) ----

runtime::Task<void> run_background_initialization(framework::AppHandle app);
runtime::Task<Status> run_deferred_initialization(framework::AppHandle app);
// Builds the system prompt cache (its requests go through the current ServerProxyClient slot
// at each fetch) and registers it; fails with the slot's error while the slot is empty.
runtime::Task<Status> initialize_system_prompts(framework::AppHandle app);
runtime::Task<Status> initialize_backup_service(framework::AppHandle app);
// Stage 2: loads the stored token and starts the configuration cache's two periodic tasks.
runtime::Task<void> initialize_token_manager(framework::AppHandle app);
// Stage 3: the stored server, or one chosen by region and stored, then the renewal.
runtime::Task<void> choose_server_at_startup(framework::AppHandle app);

// ---- client renewal (client_renewal.cpp) ----

// Takes the server selection lock and renews the five client slots for the URL.
runtime::Task<Status> reinitialize_api_clients(framework::AppHandle app, std::string url);
// The same for a caller that already holds the server selection lock.
runtime::Task<Status> reinitialize_api_clients_locked(framework::AppHandle app, std::string url);
// How many renewals have completed in this process.
std::size_t completed_renewals();

// ---- close and shutdown (shutdown.cpp) ----

void handle_window_event(const framework::AppHandle& app, const std::shared_ptr<framework::Window>& window,
                         framework::WindowEvent& event);
// Tells the registered ProgramEnding, flushes the session cache and ends the terminal sessions
// (at most the bound), kills the registered children and exits with 0.
runtime::Task<void> graceful_shutdown(framework::AppHandle app);
// The last window's route to the end: the "app-will-close" event, then graceful_shutdown (at
// most the bound) and exit code 0. Only the first call does anything.
void request_shutdown(const framework::AppHandle& app);

// SIGTERM, SIGINT and SIGHUP take request_shutdown's route. install_termination_signals sets
// the handlers (the entry point calls it before any thread starts; later calls do nothing);
// watch_termination_signals, called by the setup hook, starts acting on them. A signal before
// the watch ends the process as without a handler.
void install_termination_signals();
void watch_termination_signals(const framework::AppHandle& app);

}  // namespace vantrel::app_setup
