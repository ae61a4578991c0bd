// The three configuration commands through the command table, with their SerializableError replies.
#include <gtest/gtest.h>

#include "config_host.hpp"
#include "models/runtime_ai_config.hpp"

namespace vantrel::config_test {
namespace {

// The resolver reports an empty cache in other words ("Runtime AI config not found in cache"), so
// the two texts have to be kept apart when either changes.
constexpr const char* kNotCached = "Configuration error: Runtime AI configuration not found in cache. Please refresh configuration.";

TEST(ConfigCommands, ReadingBeforeAnyFetch) {
  ConfigHost host;
  for (const char* command : {"get_providers_with_models", "get_default_task_configurations"}) {
    auto r = host.app->invoke(command);
    // ASSERT leaves the test at once, since the checks below read the error out of a reply that
    // must exist.
    ASSERT_TRUE(r.answered) << command;
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error_code(), "CONFIG_ERROR");
    EXPECT_EQ(r.error_message(), kNotCached);
    EXPECT_TRUE(r.value.contains("details"));
  }
}

TEST(ConfigCommands, FetchThenRead) {
  ConfigHost host;
  Json served = valid_config();
  // One extra member goes in at the top level and one inside a model, so dropping has to work at
  // both depths.
  served["unknownMember"] = 1;
  served["providers"][0]["models"][0]["extra"] = "dropped";
  host.serve_config(served);
  auto fetched = host.app->invoke("fetch_runtime_ai_config");
  ASSERT_TRUE(fetched.ok) << fetched.text;
  // The round trip through the typed model drops members it doesn't know, so this is the served
  // document as the program is meant to return it.
  auto expected = models::RuntimeAIConfig::from_json(served)->to_json();
  EXPECT_EQ(fetched.value, expected);
  EXPECT_FALSE(fetched.value.contains("unknownMember"));
  EXPECT_EQ(host.cached()["unknownMember"], 1);  // the cache keeps what the server sent

  auto tasks = host.app->invoke("get_default_task_configurations");
  ASSERT_TRUE(tasks.ok);
  // valid_config() sets three members for this task; the other three, such as systemPrompt, must
  // come back as explicit nulls rather than be left out.
  EXPECT_EQ(tasks.value["video_analysis"],
            nlohmann::ordered_json::parse(R"({"model":"google/gemini","maxTokens":4096,"temperature":0.7,)"
                                          R"("systemPrompt":null,"copyButtons":null,"allowedModels":null})"));
  auto providers = host.app->invoke("get_providers_with_models");
  ASSERT_TRUE(providers.ok);
  EXPECT_EQ(providers.value, expected["providers"]);
}

// The steps share one host and build on each other: two failed fetches must leave the first entry
// readable, then the entry is replaced, and the poisoning comes last because put() needs a working
// lock.
TEST(ConfigCommands, FailuresKeepTheEarlierEntry) {
  ConfigHost host(HostOptions{.fill_slot = false});
  host.put(ConfigHost::kRuntimeConfig, valid_config());
  auto r = host.app->invoke("fetch_runtime_ai_config");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error_code(), "INITIALIZATION_ERROR");
  EXPECT_EQ(r.error_message(),
            "Initialization error: API client not initialized. Please select a server region and log in.");
  EXPECT_TRUE(host.app->invoke("get_providers_with_models").ok);

  // From here the fetch gets past the missing client and fails on what the server sends instead.
  host.fill_slot();
  Json bad = valid_config();
  bad["tasks"].erase("video_analysis");
  host.serve_config(bad);
  r = host.app->invoke("fetch_runtime_ai_config");
  EXPECT_EQ(r.error_code(), "CONFIG_ERROR");
  EXPECT_TRUE(r.error_message().starts_with("Configuration error: Task configuration validation FAILED:\n"));
  // The rejected document has no video_analysis, so finding it here shows that the cache still
  // holds the entry from the start.
  EXPECT_TRUE(host.app->invoke("get_default_task_configurations").value.contains("video_analysis"));

  // Only tasks are asked for, yet the missing providers make the read fail: the entry is parsed as
  // a whole RuntimeAIConfig before a part is returned.
  host.put(ConfigHost::kRuntimeConfig, Json{{"tasks", Json::object()}});
  r = host.app->invoke("get_default_task_configurations");
  EXPECT_EQ(r.error_code(), "SERIALIZATION_ERROR");
  EXPECT_EQ(r.error_message(), "Serialization error: missing field `providers` in struct RuntimeAIConfig");
  host.cache->poison();
  r = host.app->invoke("get_providers_with_models");
  EXPECT_EQ(r.error_code(), "INTERNAL_ERROR");
  EXPECT_EQ(r.error_message(),
            "Internal error: Failed to read configuration cache: poisoned lock: another task failed inside");
}

}  // namespace
}  // namespace vantrel::config_test
