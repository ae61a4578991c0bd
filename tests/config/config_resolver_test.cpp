// Model settings resolution: precedence per value, stored-value parse errors, the checks of the
// cached configuration, against a real settings table.
#include <gtest/gtest.h>

#include "ai_config/config_resolver.hpp"
#include "config_host.hpp"
#include "utils/hash_utils.hpp"

namespace vantrel::config_test {
namespace {

using ai_config::ModelSettings;
using models::TaskType;

constexpr const char* kProject = "/home/me/project";

// Every test starts with a fresh settings table and a valid cached configuration. The client slot
// stays empty, so values can come only from the overrides, the table or the cache.
class Resolver : public ::testing::Test {
 protected:
  void SetUp() override { host.put(ConfigHost::kRuntimeConfig, valid_config()); }
  // An argument left out means no override. The result is wrapped twice: in resolve()->value(),
  // the arrow opens the Result and value() the optional, which throws if it is empty.
  Result<std::optional<ModelSettings>> resolve(std::optional<std::string> model = {}, std::optional<float> t = {},
                                               std::optional<std::uint32_t> n = {}) {
    return runtime::block_on(
        ai_config::resolve_model_settings(host.handle(), kProject, TaskType::VideoAnalysis, model, t, n));
  }
  // The value is written as given and later parsed as JSON, so a model needs its own quotes
  // ("\"openai/o3\"") while a number goes in bare ("3.5").
  void store(const char* field, std::string value) {
    host.set_setting(ai_config::project_task_setting_key(kProject, TaskType::VideoAnalysis, field), value);
  }
  ConfigHost host{HostOptions{.fill_slot = false, .with_database = true}};
};

TEST_F(Resolver, KeysUseTheProjectHash) {
  EXPECT_EQ(ai_config::project_task_setting_key(kProject, TaskType::VideoAnalysis, "maxTokens"),
            "project_task_settings:" + utils::generate_project_hash(kProject) + ":video_analysis:maxTokens");
  // A camelCase name is converted and one already in snake_case passes through unchanged.
  EXPECT_EQ(ai_config::to_snake_case("videoAnalysis"), "video_analysis");
  EXPECT_EQ(ai_config::to_snake_case("voice_transcription"), "voice_transcription");
}

// The stored rows add up from step to step. An override beats a stored value, which beats the
// cached task entry, and each of the three values is decided on its own.
TEST_F(Resolver, EachValueFromTheFirstSourceThatHasIt) {
  EXPECT_EQ(resolve()->value(), (ModelSettings{"google/gemini", 0.7f, 4096}));
  store("model", "\"openai/o3\"");
  store("temperature", "3.5");  // stored values get no range test
  EXPECT_EQ(resolve()->value(), (ModelSettings{"openai/o3", 3.5f, 4096}));
  store("maxTokens", "123");
  // The override wins over the stored openai/o3, while 3.5 and 123 still come from the table. No
  // provider lists override/model, so overrides aren't checked against the providers.
  EXPECT_EQ(resolve(std::string("override/model"))->value(), (ModelSettings{"override/model", 3.5f, 123}));
  EXPECT_EQ(resolve({}, 0.1f, 7u)->value(), (ModelSettings{"openai/o3", 0.1f, 7}));
}

// Each value fails differently: gpt-4o without quotes isn't JSON, "warm" is valid JSON but not a
// number, and -1 is a number that an unsigned token count can't hold.
TEST_F(Resolver, StoredValuesThatDoNotParse) {
  struct Case {
    const char* field;
    const char* stored;
    const char* prefix;
  };
  for (const Case& c : {Case{"model", "gpt-4o", "Failed to parse project model setting: "},
                        Case{"temperature", "\"warm\"", "Failed to parse project temperature setting: "},
                        Case{"maxTokens", "-1", "Failed to parse project max_tokens setting: "}}) {
    SCOPED_TRACE(c.field);
    store(c.field, c.stored);
    auto r = resolve();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::ConfigError);
    EXPECT_TRUE(r.error().message().starts_with(c.prefix)) << r.error().message();
    // Replaces the bad row with one that parses, so the next round can fail only on its own field.
    host.set_setting(ai_config::project_task_setting_key(kProject, TaskType::VideoAnalysis, c.field),
                     std::string(c.field) == "model" ? "\"m\"" : "1");
  }
}

TEST_F(Resolver, TheTaskEntryIsCheckedFirst) {
  struct Case {
    const char* name;
    std::function<void(Json&)> change;
    AppError error;
  };
  // Each case spoils one thing in the task entry. A model of spaces counts as empty, and a
  // temperature of 3.5 is refused here although the same number is accepted from the settings
  // table.
  const std::vector<Case> cases = {
      {"blank model", [](Json& c) { c["tasks"]["video_analysis"]["model"] = "   "; },
       AppError::ConfigError("Task 'video_analysis' has empty model configuration")},
      {"zero tokens", [](Json& c) { c["tasks"]["video_analysis"]["maxTokens"] = 0; },
       AppError::ConfigError("Task 'video_analysis' has zero max_tokens configuration")},
      {"default temperature 3.5", [](Json& c) { c["tasks"]["video_analysis"]["temperature"] = 3.5; },
       AppError::ConfigError("Task 'video_analysis' has invalid temperature 3.5 (must be 0.0-2.0)")},
      {"model nobody offers", [](Json& c) { c["tasks"]["video_analysis"]["model"] = "x/y"; },
       AppError::ConfigError("Model 'x/y' for task 'video_analysis' not found in available providers")},
      {"no entry", [](Json& c) { c["tasks"].erase("video_analysis"); },
       AppError::ConfigError("No configuration found for task type: video_analysis")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new copy for each case keeps the changes from piling up.
    Json j = valid_config();
    c.change(j);
    host.put(ConfigHost::kRuntimeConfig, j);
    EXPECT_EQ(resolve(std::string("m"), 1.0f, 1u).error(), c.error);  // overrides do not skip the check
  }
  {
    // The inner block releases the guard before resolve() reads the same cache; holding it across
    // the call could block that read.
    auto guard = host.cache->lock();
    guard->map().clear();
  }
  EXPECT_EQ(resolve().error(), AppError::ConfigError("Runtime AI config not found in cache"));
}

// Taking any default validates the whole configuration, not just the task's entry. Once all three
// values are overridden no default is needed, and the same incomplete configuration resolves.
TEST_F(Resolver, DefaultsNeedACompleteConfigurationOverridesDoNot) {
  Json j = valid_config();
  j.erase("maxConcurrentJobs");
  host.put(ConfigHost::kRuntimeConfig, j);
  auto r = resolve();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            AppError::ConfigError("Failed to get model for task VideoAnalysis: Configuration validation error: Max "
                                  "Concurrent Jobs Not Configured Error: max_concurrent_jobs is not configured\n"
                                  "Suggestion: Add max_concurrent_jobs to server configuration"));
  EXPECT_EQ(resolve(std::string("m"), 1.0f, 1u)->value(), (ModelSettings{"m", 1.0f, 1}));

  Json no_window = valid_config();
  // This removes the window of openai/o3, a model that no task uses, and the lookup fails all the
  // same.
  no_window["providers"][1]["models"][1].erase("contextWindow");
  host.put(ConfigHost::kRuntimeConfig, no_window);
  // With the model overridden, temperature is the first default needed, so the error names it.
  // Some(...) appears because the temperature lookup takes an optional task type.
  EXPECT_EQ(resolve(std::string("m")).error().message(),
            "Failed to get temperature for task Some(VideoAnalysis): " +
                error::config_error_with_context("Model Missing Context Window",
                                                 "Model 'openai/o3' is missing context_window configuration",
                                                 "Add context_window to model 'openai/o3'", "Provider: OpenAI")
                    .display());
}

// Doesn't use the fixture, which always opens a database. The cache is valid and nothing needs to
// be looked up, so the missing pool alone causes the failure.
TEST(ResolverWithoutDatabase, FailsEvenWithAllOverrides) {
  ConfigHost host(HostOptions{.fill_slot = false});
  host.put(ConfigHost::kRuntimeConfig, valid_config());
  auto r = runtime::block_on(ai_config::resolve_model_settings(host.handle(), kProject, TaskType::VideoAnalysis,
                                                               std::string("m"), 1.0f, 1u));
  EXPECT_EQ(r.error(), AppError::InitializationError(
                           "Database pool not yet initialized. Please wait for app initialization to complete."));
}

TEST(ResolverCacheReader, ReportsTheStateOfTheCache) {
  ConfigHost host(HostOptions{.fill_slot = false});
  EXPECT_EQ(ai_config::get_runtime_ai_config_from_cache(host.handle()).error(),
            error::config_error_with_context("Configuration Missing", "Runtime AI configuration not found in cache",
                                             "Refresh configuration from server or check server connection"));
  // A default-constructed handle belongs to no application, so there is no cache to find, as
  // opposed to one that is there but empty.
  EXPECT_EQ(ai_config::get_runtime_ai_config_from_cache(framework::AppHandle()).error().message(),
            error::config_error_with_context("Cache Not Initialized", "Config cache is not yet initialized",
                                             "Wait for application initialization to complete or restart the "
                                             "application")
                .message());
  // The cache is still empty at this point, yet the error is about the task type: that is checked
  // before the configuration is read.
  EXPECT_EQ(ai_config::get_task_temperature(host.handle(), std::nullopt).error().message(),
            "Failed to get temperature for task None: Configuration validation error: Missing Task Type Error: No "
            "task type provided for temperature configuration\nSuggestion: Provide a valid task type when requesting "
            "temperature configuration");
  host.put(ConfigHost::kRuntimeConfig, valid_config());
  EXPECT_EQ(ai_config::get_task_max_tokens(host.handle(), TaskType::TextImprovement), 1000u);
  // valid_config() has no streaming entry, and the error lists all the settings such an entry
  // needs, not just the model asked for.
  EXPECT_EQ(ai_config::get_task_model(host.handle(), TaskType::Streaming).error().message(),
            "Failed to get model for task Streaming: " +
                error::missing_task_config_error("streaming", {"model", "max_tokens", "temperature"}).display());
}

}  // namespace
}  // namespace vantrel::config_test
