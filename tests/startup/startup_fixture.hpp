#pragma once
// The real start-up on the headless host: a temporary XDG data folder, two fake servers (the US
// and the EU regional server, each also answering region detection), an in-memory keychain, and
// the program's own logger writing to a file the test reads back.
//
// The job system and a few start-up globals exist once per process, so every test of this
// executable runs in a process of its own (ctest runs each test case separately).

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app_setup/startup.hpp"
#include "app_state/program_ending.hpp"
#include "fake_server.hpp"
#include "framework/builder.hpp"
#include "headless/headless_app.hpp"
#include "headless/process_guards.hpp"
#include "headless/scoped_env.hpp"
#include "platform/testing/memory_keychain.hpp"

namespace vantrel::startup_test {

using namespace std::chrono_literals;
using test_support::kHangGuard;
namespace fs = std::filesystem;

class StartupTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Before start: the database created as a first start would, then rows written into it.
  void seed_database(const std::vector<std::string>& statements);
  void seed_setting(const std::string& key, const std::string& value);

  // Assembles and starts the application; waits for the setup hook.
  void start(std::vector<framework::WindowSpec> windows = {});
  // Waits for a log line containing `text`.
  bool wait_for_log(const std::string& text, std::chrono::milliseconds timeout = kHangGuard) const;
  std::string log_text() const;
  std::size_t log_count(const std::string& text) const;
  // The lines appear in this order (other lines between them are fine); the first one missing is
  // reported.
  ::testing::AssertionResult log_in_order(const std::vector<std::string>& lines) const;

  // The URL of each of the five slots' clients (empty for an empty slot).
  std::vector<std::string> slot_urls();
  std::optional<std::string> stored_setting(const std::string& key);

  framework::AppHandle handle() const { return app_->handle(); }
  framework::headless::HeadlessBackend& backend() { return app_->backend(); }
  test_support::HeadlessApp& app() { return *app_; }

  fs::path root_;
  fs::path log_path_;
  int saved_stderr_ = -1;
  std::unique_ptr<fake_server::FakeServer> us_;
  std::unique_ptr<fake_server::FakeServer> eu_;
  std::shared_ptr<platform::testing::MemoryKeychain> keychain_ =
      std::make_shared<platform::testing::MemoryKeychain>();
  app_setup::StartupOptions options_;
  // Registered as the program's entry point registers it.
  std::shared_ptr<app_state::ProgramEnding> ending_ = std::make_shared<app_state::ProgramEnding>();
  std::vector<std::pair<std::string, std::string>> notifications_;
  std::shared_ptr<std::mutex> notifications_mutex_ = std::make_shared<std::mutex>();
  std::unique_ptr<test_support::HeadlessApp> app_;
  // The program's own periodic tasks last as long as its process; here they end with the test,
  // before the fake servers they call go (TearDown).
  vantrel::test_support::SchedulesStartedHere program_schedules_;
  // HOME, XDG_DATA_HOME, SPDLOG_LEVEL and SHELL of the test; restored in TearDown.
  std::vector<std::unique_ptr<vantrel::test_support::ScopedEnv>> environment_;
};

}  // namespace vantrel::startup_test
