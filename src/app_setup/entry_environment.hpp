#pragma once
// The process environment before anything starts: the PATH of the user's login shell, the
// development .env file, and the development addresses of the server and the identity provider.
//
// The .env file and the addresses are read only in development builds (VANTREL_DEV_BUILD, a CMake
// option on for Debug builds): in a release build a .env file in any parent of the launch folder
// could otherwise choose the FFmpeg program and the server.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "error/app_error.hpp"
#include "runtime/task.hpp"

namespace vantrel::app_setup {

// Whether this build reads the .env file and the development addresses.
bool development_build() noexcept;

// ---- login shell PATH ----

struct LoginShellOptions {
  // The shell; empty: SHELL, else the user's shell from the password database, else /bin/sh.
  std::string shell;
  std::chrono::milliseconds bound{5000};
};

// The user's login shell as chosen above.
std::string login_shell_program();

// Runs the login shell interactively (standard input closed, DISABLE_AUTO_UPDATE=true, in the
// home folder), reads its PATH between two markers and returns it. A shell that does not answer
// within the bound is killed. Errors are texts for the log.
Result<std::string> read_login_shell_path(const LoginShellOptions& options = {});

runtime::Task<Result<std::string>> read_login_shell_path_async(LoginShellOptions options = {});

// The import, once per process: the first import reads the PATH and hands it to every child
// process from then on (runtime::set_child_search_path; the process's own environment is left
// as it is, since other threads read it); every later call returns that outcome without running
// the shell again.
//
// The entry point starts the shell first thing in main (begin_login_shell_path_import) and lets
// the start go on meanwhile; the critical phase's terminal step then takes the answer
// (import_login_shell_path_async, waiting at most for the shell's bound) and applies it. Without
// an early start both forms run the shell themselves. The blocking form must not run on a
// runtime thread.
void begin_login_shell_path_import(const LoginShellOptions& options = {});
Status import_login_shell_path(const LoginShellOptions& options = {});
runtime::Task<Status> import_login_shell_path_async(LoginShellOptions options = {});

// ---- .env ----
// Every change to the process environment (the .env file, GST_PLUGIN_PATH) happens in main
// before the first thread starts.

// Applies the variables of the first .env file found in `start` or its nearest parent that has
// one: a leading byte-order mark skipped, blank lines and # comments skipped, "KEY=VALUE" with an
// optional "export ", values optionally in single or double quotes; a variable already set keeps
// its value; the first malformed line ends the file. Returns the file read, or none.
std::optional<std::filesystem::path> load_dotenv(const std::filesystem::path& start);

// The development build's .env load from the working directory; a release build reads nothing.
std::optional<std::filesystem::path> load_environment_overrides();

// ---- development addresses ----

// VANTREL_DEV_SERVER_URL: the base URL that stands for both regional servers (and hosts the
// geolocation endpoint "/api/geo" and the trace page "/cdn-cgi/trace"); VANTREL_DEV_AUTH_ORIGIN:
// the identity provider's origin (default: the server URL). Read only by development builds.
struct DevelopmentAddresses {
  std::string server_url;
  std::string auth_origin;
};
std::optional<DevelopmentAddresses> development_addresses();

}  // namespace vantrel::app_setup
