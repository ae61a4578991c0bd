// The configuration fetch (three layers of checks, then the cache) and the rule-based validator.
#include <functional>

#include <gtest/gtest.h>

#include "ai_config/config_validator.hpp"
#include "ai_config/runtime_config.hpp"
#include "config_host.hpp"

namespace vantrel::config_test {
namespace {

using ai_config::Severity;

// An empty message selects the success branch, and the kind is then never compared, so the
// ConfigError in the passing rows carries no meaning. For a failing row both kind and message must
// match exactly.
struct FetchCase {
  const char* name;
  std::function<void(Json&)> change;
  ErrorKind kind;
  std::string message;  // empty: the fetch succeeds
};

// Indexing with a missing key creates it, so the same helper edits an existing task and adds a new
// one such as "foo". The reference points into the Json passed in, which must outlive its use.
Json& task(Json& c, const char* key) { return c["tasks"][key]; }

// Each row breaks one valid configuration in a way that a particular layer should catch, and the
// exact message shows which layer answered. For example, zero max tokens yields "Task
// 'text_improvement' has zero max_tokens" from the fetch checks, not the validator's "Max tokens
// is 0", because the fetch checks run first.
TEST(RuntimeConfigFetch, ChecksEveryRuleAndKeepsTheEarlierEntryOnFailure) {
  const std::vector<FetchCase> cases = {
      {"valid", [](Json&) {}, ErrorKind::ConfigError, ""},
      {"only video_analysis", [](Json& c) { c["tasks"].erase("text_improvement"); }, ErrorKind::ConfigError, ""},
      {"unknown task key passes", [](Json& c) { task(c, "foo") = task(c, "video_analysis"); }, ErrorKind::ConfigError, ""},
      {"temperature 2.0 passes", [](Json& c) { task(c, "video_analysis")["temperature"] = 2.0; }, ErrorKind::ConfigError, ""},
      {"not a RuntimeAIConfig", [](Json& c) { c.erase("tasks"); }, ErrorKind::SerializationError,
       "missing field `tasks` in struct RuntimeAIConfig"},
      {"no providers", [](Json& c) { c["providers"] = Json::array(); }, ErrorKind::ConfigError, "No providers configured"},
      {"blank model id", [](Json& c) { c["providers"][0]["models"][0]["id"] = "  "; }, ErrorKind::ConfigError,
       "Model in provider 0 has empty ID"},
      {"second provider without models", [](Json& c) { c["providers"][1]["models"] = Json::array(); },
       ErrorKind::ConfigError, "Provider 1 has no models"},
      {"blank task model", [](Json& c) { task(c, "text_improvement")["model"] = " "; }, ErrorKind::ConfigError,
       "Task 'text_improvement' has empty model"},
      {"zero max tokens", [](Json& c) { task(c, "text_improvement")["maxTokens"] = 0; }, ErrorKind::ConfigError,
       "Task 'text_improvement' has zero max_tokens"},
      {"temperature 2.5", [](Json& c) { task(c, "video_analysis")["temperature"] = 2.5; }, ErrorKind::ConfigError,
       "Task 'video_analysis' has invalid temperature 2.5"},
      {"temperature -1", [](Json& c) { task(c, "video_analysis")["temperature"] = -1; }, ErrorKind::ConfigError,
       "Task 'video_analysis' has invalid temperature -1"},
      {"video_analysis missing", [](Json& c) { c["tasks"].erase("video_analysis"); }, ErrorKind::ConfigError,
       "Task configuration validation FAILED:\nCRITICAL: Missing task configurations: video_analysis. These task types "
       "are defined in the codebase but have no server configuration."},
      {"model offered by nobody", [](Json& c) { task(c, "text_improvement")["model"] = "nobody/model"; },
       ErrorKind::ConfigError,
       "Task configuration validation FAILED:\nCRITICAL: Invalid task configurations: text_improvement: model "
       "'nobody/model' not found in any provider"},
      {"missing and invalid together",
       [](Json& c) {
         // With one required task gone and two tasks naming unknown models, the message must hold
         // both CRITICAL lines. A missing task therefore does not end the check before the invalid
         // ones are collected.
         c["tasks"].erase("video_analysis");
         // This edit comes before the voice_transcription one, yet the expected message names
         // voice_transcription first. The order of the list does not follow the order of the
         // edits; it agrees with the order in which the validator's warnings further down name
         // these two tasks.
         task(c, "text_improvement")["model"] = "x";
         // Token count 1 and temperature 1 pass the structural checks, so only the model lookup
         // can object to this task. A bad number here would stop the fetch earlier, with a
         // different message.
         task(c, "voice_transcription") = Json{{"model", "y"}, {"maxTokens", 1}, {"temperature", 1}};
       },
       ErrorKind::ConfigError,
       "Task configuration validation FAILED:\nCRITICAL: Missing task configurations: video_analysis. These task types "
       "are defined in the codebase but have no server configuration.\nCRITICAL: Invalid task configurations: "
       "voice_transcription: model 'y' not found in any provider, text_improvement: model 'x' not found in any "
       "provider"},
      // Passes the structural and task-type checks (unknown keys are skipped there) but not the
      // validator, which runs before anything is stored.
      {"unknown key naming an unavailable model",
       [](Json& c) { task(c, "foo") = Json{{"model", "nobody"}, {"maxTokens", 1}, {"temperature", 1}}; },
       ErrorKind::ConfigError,
       "CRITICAL CONFIGURATION VALIDATION FAILURES - APPLICATION CANNOT START:\nTaskConfig[foo]: Model 'nobody' not "
       "found in available providers"},
  };
  // A new host for each row keeps a cache entry or load error left by one row from deciding the
  // result of the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConfigHost host;
    Json earlier = valid_config();
    // The marker sets the stored entry apart from whatever is served. A success must make it
    // disappear and a failure must leave it in place, so both outcomes can be read from the cache.
    earlier["marker"] = "earlier";
    host.put(ConfigHost::kRuntimeConfig, earlier);
    Json served = valid_config();
    // The decoded configuration has no use for this member. Finding it in the cache after a
    // success shows that the served JSON itself was stored, not a version rebuilt from the decoded
    // struct.
    served["extra"] = {{"kept", true}};
    // The row's edit comes last, on top of the extra member, so a row can remove or replace
    // anything in the served body.
    c.change(served);
    host.serve_config(served);
    auto r = runtime::block_on(ai_config::fetch_and_update_runtime_ai_config(host.handle()));
    if (c.message.empty()) {
      ASSERT_TRUE(r) << r.error().display();
      EXPECT_EQ(host.cached(), served);  // stored as sent, unknown members included
    } else {
      // Stopping here matters because the next line reads the error, which exists only when the
      // fetch failed.
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), AppError(c.kind, c.message));
      // A refused configuration must not touch the cache: the application goes on with the last
      // one that passed, marker included.
      EXPECT_EQ(host.cached(), earlier);
    }
  }
}

TEST(RuntimeConfigFetch, RecordsTheLoadErrorForAnUnreadableBody) {
  ConfigHost host;
  // Here "tasks" is a number where an object is needed, so decoding fails before any rule about
  // providers or tasks is applied. The empty provider list, itself an error, is never reported.
  host.serve_config(Json{{"tasks", 5}, {"providers", Json::array()}});
  auto r = runtime::block_on(ai_config::fetch_and_update_runtime_ai_config(host.handle()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::SerializationError);
  // The two texts differ on purpose: the caller gets the bare decoding message, while the
  // application state keeps the same message behind a prefix that tells what was being loaded.
  EXPECT_EQ(host.app_state->get_config_load_error(), "Failed to deserialize runtime AI config: " + r.error().message());
  // Nothing was put in the cache beforehand, so null means that the unreadable body was not stored
  // either.
  EXPECT_TRUE(host.cached().is_null());
}

// Three failures that have nothing to do with the content of the configuration: no client in the
// slot, an error status from the server, and a cache that cannot be locked. Each block has its own
// host.
TEST(RuntimeConfigFetch, ServerAndSlotFailuresPassThroughUntouched) {
  {
    ConfigHost host(HostOptions{.fill_slot = false});
    auto r = runtime::block_on(ai_config::fetch_and_update_runtime_ai_config(host.handle()));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(),
              AppError::InitializationError("API client not initialized. Please select a server region and log in."));
    // A missing client is a state before login, not a failed load, so the fetch leaves the load
    // error unset.
    EXPECT_FALSE(host.app_state->get_config_load_error());
  }
  {
    ConfigHost host;
    const std::string body = R"({"message":"down","code":503,"error_type":null})";
    host.server.set_fixed("GET", "/api/config/desktop-runtime-config", fake_server::Reply::json(503, body));
    auto r = runtime::block_on(ai_config::fetch_and_update_runtime_ai_config(host.handle()));
    ASSERT_FALSE(r);
    // The expected error is computed with the shared mapping function. The test thus pins that the
    // fetch adds nothing to it, and stays valid if the wording of the mapping changes.
    EXPECT_EQ(r.error(), api_clients::map_server_proxy_error(503, body));
  }
  {
    ConfigHost host;
    host.serve_config(valid_config());
    // The served configuration is valid, so the fetch gets through all its checks and can fail
    // only when it takes the lock to store the result.
    host.cache->poison();
    auto r = runtime::block_on(ai_config::fetch_and_update_runtime_ai_config(host.handle()));
    const std::string text =
        "Failed to acquire cache lock to store runtime AI config: poisoned lock: another task failed inside";
    EXPECT_EQ(r.error(), AppError::ConfigError(text));
    // Unlike the decoding failure, this one is recorded word for word as it was returned, with no
    // further prefix.
    EXPECT_EQ(host.app_state->get_config_load_error(), text);
  }
}

// ---- the rule-based validator ----

models::RuntimeAIConfig decode(const Json& j) {
  // Decoding is separate from judging: zero tokens, an empty model or no providers at all still
  // decode, and are left for the rules to find. Callers must pass JSON that the model type
  // accepts.
  auto c = models::RuntimeAIConfig::from_json(j);
  EXPECT_TRUE(c) << c.error().display();
  return *c;
}

// One expected error of a report. The field is empty when the finding concerns a task that is
// absent as a whole, since there is then no single field to point at.
struct Finding {
  std::string location;
  std::string message;
  std::optional<std::string> field;
  Severity severity;
};

// The errors must be complete and in report order, not just present. The expected outcome is given
// separately because errors alone do not fail a report: in these rows it fails exactly when one of
// them is Critical.
struct RuleCase {
  const char* name;
  std::function<void(Json&)> change;
  std::vector<Finding> errors;  // beyond those of the valid configuration (none)
  bool passed;
};

TEST(ConfigValidator, RulesReportWithSeverities) {
  // Severity can depend on the task: zero max tokens is Critical for video_analysis but High for
  // text_improvement, so only the first fails the report. One edit can also trip several rules: an
  // empty model is first "not found" for model_availability and then "empty" for a later rule.
  // With no providers, each of the two tasks gets its own lookup error besides the general ones.
  const std::vector<RuleCase> cases = {
      {"valid", [](Json&) {}, {}, true},
      {"video_analysis max tokens 0", [](Json& c) { task(c, "video_analysis")["maxTokens"] = 0; },
       {{"TaskConfig[video_analysis]", "Max tokens is 0", "max_tokens", Severity::Critical}}, false},
      {"text_improvement max tokens 0", [](Json& c) { task(c, "text_improvement")["maxTokens"] = 0; },
       {{"TaskConfig[text_improvement]", "Max tokens is 0", "max_tokens", Severity::High}}, true},
      {"empty model", [](Json& c) { task(c, "video_analysis")["model"] = ""; },
       {{"TaskConfig[video_analysis]", "Model '' not found in available providers", "model", Severity::Critical},
        {"TaskConfig[video_analysis]", "Model is empty", "model", Severity::Critical}},
       false},
      {"temperature out of range", [](Json& c) { task(c, "text_improvement")["temperature"] = 3; },
       {{"TaskConfig[text_improvement]", "Temperature 3 is out of range [0.0, 2.0]", "temperature", Severity::High}},
       true},
      {"excessive precision", [](Json& c) { task(c, "text_improvement")["temperature"] = 0.123; },
       {{"TaskConfig[text_improvement]", "Temperature has excessive precision (should be rounded to 2 decimal places)",
         "temperature", Severity::Low}},
       true},
      {"duplicate id", [](Json& c) { c["providers"][1]["models"].push_back(c["providers"][1]["models"][0]); },
       {{"Provider[OpenAI]", "Duplicate model ID: openai/gpt-4o", "models", Severity::Medium}}, true},
      {"video_analysis missing", [](Json& c) { c["tasks"].erase("video_analysis"); },
       {{"TaskConfig[video_analysis]", "Task configuration is missing from server", std::nullopt, Severity::Critical}},
       false},
      {"no providers", [](Json& c) { c["providers"] = Json::array(); },
       {{"RuntimeAIConfig", "No models available from any provider", "providers", Severity::Critical},
        {"TaskConfig[text_improvement]", "Model 'openai/gpt-4o' not found in available providers", "model",
         Severity::Critical},
        {"TaskConfig[video_analysis]", "Model 'google/gemini' not found in available providers", "model",
         Severity::Critical},
        {"RuntimeAIConfig", "No providers configured", "providers", Severity::Critical}},
       false},
      {"no tasks", [](Json& c) { c["tasks"] = Json::object(); },
       {{"RuntimeAIConfig", "No task configurations found", "tasks", Severity::Critical},
        {"TaskConfig[video_analysis]", "Task configuration is missing from server", std::nullopt, Severity::Critical}},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json j = valid_config();
    c.change(j);
    // The app handle is left empty, so these results must come from the decoded configuration
    // alone.
    auto report = ai_config::ConfigValidator().validate_complete_configuration(decode(j), {});
    EXPECT_EQ(report.passed, c.passed);
    // Rules run in the order of their names: model_availability, parameter_ranges,
    // provider_consistency, required_configs, task_type_configurations.
    ASSERT_EQ(report.errors.size(), c.errors.size());
    // The size was asserted first, so the index is valid in both lists. The index is printed with
    // a mismatch because all the rows share these four lines.
    for (std::size_t i = 0; i < c.errors.size(); ++i) {
      EXPECT_EQ(report.errors[i].location, c.errors[i].location) << i;
      EXPECT_EQ(report.errors[i].message, c.errors[i].message) << i;
      EXPECT_EQ(report.errors[i].field, c.errors[i].field) << i;
      EXPECT_EQ(report.errors[i].severity, c.errors[i].severity) << i;
    }
  }
}

TEST(ConfigValidator, WarningsAndTheFailFastMessage) {
  Json j = valid_config();
  // Unlike video_analysis, whose absence is Critical, this task is optional, so removing it gives
  // only a warning.
  j["tasks"].erase("text_improvement");
  // Copying a known task gives "foo" an available model and good parameters. The only thing left
  // to say about it is that no task type has that name.
  j["tasks"]["foo"] = j["tasks"]["video_analysis"];
  // A provider without models is a warning for the validator, whereas the fetch checks reject it
  // with "Provider 1 has no models". The validator alone is therefore more lenient than a fetch.
  j["providers"].push_back(Json{{"provider", {{"code", "e"}, {"name", "Empty"}}}, {"models", Json::array()}});
  auto report = ai_config::ConfigValidator().validate_complete_configuration(decode(j), {});
  std::vector<std::string> warnings;
  // Location and message are joined so that one comparison covers the whole list, its order and
  // its length: one provider warning, six optional tasks and the unknown "foo".
  for (const auto& w : report.warnings) warnings.push_back(w.location + ": " + w.message);
  EXPECT_EQ(warnings, (std::vector<std::string>{
                          "Provider[Empty]: Provider has no models configured",
                          "TaskConfig[voice_transcription]: Optional task configuration is missing from server",
                          "TaskConfig[text_improvement]: Optional task configuration is missing from server",
                          "TaskConfig[task_refinement]: Optional task configuration is missing from server",
                          "TaskConfig[generic_llm_stream]: Optional task configuration is missing from server",
                          "TaskConfig[streaming]: Optional task configuration is missing from server",
                          "TaskConfig[unknown]: Optional task configuration is missing from server",
                          "TaskConfig[foo]: Configuration exists on server but no corresponding task type found",
                      }));
  // The same eight warnings are present here, and they must not stop the start.
  EXPECT_TRUE(ai_config::ConfigValidator().fail_fast_on_invalid_config(decode(j), {}));

  Json bad = valid_config();
  task(bad, "video_analysis")["maxTokens"] = 0;
  // This edit is made second but reported first, because model_availability runs before
  // parameter_ranges. The optional tasks missing from the valid configuration still cause
  // warnings, and the message leaves them out.
  task(bad, "text_improvement")["model"] = "gone";
  auto r = ai_config::ConfigValidator().fail_fast_on_invalid_config(decode(bad), {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), AppError::ConfigError("CRITICAL CONFIGURATION VALIDATION FAILURES - APPLICATION CANNOT START:\n"
                                             "TaskConfig[text_improvement]: Model 'gone' not found in available "
                                             "providers\nTaskConfig[video_analysis]: Max tokens is 0"));
}

TEST(ConfigValidator, RegisteredRuleReplacesOneOfTheSameName) {
  // The stub reports one Critical error whatever it is given, so its effect shows even with a
  // configuration that every built-in rule accepts.
  struct Always final : ai_config::ValidationRule {
    std::string name() const override { return "required_configs"; }
    ai_config::ValidationResult validate(const models::RuntimeAIConfig&, const framework::AppHandle&) const override {
      return {{{"X", "always", std::nullopt, Severity::Critical}}, {}, false};
    }
    bool is_critical() const override { return true; }
  };
  ai_config::ConfigValidator v;
  v.register_rule("required_configs", std::make_unique<Always>());
  // The count stays at five: registering under a taken name swaps the rule, where adding it would
  // give six.
  EXPECT_EQ(v.rule_count(), 5u);
  // "X: always" must be the only finding, as the four remaining rules have nothing critical to say
  // about a valid configuration.
  EXPECT_EQ(v.fail_fast_on_invalid_config(decode(valid_config()), {}).error().message(),
            "CRITICAL CONFIGURATION VALIDATION FAILURES - APPLICATION CANNOT START:\nX: always");
}

// One host goes through the states in turn: no entry, an entry that does not decode, a valid
// entry, and a lock that cannot be taken. No request is involved; the check works on what the
// cache holds.
TEST(ConfigValidator, StartupValidationReadsTheCache) {
  ConfigHost host;
  EXPECT_EQ(ai_config::validate_startup_configuration(host.handle()).error(),
            AppError::ConfigError("Runtime AI config not found in cache"));
  host.put(ConfigHost::kRuntimeConfig, Json{{"tasks", 1}});
  EXPECT_EQ(ai_config::validate_startup_configuration(host.handle()).error().kind(), ErrorKind::SerializationError);
  host.put(ConfigHost::kRuntimeConfig, valid_config());
  EXPECT_TRUE(ai_config::validate_startup_configuration(host.handle()));
  // The valid entry is still in place, so the lock alone can cause this failure. Its text says
  // "config cache lock", which tells it apart from the error for a failed store.
  host.cache->poison();
  EXPECT_EQ(ai_config::validate_startup_configuration(host.handle()).error(),
            AppError::ConfigError("Failed to acquire config cache lock: poisoned lock: another task failed inside"));
}

}  // namespace
}  // namespace vantrel::config_test
