// Configuration synchronisation: staleness of the stored timestamp, the integrity of the cached
// configuration, and what a synchronisation writes and deletes.
#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <thread>

#include "ai_config/config_sync.hpp"
#include "config_host.hpp"
#include "headless/hang_guard.hpp"

namespace vantrel::config_test {
namespace {

using namespace std::chrono_literals;
using ai_config::ConfigSyncManager;

constexpr std::int64_t kNowMs = 1'700'000'000'000;
constexpr const char* kConfigPath = "/api/config/desktop-runtime-config";

TEST(SyncTimestamp, ParsesSignedDecimalsOnly) {
  EXPECT_EQ(ai_config::parse_sync_timestamp("1700000000000"), 1'700'000'000'000);
  EXPECT_EQ(ai_config::parse_sync_timestamp("+42"), 42);
  EXPECT_EQ(ai_config::parse_sync_timestamp("-42"), -42);
  for (const char* bad : {"", "abc", "+", "12a", " 12", "1.5", "99999999999999999999"})
    EXPECT_EQ(ai_config::parse_sync_timestamp(bad), 0) << bad;
}

struct SyncCase {
  const char* name;
  std::optional<std::string> stored;  // config_last_sync_timestamp
  std::optional<Json> cached;         // runtime_ai_config
  bool fetches;
};

TEST(ConfigSync, SynchronisesWhenStaleOrDamaged) {
  Json unavailable = valid_config();
  unavailable["tasks"]["foo"] = {{"model", "gone"}, {"maxTokens", 1}, {"temperature", 1}};
  Json no_models = valid_config();
  for (auto& p : no_models["providers"]) p["models"] = Json::array();
  const std::string ten_minutes_ago = std::to_string(kNowMs - 600'000);
  const std::vector<SyncCase> cases = {
      {"no timestamp", std::nullopt, valid_config(), true},
      {"fresh and intact", ten_minutes_ago, valid_config(), false},
      {"exactly one hour", std::to_string(kNowMs - 3'600'000), valid_config(), false},
      {"two hours old", std::to_string(kNowMs - 7'200'000), valid_config(), true},
      {"not a number", std::string("abc"), valid_config(), true},
      {"leading plus", "+" + ten_minutes_ago, valid_config(), false},
      {"in the future", std::to_string(kNowMs + 7'200'000), valid_config(), false},
      {"fresh, unavailable model", ten_minutes_ago, unavailable, true},
      {"fresh, no models", ten_minutes_ago, no_models, true},
      {"fresh, empty cache", ten_minutes_ago, std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConfigHost host(HostOptions{.fill_slot = true, .with_database = true});
    test_support::ScopedSystemNow clock{std::chrono::system_clock::time_point(std::chrono::milliseconds(kNowMs))};
    host.serve_config(valid_config());
    if (c.stored) host.set_setting("config_last_sync_timestamp", *c.stored);
    if (c.cached) host.put(ConfigHost::kRuntimeConfig, *c.cached);
    host.set_setting("ai_settings_available_models", "[]");
    ConfigSyncManager manager(host.handle(), host.handle().try_state<db_utils::SettingsRepository>());
    auto r = runtime::block_on(manager.auto_sync_if_needed());
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(host.server.request_count(kConfigPath), c.fetches ? 1u : 0u);
    if (c.fetches) {
      EXPECT_EQ(host.setting("config_last_sync_timestamp"), std::to_string(kNowMs));
      EXPECT_FALSE(host.setting("ai_settings_available_models"));
      EXPECT_EQ(host.cached(), valid_config());
    } else {
      EXPECT_EQ(host.setting("config_last_sync_timestamp"), c.stored);
      EXPECT_TRUE(host.setting("ai_settings_available_models"));
    }
  }
}

TEST(ConfigSync, FailedFetchKeepsTheTimestampButClearsTheOldKeys) {
  ConfigHost host(HostOptions{.fill_slot = false, .with_database = true});
  host.set_setting("config_last_sync_timestamp", "5");
  host.set_setting("ai_settings_available_models", "[]");
  host.set_setting("ai_settings_task_configs", "{}");
  auto r = runtime::block_on(ai_config::initialize_config_sync(host.handle()));
  ASSERT_FALSE(r);  // no client yet: no periodic task
  EXPECT_EQ(r.error().kind(), ErrorKind::InitializationError);
  EXPECT_EQ(host.setting("config_last_sync_timestamp"), "5");
  EXPECT_FALSE(host.setting("ai_settings_available_models"));
  EXPECT_FALSE(host.setting("ai_settings_task_configs"));
}

TEST(ConfigSync, IntegrityErrors) {
  ConfigHost host(HostOptions{.fill_slot = false, .with_database = true});
  ConfigSyncManager manager(host.handle(), host.handle().try_state<db_utils::SettingsRepository>());
  host.put(ConfigHost::kRuntimeConfig, Json{{"tasks", Json::object()}});
  EXPECT_EQ(manager.check_config_integrity().error(),
            AppError::SerializationError("missing field `providers` in struct RuntimeAIConfig"));
  host.cache->poison();
  EXPECT_EQ(manager.check_config_integrity().error(),
            AppError::InternalError("Failed to read configuration cache: poisoned lock: another task failed inside"));
}

TEST(ConfigSync, PeriodicCheckStartsAfterASuccessfulFirstCheck) {
  test_support::ScopedTimeScale fast(0.0001);
  ConfigHost host(HostOptions{.fill_slot = true, .with_database = true});
  host.serve_config(valid_config());
  auto started = runtime::block_on(ai_config::initialize_config_sync(host.handle()));
  ASSERT_TRUE(started) << started.error().display();
  test_support::StartedLoop loop(*started);
  EXPECT_EQ(host.server.request_count(kConfigPath), 1u);
  // A stale timestamp makes the next periodic check fetch again. The periodic check writes the
  // settings every few milliseconds here: the test's own write waits for the lock as they do.
  host.set_setting("config_last_sync_timestamp", "0");
  EXPECT_TRUE(host.server.wait_for_requests(kConfigPath, 2, 5000ms));
  EXPECT_TRUE(test_support::eventually([&] { return host.setting("config_last_sync_timestamp") != "0"; }, test_support::kHangGuard));
}

// The test's own write to the settings while the program holds the write lock (a sync writing):
// it waits for the lock as the program's connections do, instead of failing at once.
TEST(ConfigSync, TheTestsOwnWritesWaitForTheProgramsLock) {
  ConfigHost host(HostOptions{.fill_slot = false, .with_database = true});
  std::promise<void> locked;
  std::thread writer([&] {
    SQLite::Database program(host.db_path.string(), SQLite::OPEN_READWRITE);
    program.exec("BEGIN IMMEDIATE");
    program.exec("INSERT OR REPLACE INTO key_value_store (key, value, updated_at) VALUES ('held', '1', 0)");
    locked.set_value();
    std::this_thread::sleep_for(300ms);
    program.exec("COMMIT");
  });
  locked.get_future().wait();
  EXPECT_NO_THROW(host.set_setting("config_last_sync_timestamp", "0"));
  writer.join();
  EXPECT_EQ(host.setting("config_last_sync_timestamp"), "0");
  EXPECT_EQ(host.setting("held"), "1");
}

// A test that ends with a throw half-way (as the settings write once did with "database is
// locked") leaves neither its time scale nor its periodic sync behind.
TEST(ConfigSync, ATestThatThrowsMidWayLeavesNoClockOrLoopBehind) {
  ConfigHost host(HostOptions{.fill_slot = true, .with_database = true});
  host.serve_config(valid_config());
  const double before = runtime::time_scale();
  runtime::IntervalHandle seen;
  EXPECT_THROW(([&] {
                 test_support::ScopedTimeScale fast(0.0001);
                 auto started = runtime::block_on(ai_config::initialize_config_sync(host.handle()));
                 if (!started) throw std::logic_error(started.error().display());
                 seen = *started;
                 test_support::StartedLoop loop(*started);
                 throw std::runtime_error("database is locked");
               }()),
               std::runtime_error);
  EXPECT_EQ(runtime::time_scale(), before);
  EXPECT_TRUE(seen.finished());
  // A stale timestamp: a sync still running would fetch again at its next check.
  host.set_setting("config_last_sync_timestamp", "0");
  const auto fetched = host.server.request_count(kConfigPath);
  std::this_thread::sleep_for(400ms);  // two periods of the scale it had
  EXPECT_EQ(host.server.request_count(kConfigPath), fetched);
}

}  // namespace
}  // namespace vantrel::config_test
