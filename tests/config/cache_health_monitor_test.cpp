// The cache health monitor: the score and verdict table, the stale-entry rules and the repair,
// on a fixed wall clock and a fast runtime clock.
#include <gtest/gtest.h>

#include "ai_config/cache_health_monitor.hpp"
#include "config_host.hpp"
#include "headless/hang_guard.hpp"

namespace vantrel::config_test {
namespace {

using namespace std::chrono_literals;
using ai_config::CacheHealthMonitor;
using ai_config::kLastRefreshKey;

// A fixed time makes ages exact: an entry stamped kNow - 601 is 601 s old however long the test
// runs.
constexpr std::int64_t kNow = 1'700'000'000;

class HealthMonitor : public ::testing::Test {
 protected:
  test_support::ScopedSystemNow clock{std::chrono::system_clock::time_point(std::chrono::seconds(kNow))};
  // Runtime delays pass at normal speed by default. The loop test shortens them through this
  // member.
  test_support::ScopedTimeScale scale{1.0};
  ConfigHost host;
  CacheHealthMonitor monitor{host.handle()};
};

struct ScoreCase {
  const char* name;
  std::vector<std::pair<std::string, Json>> entries;
  std::uint64_t size, age, stale;
  double score;
  bool healthy;
};

TEST_F(HealthMonitor, ScoresAndVerdicts) {
  const Json config = valid_config();
  const std::string kLastRefresh(kLastRefreshKey);
  // The limits are inclusive: a refresh 600 s ago is still healthy and 601 s is not, and an entry
  // turns stale at 601 s. The verdict is not a plain cut of the score, as the empty cache is
  // healthy at 0.1 while 0.3 is unhealthy at 601 s. A refresh time that is text, a fraction,
  // negative or in the future counts as age 0. Metadata keys count towards the size but not as
  // stale.
  const std::vector<ScoreCase> cases = {
      {"empty", {}, 0, 0, 0, 0.1, true},
      {"configuration only", {{"runtime_ai_config", config}}, 1, 0, 0, 1.0, true},
      {"refreshed 450 s ago", {{"runtime_ai_config", config}, {kLastRefresh, kNow - 450}}, 2, 450, 0, 0.8, true},
      {"refreshed 600 s ago", {{"runtime_ai_config", config}, {kLastRefresh, kNow - 600}}, 2, 600, 0, 0.6, true},
      {"refreshed 601 s ago", {{"runtime_ai_config", config}, {kLastRefresh, kNow - 601}}, 2, 601, 0, 0.3, false},
      {"one of two entries stale",
       {{"a", {{"_timestamp", kNow - 601}}}, {"b", {{"_timestamp", kNow - 600}}}}, 2, 0, 1, 0.75, true},
      {"refresh time as text", {{kLastRefresh, "123"}}, 1, 0, 0, 1.0, true},
      {"refresh time as fraction", {{kLastRefresh, 1.5}}, 1, 0, 0, 1.0, true},
      {"refresh time negative", {{kLastRefresh, -5}}, 1, 0, 0, 1.0, true},
      {"refresh time in the future", {{kLastRefresh, kNow + 100}}, 1, 0, 0, 1.0, true},
      {"own timestamps that never make an entry stale",
       {{"future", {{"_timestamp", kNow + 1000}}},
        {"array", Json::array({1})},
        {"text", "x"},
        {"no member", {{"a", 1}}},
        {"fraction", {{"_timestamp", 1.5}}}},
       5, 0, 0, 1.0, true},
      {"metadata keys are not counted", {{"_cache_metadata_x", {{"_timestamp", kNow - 5000}}}}, 1, 0, 0, 1.0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // The inner block gives the lock back before the health check, which needs the same lock to
      // read the map.
      auto guard = host.cache->lock();
      guard->map().clear();
      for (const auto& [k, v] : c.entries) guard->map()[k] = v;
    }
    auto m = monitor.cache_health_check();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->cache_size, c.size);
    EXPECT_EQ(m->cache_age_seconds, c.age);
    EXPECT_EQ(m->stale_entries_count, c.stale);
    EXPECT_DOUBLE_EQ(m->health_score, c.score);
    EXPECT_EQ(m->is_healthy, c.healthy);
  }
}

TEST_F(HealthMonitor, SnapshotTextAndPoisonedLock) {
  host.put(kLastRefreshKey, kNow - 601);
  host.put("runtime_ai_config", valid_config());
  // The printed refresh time 1699999399 is kNow - 601. The full text is compared, so a renamed or
  // reordered field shows up here.
  EXPECT_EQ(monitor.cache_health_check()->debug_string(),
            "CacheHealthMetrics { cache_size: 2, last_refresh_timestamp: 1699999399, cache_age_seconds: 601, "
            "stale_entries_count: 0, health_score: 0.3, is_healthy: false }");
  // From here on the lock cannot be taken. Each operation reports this as an error with its own
  // prefix instead of throwing, and that prefix tells which one failed.
  host.cache->poison();
  const AppError poisoned = AppError::ConfigError("Failed to access cache: poisoned lock: another task failed inside");
  EXPECT_EQ(monitor.cache_health_check().error(), poisoned);
  EXPECT_EQ(monitor.update_last_refresh_timestamp().error(),
            AppError::ConfigError("Failed to update cache metadata: poisoned lock: another task failed inside"));
  EXPECT_EQ(monitor.invalidate_stale_cache_entries().error(),
            AppError::ConfigError("Failed to invalidate cache: poisoned lock: another task failed inside"));
}

TEST_F(HealthMonitor, RepairRemovesStaleEntriesRefreshesAndRecordsTheTime) {
  host.serve_config(valid_config());
  host.put(kLastRefreshKey, kNow - 601);
  host.put("old", Json{{"_timestamp", kNow - 601}});
  host.put("_cache_metadata_old", Json{{"_timestamp", kNow - 601}});  // removed by an invalidation, too
  // At exactly 600 s the entry is on the fresh side of the limit and has to survive the repair.
  host.put("kept", Json{{"_timestamp", kNow - 600}});
  ASSERT_TRUE(runtime::block_on(monitor.handle_unhealthy_cache()));
  EXPECT_TRUE(host.cached("old").is_null());
  EXPECT_TRUE(host.cached("_cache_metadata_old").is_null());
  EXPECT_FALSE(host.cached("kept").is_null());
  EXPECT_EQ(host.cached(), valid_config());
  // The stored time equals kNow because the wall clock is fixed; it replaces the old kNow - 601.
  EXPECT_EQ(host.cached(kLastRefreshKey), kNow);
}

TEST_F(HealthMonitor, FailedRefreshKeepsTheRefreshTimeSoTheNextCheckRepairsAgain) {
  // The unfilled slot makes the refresh fail with an InitializationError. The fixture's own host
  // has the slot filled, so this test needs a second host and monitor.
  ConfigHost bare(HostOptions{.fill_slot = false});
  CacheHealthMonitor m(bare.handle());
  bare.put(kLastRefreshKey, kNow - 700);
  bare.put("old", Json{{"_timestamp", kNow - 700}});
  auto r = runtime::block_on(m.handle_unhealthy_cache());
  EXPECT_EQ(r.error().kind(), ErrorKind::InitializationError);
  // Stale entries are removed before the refresh and are not put back when it fails.
  EXPECT_TRUE(bare.cached("old").is_null());
  EXPECT_EQ(bare.cached(kLastRefreshKey), kNow - 700);
  // The kept time is 700 s old, beyond the 600 s limit, so the check still calls for a repair.
  // Recording the time despite the failure would hide the missing configuration.
  EXPECT_FALSE(m.cache_health_check()->is_healthy);
}

TEST_F(HealthMonitor, LoopChecksAfterItsDelayAndRepairsAnUnhealthyCache) {
  // The scale is set before the loop starts, so its first delay is already shortened from 10 s to
  // 10 ms.
  scale.set(0.001);
  host.serve_config(valid_config());
  host.put(kLastRefreshKey, kNow - 601);
  auto started = runtime::block_on(ai_config::initialize_cache_health_monitor(host.handle()));
  ASSERT_TRUE(started);
  test_support::StartedLoop loop(*started);
  // The first check comes 10 s (10 ms here) after the start and repairs.
  ASSERT_TRUE(test_support::eventually([&] { return host.cached(kLastRefreshKey) == kNow; }, test_support::kHangGuard));
  EXPECT_EQ(host.cached(), valid_config());
  // Healthy from then on: no further refresh while the clock stands still.
  const auto fetched = host.server.request_count("/api/config/desktop-runtime-config");
  // 900 s on the runtime clock last about 0.9 s here, long enough for further checks to run and
  // show an unwanted fetch.
  runtime::block_on(runtime::sleep_for(std::chrono::seconds(900)));
  EXPECT_EQ(host.server.request_count("/api/config/desktop-runtime-config"), fetched);
}

}  // namespace
}  // namespace vantrel::config_test
