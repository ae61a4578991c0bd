// Configuration synchronisation: staleness of the stored timestamp, the integrity of the cached
// configuration, and what a synchronisation writes and deletes.
#include <gtest/gtest.h>

#include "ai_config/config_sync.hpp"
#include "config_host.hpp"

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
    runtime::set_system_now_override(std::chrono::system_clock::time_point(std::chrono::milliseconds(kNowMs)));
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
    runtime::set_system_now_override(std::nullopt);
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
  runtime::set_time_scale(0.0001);
  ConfigHost host(HostOptions{.fill_slot = true, .with_database = true});
  host.serve_config(valid_config());
  auto started = runtime::block_on(ai_config::initialize_config_sync(host.handle()));
  ASSERT_TRUE(started) << started.error().display();
  EXPECT_EQ(host.server.request_count(kConfigPath), 1u);
  // A stale timestamp makes the next periodic check fetch again.
  host.set_setting("config_last_sync_timestamp", "0");
  EXPECT_TRUE(host.server.wait_for_requests(kConfigPath, 2, 5000ms));
  EXPECT_TRUE(test_support::eventually([&] { return host.setting("config_last_sync_timestamp") != "0"; }, 5s));
  started->cancel();
  runtime::set_time_scale(1.0);
}

}  // namespace
}  // namespace vantrel::config_test
