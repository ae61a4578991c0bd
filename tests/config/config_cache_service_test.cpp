// The cache refresh with its own checks, and the change detection by canonical hashes.
#include <functional>

#include <gtest/gtest.h>

#include "ai_config/config_cache_service.hpp"
#include "ai_config/siphash.hpp"
#include "config_host.hpp"
#include "headless/hang_guard.hpp"

namespace vantrel::config_test {
namespace {

using namespace std::chrono_literals;
using ai_config::CacheMap;

// Returns a reference into the configuration, so rows can assign through it. A key that does not
// exist yet is created by the access, which is how the "foo" task gets in.
Json& task(Json& c, const char* key) { return c["tasks"][key]; }

struct RefreshCase {
  const char* name;
  std::function<void(Json&)> change;
  std::string message;  // empty: stored
};

TEST(ConfigCacheRefresh, ChecksAndLeavesTheCacheAsItWasOnFailure) {
  // Errors are collected, not cut off at the first: tasks come in key order with their faults,
  // then the providers. A blank model counts as empty and as not found, hence 2 errors. Both
  // temperature ends, 0 and 2, are allowed. The required task types are checked separately, with a
  // message of their own.
  const std::vector<RefreshCase> cases = {
      {"valid", [](Json&) {}, ""},
      {"unknown key is stored", [](Json& c) { task(c, "foo") = task(c, "video_analysis"); }, ""},
      {"temperatures 0 and 2 pass",
       [](Json& c) {
         task(c, "video_analysis")["temperature"] = 0.0;
         task(c, "text_improvement")["temperature"] = 2.0;
       },
       ""},
      {"not a RuntimeAIConfig", [](Json& c) { c["providers"] = "x"; },
       "Invalid runtime AI config format: invalid type: string \"x\", expected a sequence for field `providers` in "
       "struct RuntimeAIConfig"},
      {"blank model counts twice", [](Json& c) { task(c, "text_improvement")["model"] = "  "; },
       "Configuration validation failed with 2 errors:\nTask 'text_improvement': model name is empty\nTask "
       "'text_improvement': model '  ' not found in any provider"},
      {"leading blank is looked up untrimmed", [](Json& c) { task(c, "text_improvement")["model"] = " openai/o3"; },
       "Configuration validation failed with 1 errors:\nTask 'text_improvement': model ' openai/o3' not found in any "
       "provider"},
      {"temperature and tokens",
       [](Json& c) {
         task(c, "text_improvement")["temperature"] = 2.5;
         task(c, "text_improvement")["maxTokens"] = 0;
         task(c, "video_analysis")["temperature"] = -1;
       },
       "Configuration validation failed with 3 errors:\nTask 'text_improvement': temperature 2.5 is out of valid range "
       "[0.0, 2.0]\nTask 'text_improvement': max_tokens must be positive, got 0\nTask 'video_analysis': temperature -1 "
       "is out of valid range [0.0, 2.0]"},
      {"no providers", [](Json& c) { c["providers"] = Json::array(); },
       "Configuration validation failed with 3 errors:\nTask 'text_improvement': model 'openai/gpt-4o' not found in "
       "any provider\nTask 'video_analysis': model 'google/gemini' not found in any provider\nNo providers configured"},
      {"second and third provider empty",
       [](Json& c) {
         // Emptying provider 1 and appending a copy of it gives two empty providers at the indices
         // 1 and 2, which the messages count from zero.
         c["providers"][1]["models"] = Json::array();
         c["providers"].push_back(c["providers"][1]);
         // The task's former model was listed by the provider just emptied. Moving it to one that
         // provider 0 still lists keeps a "not found" error out of the expected two.
         task(c, "text_improvement")["model"] = "google/gemini";
       },
       "Configuration validation failed with 2 errors:\nProvider 1 has no models configured\nProvider 2 has no models "
       "configured"},
      {"empty tasks", [](Json& c) { c["tasks"] = Json::object(); },
       "TaskType configuration validation FAILED: Missing configurations for required TaskType variants: "
       "video_analysis. Every TaskType enum variant that requires LLM MUST have a corresponding configuration."},
      {"letter case does not satisfy video_analysis",
       [](Json& c) {
         // The entry is renamed, not dropped, so its content is still valid. Only the exact
         // spelling "video_analysis" satisfies the check.
         task(c, "Video_Analysis") = task(c, "video_analysis");
         c["tasks"].erase("video_analysis");
       },
       "TaskType configuration validation FAILED: Missing configurations for required TaskType variants: "
       "video_analysis. Every TaskType enum variant that requires LLM MUST have a corresponding configuration."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new host per row keeps the cache and the served answer of one row from reaching the next.
    ConfigHost host;
    host.put(ai_config::kLastRefreshKey, 12345);
    // A recognisable old value: a failed refresh must leave it in place, and a successful one must
    // replace it.
    Json earlier = Json{{"earlier", true}};
    host.put(ConfigHost::kRuntimeConfig, earlier);
    Json served = valid_config();
    c.change(served);
    host.serve_config(served);
    auto r = runtime::block_on(ai_config::refresh_config_cache(host.handle()));
    if (c.message.empty()) {
      ASSERT_TRUE(r) << r.error().display();
      // Compared with what was served, not with a typed copy of it, so the unknown task "foo" has
      // to be stored too.
      EXPECT_EQ(host.cached(), served);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), AppError::ConfigError(c.message));
      EXPECT_EQ(host.cached(), earlier);
    }
    // The refresh leaves the time alone on success as well as on failure. Recording it is a
    // separate step, which the health monitor takes after its repair.
    EXPECT_EQ(host.cached(ai_config::kLastRefreshKey), 12345);
  }
}

TEST(ConfigCacheRefresh, FailuresBeforeTheChecks) {
  // The steps go through the stages of one refresh on the same host: the unfilled slot, an answer
  // that is not JSON, and a valid configuration that cannot be written. The poisoning comes last
  // because it ends the use of the cache.
  ConfigHost host(HostOptions{.fill_slot = false});
  EXPECT_EQ(runtime::block_on(ai_config::refresh_config_cache(host.handle())).error().kind(),
            ErrorKind::InitializationError);
  host.fill_slot();
  host.server.set_fixed("GET", "/api/config/desktop-runtime-config", fake_server::Reply::text(200, "not json"));
  auto r = runtime::block_on(ai_config::refresh_config_cache(host.handle()));
  EXPECT_EQ(r.error().kind(), ErrorKind::SerializationError);
  EXPECT_TRUE(r.error().message().starts_with("Failed to parse runtime AI config response: "));
  EXPECT_TRUE(host.cached().is_null());
  host.serve_config(valid_config());
  host.cache->poison();
  EXPECT_EQ(runtime::block_on(ai_config::refresh_config_cache(host.handle())).error(),
            AppError::ConfigError("Failed to update configuration cache: poisoned lock: another task failed inside"));
  // An empty map stands for an answer without the configuration entry and gets its own message,
  // not a format error.
  EXPECT_EQ(ai_config::validate_runtime_config_before_cache(CacheMap{}).error(),
            AppError::ConfigError("Runtime AI config missing from server response"));
}

// ---- hashing ----

TEST(SipHash, MatchesReferenceValues) {
  // SipHash-2-4 reference vectors (key 00..0f): the empty message and the 15 bytes 00..0e.
  const std::uint64_t k0 = 0x0706050403020100ULL, k1 = 0x0f0e0d0c0b0a0908ULL;
  EXPECT_EQ(ai_config::SipHasher(2, 4, k0, k1).finish(), 0x726fdb47dd0e0e31ULL);
  ai_config::SipHasher h24(2, 4, k0, k1);
  // Fifteen bytes make one full 8-byte word and the longest possible rest of 7, so this covers
  // both the block step and the final padding.
  for (std::uint8_t b = 0; b < 15; ++b) h24.write_byte(b);
  EXPECT_EQ(h24.finish(), 0xa129ca6149be45e5ULL);
  // SipHash-1-3 with keys 0: the empty message, 00..0e fed in uneven pieces, and one entry.
  EXPECT_EQ(ai_config::SipHasher13().finish(), 0xd1fba762150c532cULL);
  ai_config::SipHasher13 h13;
  const std::uint8_t bytes[15] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14};
  // The pieces of 3 and 12 bytes cross the word boundary: five bytes of the second piece complete
  // the first word and seven remain. The hash must depend on the bytes alone, not on how they were
  // split.
  h13.write(bytes, 3);
  h13.write(bytes + 3, 12);
  EXPECT_EQ(h13.finish(), 0xf30eb725bb91c9eaULL);
  // Pins the encoding of an entire map entry. A change to how keys or values are fed to the hasher
  // shows up here even if the hasher itself is right.
  EXPECT_EQ(ai_config::map_hash(CacheMap{{"runtime_ai_config", Json::object()}}), 0x65fbea9b4bbf9f99ULL);
}

// The hash is taken over a cache map, so the value is wrapped under the same key each time;
// differences then come from the value alone.
std::uint64_t hash_of(const Json& config) { return ai_config::map_hash(CacheMap{{"runtime_ai_config", config}}); }

TEST(ConfigHash, CanonicalFormsDecideEquality) {
  const Json base = valid_config();
  Json reordered_members = Json::parse(R"({"b":1,"a":{"y":2,"x":[1,2]}})");
  EXPECT_EQ(hash_of(reordered_members), hash_of(Json::parse(R"({"a":{"x":[1,2],"y":2},"b":1})")));

  Json models_swapped = base;
  auto& models = models_swapped["providers"][1]["models"];
  std::swap(models[0], models[1]);
  EXPECT_EQ(hash_of(models_swapped), hash_of(base));  // ordered by "name"

  Json providers_swapped = base;
  std::swap(providers_swapped["providers"][0], providers_swapped["providers"][1]);
  EXPECT_NE(hash_of(providers_swapped), hash_of(base));  // the name sits inside "provider"

  // Arrays of plain strings keep their order as part of the value, and the integer 1 differs from
  // the float 1.0.
  EXPECT_NE(hash_of(Json{{"a", {"x", "y"}}}), hash_of(Json{{"a", {"y", "x"}}}));
  EXPECT_NE(hash_of(Json{{"n", 1}}), hash_of(Json{{"n", 1.0}}));

  // Equal names keep their input order.
  Json same_name_a = Json::array({{{"name", "m"}, {"v", 1}}, {{"name", "m"}, {"v", 2}}});
  Json same_name_b = Json::array({{{"name", "m"}, {"v", 2}}, {{"name", "m"}, {"v", 1}}});
  EXPECT_NE(hash_of(same_name_a), hash_of(same_name_b));

  // A mix of elements with and without a string name keeps its order: deterministic, no sort.
  Json mixed = Json::array({{{"name", "b"}}, 3, {{"name", "a"}}, {{"name", 7}}, {{"x", 1}}});
  // Sorting needs a string "name" on each element. The number 3, the name 7 and the object without
  // a name each rule it out, so "b" stays ahead of "a"; the next check has two proper names and is
  // sorted.
  EXPECT_EQ(ai_config::normalize_json_for_hashing(mixed), mixed);
  EXPECT_EQ(ai_config::normalize_json_for_hashing(Json::array({{{"name", "b"}}, {{"name", "a"}}})),
            Json::array({{{"name", "a"}}, {{"name", "b"}}}));
}

TEST(ConfigChangeDetection, ComparesOnlyTheConfigurationEntry) {
  ConfigHost host;
  host.serve_config(valid_config());
  // An empty cache differs from any server configuration.
  EXPECT_EQ(runtime::block_on(ai_config::detect_server_configuration_changes(host.handle())), true);
  // An empty cache hashes like a hasher that was fed nothing, so no entry count is mixed in.
  EXPECT_EQ(*ai_config::get_cached_config_hash(host.handle()), ai_config::SipHasher13().finish());

  Json cached = valid_config();
  // The cached copy differs from the served one in model order alone. Models are sorted by name
  // before hashing, so this must not count as a change.
  std::swap(cached["providers"][1]["models"][0], cached["providers"][1]["models"][1]);
  host.put(ConfigHost::kRuntimeConfig, cached);
  host.put(ai_config::kLastRefreshKey, 1);  // bookkeeping is not compared
  EXPECT_EQ(runtime::block_on(ai_config::detect_server_configuration_changes(host.handle())), false);

  Json changed = valid_config();
  task(changed, "video_analysis")["maxTokens"] = 8192;
  host.serve_config(changed);
  EXPECT_EQ(runtime::block_on(ai_config::detect_server_configuration_changes(host.handle())), true);

  // The poisoned lock is reported as an error and not as "changed", so a caller can tell a failed
  // comparison from a real difference.
  host.cache->poison();
  EXPECT_EQ(runtime::block_on(ai_config::detect_server_configuration_changes(host.handle())).error(),
            AppError::ConfigError("Failed to calculate cached config hash: poisoned lock: another task failed inside"));
}

TEST(ConfigChangeDetection, AutoSyncRefreshesOnlyOnADifference) {
  // Declared before the loop is started so that its 300 s pause lasts 0.3 s from the first cycle
  // on.
  test_support::ScopedTimeScale fast(0.001);
  ConfigHost host;
  host.serve_config(valid_config());
  const std::string path = "/api/config/desktop-runtime-config";
  test_support::StartedLoop loop(ai_config::start_auto_sync_cache_service(host.handle()));
  // First cycle at once: hash fetch + refresh fetch.
  ASSERT_TRUE(test_support::eventually([&] { return host.cached() == valid_config(); }, test_support::kHangGuard));
  // The configuration shows up after the second fetch, and the next cycle is still 0.3 s away, so
  // the count is exactly 2 at this point.
  EXPECT_EQ(host.server.request_count(path), 2u);
  // The next cycle (300 s later) finds the same configuration: one fetch, no refresh.
  ASSERT_TRUE(host.server.wait_for_requests(path, 3, 5000ms));
  Json changed = valid_config();
  task(changed, "video_analysis")["temperature"] = 1.5;
  // The loop is not told of the change. A later cycle has to notice the different hash by itself
  // and then fetch again to store the new configuration.
  host.serve_config(changed);
  ASSERT_TRUE(test_support::eventually([&] { return host.cached() == changed; }, test_support::kHangGuard));
}

}  // namespace
}  // namespace vantrel::config_test
