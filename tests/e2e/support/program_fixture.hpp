#pragma once
// The real program driven from outside. Each test gets a fresh home (HOME and the XDG folders in
// a temporary folder), the fake server program on a free loopback port standing in for the
// maker's server and the identity provider, and no stored token in the session's keychain.
// launch() starts the program in automation mode with the development addresses pointing at the
// fake, attaches WebKitWebDriver to it and opens the page with its automation bridge; invoke()
// then calls a command as the page does. A later launch() in the same test starts the program
// again on the same data folder. Web addresses the program opens reach a recorder, never a
// browser (opened_urls()). Every wait is bounded and everything started is ended in
// TearDown, whatever the test did.
//
// The runner (see CMakeLists.txt) provides the display (Xvfb), the session bus and an unlocked
// gnome-keyring.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "process/child_process.hpp"
#include "webdriver.hpp"

namespace vantrel::e2e {

using namespace std::chrono_literals;

// What a command invoked through the automation bridge answered.
struct BridgeReply {
  bool ok = false;
  Json value;  // the result, or the page's description of the error

  std::string describe() const { return (ok ? "ok: " : "error: ") + value.dump(); }
};

struct LaunchOptions {
  // Start the development stand-in of a recording child; its pid is written to
  // recording_child_pid_file().
  bool recording_child = false;
  // Attach WebKitWebDriver and open the bridge page (off: the program alone).
  bool drive = true;
  // More variables of the program's environment.
  std::vector<std::pair<std::string, std::string>> env;
};

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Use as ASSERT_NO_FATAL_FAILURE(launch()).
  void launch(LaunchOptions options = {});
  // Ends a running program the way a user cannot (session closed, SIGTERM to its group).
  void stop_program();

  // Invokes a command through the page's automation bridge ("__VT_E2E_INVOKE__").
  Outcome<BridgeReply> invoke(const std::string& command, const Json& args = nullptr,
                              std::chrono::milliseconds timeout = kHangGuard);
  // Invokes the command until it answers `expected` or the time is up; returns the last answer.
  Outcome<BridgeReply> invoke_until(const std::string& command, const Json& args, const Json& expected,
                                    std::chrono::milliseconds timeout = kHangGuard);

  // Saves a PNG of the page in the test output folder; returns its path.
  Outcome<std::filesystem::path> save_screenshot(const std::string& name);

  // The pid the stand-in recording child reported, waiting for it.
  std::optional<pid_t> recording_child_pid(std::chrono::milliseconds timeout = kHangGuard);

  // The web addresses the program handed to the desktop's opener (a recorder stands in for the
  // browser), in order.
  std::vector<std::string> opened_urls() const;
  bool wait_for_opened_url(const std::string& url, std::chrono::milliseconds timeout = kHangGuard) const;

  // The lines of the running (or last) program's log at error or critical level.
  std::vector<std::string> error_lines() const;

  // The last lines of the logs of everything started, for failure messages.
  std::string logs() const;

  std::unique_ptr<test_support::TempFolder> temp;
  std::filesystem::path home;       // HOME
  std::filesystem::path data_home;  // XDG_DATA_HOME
  std::string fake_url;             // the fake server's base URL, "http://127.0.0.1:{port}"
  test_support::ChildProcess fake;
  test_support::ChildProcess program;
  test_support::ChildProcess driver;
  std::optional<WebDriverSession> session;
  int launches = 0;

 private:
  void start_fake_server();
  void start_program(const LaunchOptions& options, int inspector_port);
  void attach_driver(int inspector_port);
  void open_bridge_page();
  std::filesystem::path recording_child_pid_file() const { return temp->path() / "recording-child.pid"; }
  std::filesystem::path opened_urls_file() const { return temp->path() / "opened-urls.txt"; }
};

}  // namespace vantrel::e2e
