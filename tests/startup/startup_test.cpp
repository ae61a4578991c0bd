// The real start-up against the fake servers: the log of the phases, the database, the server
// choice, the client slots and the renewals under the one selection lock.

#include <cstdio>
#include <ctime>
#include <mutex>
#include <optional>
#include <thread>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "ai_config/system_prompt_cache.hpp"
#include "api_clients/billing_client.hpp"
#include "api_clients/client_slots.hpp"
#include "app_state/app_state.hpp"
#include "db_utils/settings_repository.hpp"
#include "error/serializable_error.hpp"
#include "framework/headless/headless_backend.hpp"
#include "headless/own_connection.hpp"
#include "services/backup_service.hpp"
#include "runtime/runtime.hpp"
#include "startup_fixture.hpp"

namespace vantrel::startup_test {
namespace {

using fake_server::Reply;

// The background phase logs this after the server is chosen and the clients are renewed, so a test
// waits for it before it reads the stored server or the slots.
constexpr const char* kDone = "Background initialization completed";
constexpr const char* kConfigPath = "/api/config/desktop-runtime-config";

// The time of the first log line containing `text`, in seconds since the epoch; negative when
// there is none. Lines begin with "YYYY-MM-DDTHH:MM:SS.ffffffZ".
double log_time(const std::string& log, const std::string& text) {
  // The match may sit anywhere in a line, so the search goes back to the newline before it to find
  // where the timestamp begins. With no newline before it, the match is in the first line and the
  // start is 0.
  auto at = log.find(text);
  if (at == std::string::npos) return -1;
  auto line = log.rfind('\n', at);
  line = line == std::string::npos ? 0 : line + 1;
  std::tm tm{};
  double seconds = 0;
  // The seconds are read as a double to keep the microseconds: "12:00:01.250000Z" gives 1.25.
  // Fewer than six converted fields means the line does not begin with a timestamp, and the result
  // is the same -1 as for a missing text.
  if (std::sscanf(log.c_str() + line, "%d-%d-%dT%d:%d:%lfZ", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                  &tm.tm_min, &seconds) != 6)
    return -1;
  // std::tm counts years from 1900 and months from 0, so 2026-01 has to become 126 and 0.
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  // tm_sec stayed 0 in the zeroed struct, so the seconds are added once, with their fraction.
  // timegm reads the fields as UTC, which is what the trailing Z says; mktime would shift them by
  // the local zone.
  return static_cast<double>(::timegm(&tm)) + seconds;
}

// Both parameters are taken by value because the task is spawned and can run after the loop round
// that made the strings has ended. The result is dropped: the caller judges the renewals by the
// counter and by the slots.
runtime::Task<void> renew(framework::AppHandle app, std::string url) {
  auto r = app_setup::reinitialize_api_clients(std::move(app), std::move(url));
  (void)co_await std::move(r);
}

TEST_F(StartupTest, FreshDataFolderLogsThePhasesCreatesTheDatabaseAndFillsTheSlots) {
  start();
  ASSERT_TRUE(app().ready());
  ASSERT_TRUE(wait_for_log(kDone));
  // Other lines may stand between these, so the list fixes the order and not the full log. The
  // server URL is put together at run time because it comes from the fake server.
  EXPECT_TRUE(log_in_order({
      "app::auth::token_manager: TokenManager initialized",
      "app::app_setup: Starting Vantrel Desktop application",
      "app::app_setup: App identifier: com.vantrel",
      "app::app_setup: Using OS keyring for secure credential storage.",
      "app::app_setup: Starting critical initialization phase...",
      "app::app_setup: Database light initialization completed",
      "app::app_setup: Running version-based migrations...",
      "app::app_setup: Migrations completed in critical phase",
      "app::app_setup: Job system light initialization completed",
      "app::app_setup: Core repositories wired successfully",
      "app::app_setup: SessionCache initialized and flush loop started",
      "app::app_setup::services: HistoryStateSequencer initialized",
      "app::app_setup: HistoryStateSequencer initialized",
      "app::app_setup::file_management: File lock manager initialized and registered in app state",
      "app::app_setup: File lock manager initialized (critical phase)",
      "app::app_setup: Job system started (critical phase)",
      "app::app_setup::services: Initializing terminal manager...",
      "app::app_setup::services: Applying PATH environment fix for macOS/Linux",
      "app::app_setup::services: PATH environment fixed successfully",
      "app::app_setup::services: Terminal manager initialized successfully",
      "app::app_setup: Terminal manager initialized successfully (critical phase)",
      "app::app_setup: Critical initialization phase completed successfully",
      "app::app_setup: Starting background initialization phase...",
      "app::app_setup: Deferred initialization started",
      "app::app_setup: System prompts wait for the API clients, set up once the server is chosen",
      "app::app_setup: File lock manager skipped (already initialized)",
      "app::app_setup: Configuration sync not started: the API clients are set up once the server is chosen",
      "app::app_setup: Scheduling backup service initialization with delay...",
      "app::app_setup: Deferred initialization completed successfully",
      "app::app_setup::services: TokenManager instance retrieved from app state.",
      "app::app_setup::services: TokenManager initialized successfully, but no persisted token found",
      "app::app_setup::services: TokenManager and cache services initialized",
      "app::app_setup: No selected server URL found; auto-selecting region=eu url=" + eu_->base_url(),
      "app::app_setup::services: Reinitializing API clients with server URL: " + eu_->base_url(),
      "app::app_setup::services: ServerProxyClient initialized with server URL and client binding",
      "app::app_setup::services: BillingClient initialized",
      "app::app_setup::services: ConsentClient initialized",
      "app::app_setup::services: ServerProxyClient available in app state for BackgroundJobRepository to use",
      "app::app_setup::services: API clients reinitialized and registered in app state.",
      "app::app_setup::services: System prompts cache service initialized after API client reinit",
      kDone,
  }));
  // The database exists, carries the schema and the version, and holds the detected server.
  EXPECT_TRUE(fs::exists(root_ / "data" / "com.vantrel" / "appdata.db"));
  // The version is written out as a literal, so this line has to follow the version that the start
  // stores.
  EXPECT_EQ(stored_setting("app_version"), "1.2.15");
  EXPECT_EQ(stored_setting("selected_server_url"), eu_->base_url());
  // Asks through the command as the page would, so the stored value, the answer to the page and
  // the slots are compared with the same URL.
  auto selected = app().invoke("get_selected_server_url_command");
  EXPECT_EQ(selected.value, eu_->base_url()) << selected.text;
  for (const auto& url : slot_urls()) EXPECT_EQ(url, eu_->base_url());
  // The five direct registrations, and the billing client the billing commands take.
  auto h = handle();
  EXPECT_TRUE(h.try_state<api_clients::ApiClient>());
  EXPECT_TRUE(h.try_state<api_clients::TranscriptionClient>());
  EXPECT_TRUE(h.try_state<api_clients::ServerProxyClient>());
  // ASSERT and not EXPECT, because the next line dereferences the client and a missing
  // registration would crash the test.
  ASSERT_TRUE(h.try_state<api_clients::BillingClient>());
  EXPECT_EQ(h.try_state<api_clients::BillingClient>()->server_url(), eu_->base_url());
  EXPECT_TRUE(h.try_state<api_clients::ConsentClient>());
  EXPECT_TRUE(h.try_state<ai_config::SystemPromptCacheService>());
  // Exactly one request: the region was detected once, and the later steps used the stored result.
  EXPECT_EQ(eu_->request_count("/api/geo"), 1u);
  // The one configuration fetch right after the first renewal: without a stored token it fails
  // before any request, and says so.
  ASSERT_TRUE(wait_for_log("Runtime AI configuration fetch after API client initialization failed (non-critical): "
                           "Authentication error: Authentication token not found"));
  EXPECT_EQ(eu_->request_count(kConfigPath), 0u);
  EXPECT_EQ(us_->request_count(kConfigPath), 0u);
  EXPECT_EQ(log_count("Runtime AI configuration loaded after API client initialization"), 0u);
  // The server is chosen by the start itself: nothing asks the user to choose one.
  EXPECT_EQ(log_count("Please select a server region"), 0u);
}

// With a stored token the fetch after the first renewal reaches the chosen server: its complete
// configuration is loaded; a refusal is logged with the server's error and the start goes on.
TEST_F(StartupTest, TheConfigurationFetchAfterTheFirstRenewalLoadsWhatTheServerAnswers) {
  // The token has to be in the keychain before start(), because the background phase looks for it
  // there. It is made with a time one hour ahead, so it does not run out during the test.
  keychain_->put("vantrel", "default", fake_server::make_jwt(fake_server::unix_now() + 3600));
  start();
  ASSERT_TRUE(wait_for_log(kDone));
  // The fetch gets a wait of its own, since kDone says nothing about whether the fetch has already
  // ended.
  ASSERT_TRUE(wait_for_log("Runtime AI configuration loaded after API client initialization"));
  // With no special reply set, detection leads to the EU server, so the one request is expected
  // there and none at the US server.
  EXPECT_EQ(eu_->request_count(kConfigPath), 1u);
  EXPECT_EQ(us_->request_count(kConfigPath), 0u);
  EXPECT_EQ(log_count("Runtime AI configuration fetch after API client initialization failed"), 0u);
  EXPECT_EQ(log_count("Please select a server region"), 0u);
  // Goes further than the log line: a command has to give back a model from the configuration,
  // which shows that the loaded values can be used.
  auto fetched = app().invoke("get_default_task_configurations");
  ASSERT_TRUE(fetched.ok) << fetched.text;
  EXPECT_EQ(fetched.value["voice_transcription"]["model"], "openai/gpt-4o-transcribe") << fetched.text;
}

TEST_F(StartupTest, AConfigurationFetchTheServerRefusesIsLoggedAndTheStartGoesOn) {
  keychain_->put("vantrel", "default", fake_server::make_jwt(fake_server::unix_now() + 3600));
  // Set before start(), so that the first fetch already meets the refusal.
  eu_->set_fixed("GET", kConfigPath, Reply::json(503, R"({"error":"maintenance"})"));
  start();
  ASSERT_TRUE(wait_for_log(kDone));
  ASSERT_TRUE(wait_for_log("Runtime AI configuration fetch after API client initialization failed (non-critical): "));
  // At least one and not exactly one, so the test does not depend on whether a 503 is tried again.
  EXPECT_GE(eu_->request_count(kConfigPath), 1u);
  // The failure line looks the same when no token is stored. Zero hits for the token error show
  // that this failure came from the server's answer.
  EXPECT_EQ(log_count("Authentication token not found"), 0u);
  EXPECT_EQ(log_count("Runtime AI configuration loaded after API client initialization"), 0u);
  // The refused fetch must not undo the server choice or leave a slot empty.
  EXPECT_EQ(stored_setting("selected_server_url"), eu_->base_url());
  for (const auto& url : slot_urls()) EXPECT_EQ(url, eu_->base_url());
}

TEST_F(StartupTest, ANorthAmericanCountryChoosesTheUsServer) {
  // The country travels in the header and the body stays an empty object. The EU server is the one
  // asked for the region, even when the answer leads to the US server.
  eu_->set_fixed("GET", "/api/geo", Reply::json(200, "{}").with_header("X-User-Country", "US"));
  start();
  ASSERT_TRUE(wait_for_log(kDone));
  EXPECT_TRUE(log_in_order({"auto-selecting region=us url=" + us_->base_url()}));
  EXPECT_EQ(stored_setting("selected_server_url"), us_->base_url());
  for (const auto& url : slot_urls()) EXPECT_EQ(url, us_->base_url());
}

TEST_F(StartupTest, AFailedDetectionStoresTheEuServer) {
  // Both ways of detection have to fail here. The second reply names the US but is cut off early,
  // so a reader that accepted the broken reply would choose the US server and fail the checks
  // below.
  eu_->set_fixed("GET", "/api/geo", Reply::json(500, "{}"));
  eu_->set_fixed("GET", "/cdn-cgi/trace", Reply::text(200, "loc=US\n").closing_after(2));
  start();
  ASSERT_TRUE(wait_for_log(kDone));
  EXPECT_TRUE(log_in_order({"auto-selecting region=eu url=" + eu_->base_url()}));
  EXPECT_EQ(stored_setting("selected_server_url"), eu_->base_url());
  for (const auto& url : slot_urls()) EXPECT_EQ(url, eu_->base_url());
}

TEST_F(StartupTest, AStoredServerIsUsedUnchangedWithoutDetection) {
  // The stored server is the US one because detection with the default replies would choose the EU
  // one. If the start ignored the stored value, the URLs below would differ.
  seed_setting("selected_server_url", us_->base_url());
  start();
  ASSERT_TRUE(wait_for_log(kDone));
  EXPECT_TRUE(log_in_order({"app::app_setup: Found selected server URL: " + us_->base_url() +
                            ", setting in AppState and reinitializing API clients"}));
  // Both detection paths are counted on the EU server, where the other tests see the detection
  // requests arrive.
  EXPECT_EQ(eu_->request_count("/api/geo"), 0u);
  EXPECT_EQ(eu_->request_count("/cdn-cgi/trace"), 0u);
  EXPECT_EQ(stored_setting("selected_server_url"), us_->base_url());
  // AppState holds the server in memory apart from the database row, so the two are checked
  // separately.
  EXPECT_EQ(handle().try_state<app_state::AppState>()->get_server_url(), us_->base_url());
  for (const auto& url : slot_urls()) EXPECT_EQ(url, us_->base_url());
}

TEST_F(StartupTest, AServerChosenWhileDetectingSurvives) {
  // Detection would choose the US server, but takes a second; the user picks the EU one meanwhile.
  eu_->set_fixed("GET", "/api/geo",
                 Reply::json(200, "{}").with_header("X-User-Country", "US").with_delay(1200ms));
  start();
  // Waiting for the request puts the user's choice after detection has begun and before its
  // delayed answer. A choice made earlier could already be stored when the start looks for one,
  // and the test would then take the path without detection.
  ASSERT_TRUE(eu_->wait_for_requests("/api/geo", 1, kHangGuard));
  auto chosen = app().invoke("set_selected_server_url_command", {{"url", eu_->base_url()}});
  ASSERT_TRUE(chosen.ok) << chosen.text;
  ASSERT_TRUE(wait_for_log(kDone));
  // Detection still ends with the US server and logs it. The second line shows that the start then
  // noticed the user's choice and kept it.
  EXPECT_TRUE(
      log_in_order({"auto-selecting region=us", "Server selected during start-up kept: " + eu_->base_url()}));
  EXPECT_EQ(stored_setting("selected_server_url"), eu_->base_url());
  EXPECT_EQ(handle().try_state<app_state::AppState>()->get_server_url(), eu_->base_url());
  for (const auto& url : slot_urls()) EXPECT_EQ(url, eu_->base_url());
}

TEST_F(StartupTest, ConcurrentRenewalsEndWithEverySlotOnOneServer) {
  start();
  ASSERT_TRUE(wait_for_log(kDone));
  // Server changes from the page and renewals from inside the program, all at once.
  std::vector<std::uint64_t> calls;
  // Each round asks for both servers at once: for i = 0 the command takes the EU server and the
  // spawned renewal the US one, for i = 1 the other way round. Each server is thus asked for six
  // times.
  for (int i = 0; i < 6; ++i) {
    const std::string url = i % 2 ? us_->base_url() : eu_->base_url();
    // start_invoke gives back an id without waiting for the answer, so the six commands can
    // overlap with each other and with the spawned renewals.
    calls.push_back(app().start_invoke("set_selected_server_url_command", {{"url", url}}));
    runtime::spawn(renew(handle(), i % 2 ? eu_->base_url() : us_->base_url()), "renew");
  }
  for (auto id : calls) EXPECT_TRUE(app().wait(id).ok);
  // 13 is one renewal by the start, six by the commands and six by the spawned tasks. The spawned
  // ones have no id to wait for, so the counter tells when they are through; reading the slots
  // earlier could catch a renewal halfway.
  ASSERT_TRUE(test_support::eventually([] { return app_setup::completed_renewals() >= 13; }));
  auto urls = slot_urls();
  // Which server wins depends on timing, so the slots are compared with the first of them and not
  // with a fixed URL.
  for (const auto& url : urls) EXPECT_EQ(url, urls.front());
  // The clients registered as state are a second way to reach a server and must agree with the
  // slots.
  EXPECT_EQ(handle().try_state<api_clients::ServerProxyClient>()->server_url(), urls.front());
  EXPECT_EQ(handle().try_state<api_clients::BillingClient>()->server_url(), urls.front());
}

TEST_F(StartupTest, AfterAServerChangeTheNextSystemPromptFetchReachesTheNewServer) {
  keychain_->put("vantrel", "default", fake_server::make_jwt(fake_server::unix_now() + 3600));
  start();
  ASSERT_TRUE(wait_for_log(kDone));
  // The pointer is kept across the server change, so that the check further down can tell the same
  // object from a rebuilt one.
  auto cache = handle().try_state<ai_config::SystemPromptCacheService>();
  ASSERT_TRUE(cache);
  auto first = runtime::block_on(cache->get_fresh_system_prompt("transcript_refinement"));
  // gtest evaluates the streamed text only when the check fails, so error() is not called on a
  // successful result.
  EXPECT_TRUE(first) << first.error().display();
  EXPECT_EQ(eu_->request_count("/api/system-prompts/defaults/transcript_refinement"), 1u);

  auto changed = app().invoke("set_selected_server_url_command", {{"url", us_->base_url()}});
  ASSERT_TRUE(changed.ok) << changed.text;
  EXPECT_EQ(handle().try_state<ai_config::SystemPromptCacheService>(), cache);  // kept, not rebuilt
  // A different prompt name than before: its request counts start at zero on both servers, and
  // nothing kept from the first fetch can answer it.
  auto second = runtime::block_on(cache->get_fresh_system_prompt("video_analysis"));
  EXPECT_TRUE(second) << second.error().display();
  EXPECT_EQ(us_->request_count("/api/system-prompts/defaults/video_analysis"), 1u);
  EXPECT_EQ(eu_->request_count("/api/system-prompts/defaults/video_analysis"), 0u);
  auto sent = us_->requests("/api/system-prompts/defaults/video_analysis");
  ASSERT_EQ(sent.size(), 1u);
  // The new server must get the token too; a client renewed without it could reach the right
  // server and still be refused there.
  EXPECT_TRUE(sent[0].bearer());
}

TEST_F(StartupTest, AYoungMigrationLockIsFatalAndNothingAfterItRuns) {
  // The lock row carries the present time, which makes it young. It has to be written before
  // start(), because the migrations run in the critical phase.
  seed_database(
      {"INSERT OR REPLACE INTO key_value_store(key, value, updated_at) VALUES "
       "('migrations_in_progress', strftime('%s','now'), strftime('%s','now'))"});
  start();
  EXPECT_FALSE(app().ready());
  // The run may show its end as an exit code or as a result, so either one ends the wait. The next
  // line then insists on the result.
  ASSERT_TRUE(app().wait_for_exit(kHangGuard).has_value() || app().run_result().has_value());
  ASSERT_TRUE(app().run_result().has_value());
  // run_result() is an optional around a result. The checks go from outside to inside, so that
  // error() is read only when there is a result and it is a failure.
  ASSERT_FALSE(*app().run_result());
  EXPECT_TRUE(app().run_result()->error().message().starts_with("CRITICAL: Critical initialization failed: "))
      << app().run_result()->error().message();
  EXPECT_TRUE(log_in_order({"app::app_setup: Critical phase migration failed: ",
                            "app::app_setup: CRITICAL: Critical initialization failed: "}));
  // The reason is expected twice, once for the migration line and once for the critical line that
  // passes it on.
  EXPECT_EQ(log_count("Migrations already in progress"), 2u);
  // In a fresh start these lines come after the migrations, so one hit means that the start went
  // on past the failure.
  for (const char* later : {"Job system light initialization completed", "SessionCache initialized",
                            "Terminal manager", "Starting background initialization phase..."})
    EXPECT_EQ(log_count(later), 0u) << later;
}

// A call the page makes while the start runs is answered as soon as what it needs is there: the
// tray and the start-up tasks (shortcut registration, background phase, clean-up) come after it.
TEST_F(StartupTest, ACallHeldAtTheStartIsAnsweredBeforeTheTrayAndTheStartUpTasksBegin) {
  // The application is put together by hand instead of with start(), because the call has to be
  // queued on the backend before the run begins.
  framework::Builder builder;
  app_setup::register_state_objects(builder, options_);
  ASSERT_TRUE(app_setup::install_start_hooks(builder));
  auto backend = std::make_shared<framework::headless::HeadlessBackend>();
  // The reply callback can run on the loop's thread while the test thread goes on, so both take
  // this lock around the two values.
  std::mutex mutex;
  // Optional, so that a callback that did not run stays apart from one that saw false: an empty
  // optional fails the comparison with false at the end.
  std::optional<bool> tray_at_answer, background_at_answer;
  // Queued before the run begins: the loop hands it over while the start runs, and it is held.
  auto call = backend->invoke("main", "path_join_command", framework::InvokeBody::from_json({{"paths", {"a", "b"}}}),
                              {}, [&](const framework::headless::ReplyRecord&) {
                                // The state is recorded at the moment of the answer. Looking later
                                // from the test thread would be too late, because the start goes
                                // on at once.
                                std::lock_guard lock(mutex);
                                tray_at_answer = backend->tray("main") != nullptr;
                                background_at_answer = log_count("Starting background initialization phase...") > 0;
                              });
  std::optional<Result<int>> result;
  // The builder is moved into the lambda, and running it changes it, hence mutable. The rest is
  // captured by reference, so the thread must be joined before these locals go.
  std::thread loop([&, builder = std::move(builder)]() mutable {
    framework::RunContext context;
    framework::WindowSpec main;
    // The label has to match the window named in the queued call.
    main.label = "main";
    context.windows.push_back(main);
    context.access_check = framework::allow_all_plugin_calls();
    result = builder.run(std::move(context), backend);
  });
  // The outcome is stored and not asserted yet. A failing ASSERT would return with the thread
  // still joinable, and its destructor would then end the whole process.
  const bool ready = backend->wait_until_ready(kHangGuard);
  auto answer = backend->wait_for_reply(call, kHangGuard);
  backend->exit(0);
  loop.join();
  ASSERT_TRUE(ready);
  ASSERT_TRUE(answer);
  // The value is compared as JSON text, so the quotes belong to it.
  EXPECT_EQ(answer->value, R"("a/b")");
  EXPECT_FALSE(backend->call(call)->answered_when_delivered);  // held, then handed on
  std::lock_guard lock(mutex);
  EXPECT_EQ(tray_at_answer, false);
  EXPECT_EQ(background_at_answer, false);
  // The tray does exist in the end, so the false recorded above means "not yet" and not "no tray
  // at all".
  EXPECT_TRUE(backend->tray("main"));
}

// The error-log writer the start installs: a command that fails leaves one row in error_logs with
// the error's code and text; one that succeeds leaves none.
TEST_F(StartupTest, AFailingCommandLeavesOneErrorLogRow) {
  start();
  ASSERT_TRUE(wait_for_log(kDone));
  const fs::path db_file = root_ / "data" / "com.vantrel" / "appdata.db";
  // A new read-only connection for every call, so the second call sees rows written since the
  // first and the test cannot change the table.
  auto rows = [&] {
    SQLite::Database d = vantrel::test_support::own_connection(db_file, SQLite::OPEN_READONLY);
    SQLite::Statement q(d, "SELECT level, error_type, message, context, stack IS NULL, metadata, app_version, platform "
                           "FROM error_logs ORDER BY id");
    std::vector<std::vector<std::string>> out;
    while (q.executeStep()) {
      std::vector<std::string> row;
      // The index follows the SELECT list: row[0] is the level and row[7] the platform. NULL gets
      // a text of its own so that it differs from an empty string.
      for (int i = 0; i < 8; ++i) row.push_back(q.getColumn(i).isNull() ? "<null>" : q.getColumn(i).getString());
      out.push_back(std::move(row));
    }
    return out;
  };
  // Rows are written by tasks of their own. Without this wait a late row from the start could land
  // between the two counts and look like one from the commands.
  ASSERT_TRUE(error::testing::wait_for_error_log_tasks(30s));
  const auto before = rows();

  // The successful command runs between the two counts as well, so the difference of one covers
  // both: a row for the failure and none for the success.
  ASSERT_TRUE(app().invoke("get_key_value_command", {{"key", "app_version"}}).ok);
  auto refused = app().invoke("set_selected_server_url_command", {{"url", "ftp://api.example.com"}});
  ASSERT_FALSE(refused.ok) << refused.text;
  ASSERT_TRUE(error::testing::wait_for_error_log_tasks(30s));
  auto after = rows();
  ASSERT_EQ(after.size(), before.size() + 1) << "the failed command left no row (or more than one)";
  const auto& row = after.back();
  EXPECT_EQ(row[0], "ERROR");
  EXPECT_EQ(row[1], "VALIDATION_ERROR");
  EXPECT_EQ(row[2], refused.error_message());
  EXPECT_EQ(row[3], "Backend");
  EXPECT_EQ(row[4], "1");  // no stack
  // Looks for one fragment of the metadata, so other keys may stand beside it.
  EXPECT_NE(row[5].find("\"source\":\"native_backend\""), std::string::npos) << row[5];
  EXPECT_EQ(row[6], VANTREL_VERSION);
  EXPECT_EQ(row[7], "linux");
}

// The background phase starts the backup service 12 s after it scheduled it, with automatic
// backups off whatever the stored configuration says: the service is registered, and neither a
// backup nor a clean-up touches the backups folder.
TEST_F(StartupTest, TheDeferredBackupServiceStartsLaterWithAutomaticBackupsOff) {
  // The settings are chosen to show if they are obeyed: enabled, every minute, and at most one
  // backup kept while two files lie in the folder.
  seed_setting("backup_config", R"({"backup_interval_minutes":1,"max_backup_count":1,"enabled":true})");
  const fs::path backups = root_ / "data" / "com.vantrel" / "backups";
  fs::create_directories(backups);
  // Creating a table makes SQLite write a real database file; a database that is just opened can
  // stay empty on disk.
  for (const char* name : {"appdata_backup_20250101_000000.db", "appdata_backup_20250102_000000.db"})
    SQLite::Database(backups.string() + "/" + name, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE).exec("CREATE TABLE t (x)");
  start();
  ASSERT_TRUE(wait_for_log(kDone));
  // The default timeout has to be longer than the 12 s delay, or this wait would give up before
  // the service starts.
  ASSERT_TRUE(wait_for_log("app::app_setup: Backup service initialized successfully"));
  EXPECT_TRUE(log_in_order({"app::app_setup: Scheduling backup service initialization with delay...",
                            "app::app_setup: Initializing backup service (delayed)",
                            "Initializing backup service...",
                            "Automatic backups are disabled in this build; ignoring enabled backup config",
                            "Backup service is disabled",
                            "app::app_setup: Backup service initialized successfully"}));
  // Both times are taken from one copy of the log.
  const std::string log = log_text();
  const double scheduled = log_time(log, "Scheduling backup service initialization with delay...");
  const double began = log_time(log, "Initializing backup service (delayed)");
  // log_time gives -1 for a missing line. Without these two checks a missing first line would make
  // the difference huge and let the delay check pass.
  ASSERT_GT(scheduled, 0);
  ASSERT_GT(began, 0);
  // Slightly under 12 s, to leave room between writing the log line and starting the timer: 11.95
  // s passes, while a start a second early fails.
  EXPECT_GE(began - scheduled, 11.9) << "the backup service started before its delay";
  EXPECT_TRUE(handle().try_state<services::BackupService>());
  EXPECT_EQ(log_count("Starting backup scheduler"), 0u);
  EXPECT_EQ(log_count("Database backup created successfully"), 0u);
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(backups)) ++files;
  // A clean-up down to one backup would leave 1 file, and a new backup without a clean-up would
  // make 3.
  EXPECT_EQ(files, 2u);
}

}  // namespace
}  // namespace vantrel::startup_test
