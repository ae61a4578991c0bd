/*
 * Gives each start-up test a program of its own, cut off from the user's files and the real
 * servers. SetUp points the environment at a temporary directory, sends stderr to a log file
 * there, starts two fake servers and fills options_. A test then seeds the database and adjusts
 * options_ as needed before start() builds the headless app from them. The log helpers read that
 * file again on every call, so tests can follow the program by its messages. TearDown takes
 * everything apart, beginning with the app.
 */
#include "startup_fixture.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <SQLiteCpp/Database.h>

#include "api_clients/client_slots.hpp"
#include "auth/auth0_flow.hpp"
#include "db_utils/database_startup.hpp"
#include "region/region_settings.hpp"
#include "runtime/log.hpp"
#include "runtime/runtime.hpp"
#include "headless/executable_file.hpp"

namespace vantrel::startup_test {

void StartupTest::SetUp() {
  // mkdtemp replaces the X characters in place, so it needs the string's writable buffer, and
  // root_ can be taken from it only afterwards.
  std::string tmpl = (fs::temp_directory_path() / "vantrel-startup-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  root_ = tmpl;
  fs::create_directories(root_ / "home");
  fs::create_directories(root_ / "data");
  environment_.push_back(std::make_unique<vantrel::test_support::ScopedEnv>("HOME", (root_ / "home").string()));
  environment_.push_back(std::make_unique<vantrel::test_support::ScopedEnv>("XDG_DATA_HOME", (root_ / "data").string()));
  environment_.push_back(std::make_unique<vantrel::test_support::ScopedEnv>("SPDLOG_LEVEL", "info"));
  // A login shell that answers at once, so the terminal step stays quick.
  fs::path shell = root_ / "shell.sh";
  // Prints the PATH between two marker lines. Mode 0700 lets the script be run as a program.
  vantrel::test_support::write_executable(shell,
                                     "#!/bin/sh\nprintf '%s\\n' __VANTREL_PATH_BEGIN__ \"PATH=$PATH\" __VANTREL_PATH_END__\n", 0700);
  environment_.push_back(std::make_unique<vantrel::test_support::ScopedEnv>("SHELL", shell.string()));

  log_path_ = root_ / "program.log";
  // Text still buffered belongs to the test runner, so it is written out before descriptor 2
  // changes its target. The old target is kept in saved_stderr_ for TearDown.
  std::fflush(stderr);
  saved_stderr_ = ::dup(2);
  int fd = ::open(log_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  ::dup2(fd, 2);
  ::close(fd);
  // Must follow the SPDLOG_LEVEL entry above, since the level is read from the environment.
  log::init_from_env();

  // Two servers have two different base URLs, so a test can tell from a client's URL which region
  // it was given.
  us_ = std::make_unique<fake_server::FakeServer>();
  eu_ = std::make_unique<fake_server::FakeServer>();
  // The geolocation endpoint of the EU fake answers; the trace page has no route (404).
  auto region = std::make_shared<region::RegionSettings>();
  region->geo_url = eu_->base_url() + "/api/geo";
  region->trace_url = eu_->base_url() + "/cdn-cgi/trace";
  region->us_server_url = us_->base_url();
  region->eu_server_url = eu_->base_url();
  options_.region = region;
  // A copy of the built-in settings in which only the origin is changed, so sign-in requests go to
  // the fake.
  auto provider = std::make_shared<auth::Auth0Config>(auth::Auth0Config::built_in());
  provider->origin = eu_->base_url();
  options_.identity_provider = provider;
  options_.keychain = keychain_;
  auto sink = notifications_mutex_;
  // A plain pointer into the fixture: the callback must not run once the fixture is gone. TearDown
  // destroys the app first for this reason too.
  auto* list = &notifications_;
  options_.notify = [sink, list](const std::string& title, const std::string& body) {
    std::lock_guard lock(*sink);
    list->emplace_back(title, body);
  };
}

void StartupTest::TearDown() {
  // The app goes first, while its environment, directory and log are still in place, so messages
  // from its end still reach the log.
  app_.reset();
  program_schedules_.stop();
  std::fflush(stderr);
  if (saved_stderr_ >= 0) {
    ::dup2(saved_stderr_, 2);
    ::close(saved_stderr_);
  }
  // Runs after stderr is restored and before the directory with the log is deleted. It prints only
  // for a failed test.
  if (HasFailure()) std::printf("---- program log ----\n%s\n", log_text().c_str());
  // With an error code, a failed removal does not throw out of TearDown.
  std::error_code ec;
  fs::remove_all(root_, ec);
  environment_.clear();  // last first
  // Repeated now that the environment is restored, so the logger drops the level set for the test.
  log::init_from_env();
}

// Runs the program's own light database start first, so the tables exist before the statements do
// their work on a second connection. The location comes from the environment set in SetUp. A
// failed ASSERT leaves only this function, not the calling test, while a failing statement throws.
void StartupTest::seed_database(const std::vector<std::string>& statements) {
  db_utils::DatabaseStartOptions options;
  options.resources = db_utils::ResourceLocator::from_environment();
  auto services = runtime::block_on(db_utils::initialize_database_light(std::move(options)));
  ASSERT_TRUE(services) << services.error().display();
  SQLite::Database db(services->db_path.string(), SQLite::OPEN_READWRITE);
  db.setBusyTimeout(5000);  // the start-up's own pool may still be finishing its first writes
  for (const auto& sql : statements) db.exec(sql);
}

// Key and value are placed in the SQL as they are, so neither may contain a single quote. The time
// is stored as Unix seconds.
void StartupTest::seed_setting(const std::string& key, const std::string& value) {
  seed_database({"INSERT OR REPLACE INTO key_value_store(key, value, updated_at) VALUES ('" + key + "', '" +
                 value + "', strftime('%s','now'))"});
}

void StartupTest::start(std::vector<framework::WindowSpec> windows) {
  framework::Builder builder;
  app_setup::register_state_objects(builder, options_);
  // The fixture's own object is handed in, so a test can attach its callback to ending_ before the
  // program exists.
  builder.manage(ending_);
  ASSERT_TRUE(app_setup::install_start_hooks(builder));
  test_support::HeadlessOptions headless;
  headless.windows = std::move(windows);
  // The builder is moved into the app, so the state and hooks have to be registered before this
  // point.
  app_ = std::make_unique<test_support::HeadlessApp>(std::move(builder), std::move(headless));
}

std::string StartupTest::log_text() const {
  std::fflush(stderr);
  std::ifstream in(log_path_);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::size_t StartupTest::log_count(const std::string& text) const {
  std::string all = log_text();
  std::size_t n = 0;
  // Goes on after the end of each match, so overlapping matches are not counted: "aa" is found
  // twice in "aaaa". The text must not be empty, or the search would never advance.
  for (auto pos = all.find(text); pos != std::string::npos; pos = all.find(text, pos + text.size())) ++n;
  return n;
}

bool StartupTest::wait_for_log(const std::string& text, std::chrono::milliseconds timeout) const {
  return test_support::eventually([&] { return log_text().find(text) != std::string::npos; }, timeout);
}

::testing::AssertionResult StartupTest::log_in_order(const std::vector<std::string>& lines) const {
  // Works on one snapshot and does not wait, so the lines must already be written.
  std::string all = log_text();
  std::size_t pos = 0;
  for (const auto& line : lines) {
    auto found = all.find(line, pos);
    if (found == std::string::npos) {
      return ::testing::AssertionFailure() << "missing (or out of order): \"" << line << "\"";
    }
    // The next search starts behind this match. Other text may lie between two lines, and a line
    // listed twice must occur twice.
    pos = found + line.size();
  }
  return ::testing::AssertionSuccess();
}

// Returns five entries in a fixed order: proxy, billing, consent, API, transcription. An empty
// string keeps the place of a slot without a client, or one of another type, so positions never
// shift.
std::vector<std::string> StartupTest::slot_urls() {
  auto app = handle();
  std::vector<std::string> urls;
  auto proxy = runtime::block_on(app.try_state<api_clients::ServerProxyClientSlot>()->get());
  urls.push_back(proxy ? proxy->server_url() : "");
  auto billing = runtime::block_on(app.try_state<api_clients::BillingClientSlot>()->get());
  urls.push_back(billing ? billing->server_url() : "");
  auto consent = runtime::block_on(app.try_state<api_clients::ConsentClientSlot>()->get());
  urls.push_back(consent ? consent->server_url() : "");
  auto api = runtime::block_on(app.try_state<api_clients::ApiClientSlot>()->get());
  // Casting a null pointer gives null again, so an empty slot and a client of another type both
  // end as "".
  auto routed = std::dynamic_pointer_cast<api_clients::RoutedApiClient>(api);
  urls.push_back(routed ? routed->server_proxy_client()->server_url() : "");
  auto transcription = runtime::block_on(app.try_state<api_clients::TranscriptionClientSlot>()->get());
  auto as_proxy = std::dynamic_pointer_cast<api_clients::ServerProxyClient>(transcription);
  urls.push_back(as_proxy ? as_proxy->server_url() : "");
  return urls;
}

std::optional<std::string> StartupTest::stored_setting(const std::string& key) {
  auto found = app_->invoke("get_key_value_command", {{"key", key}});
  // A failed command and a missing value both give nullopt; the caller cannot tell them apart.
  if (!found.ok || found.value.is_null()) return std::nullopt;
  return found.value.get<std::string>();
}

}  // namespace vantrel::startup_test
