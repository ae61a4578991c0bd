/*
 * Fetches the runtime configuration, checks it in stages and stores it only after all of them have
 * passed. The JSON is converted to a RuntimeAIConfig for the checks, but the JSON value itself
 * goes into the cache. The stages run from basic shape through model count and task types to the
 * startup rules, and the first failure ends the run. Conversion and lock failures are also
 * recorded in the application state, while rejections by the checks are only returned.
 */
#include "ai_config/runtime_config.hpp"

#include "ai_config/config_common.hpp"
#include "ai_config/config_validator.hpp"
#include "app_state/app_state.hpp"
#include "runtime/json.hpp"
#include "runtime/log.hpp"

namespace vantrel::ai_config {
namespace {

using models::RuntimeAIConfig;

const log::Logger* logger() { return log::get("app::ai_config::runtime_config"); }

// Without a registered AppState nothing is recorded and the caller carries on, so its own error is
// still returned.
void record_load_error(const framework::AppHandle& app, const std::string& text) {
  if (auto state = app.try_state<app_state::AppState>()) state->set_config_load_error(text);
}

}  // namespace

// Stops at the first problem, unlike validate_task_type_configurations, which collects them. An
// empty task map passes here; the missing required task is found by that later function.
Status validate_runtime_config_before_cache(const RuntimeAIConfig& config) {
  logger()->info("Validating runtime configuration before caching");
  if (config.providers.empty()) return fail(AppError::ConfigError("No providers configured"));
  for (std::size_t i = 0; i < config.providers.size(); ++i) {
    const auto& p = config.providers[i];
    // Providers are named by their position counted from zero, so "Provider 0" is the first in the
    // list.
    if (p.models.empty()) return fail(AppError::ConfigError("Provider " + std::to_string(i) + " has no models"));
    // Trimming makes an id of blanks count as empty.
    for (const auto& m : p.models)
      if (trim(m.id).empty())
        return fail(AppError::ConfigError("Model in provider " + std::to_string(i) + " has empty ID"));
  }
  logger()->info("Validated {} models across {} providers", total_models(config), config.providers.size());
  // Covers every task, including keys that match no known task type, so bad values in an unknown
  // task reject the whole configuration although the later check merely warns about such keys.
  for (const auto& [key, task] : config.tasks) {
    if (trim(task.model).empty()) return fail(AppError::ConfigError("Task '" + key + "' has empty model"));
    if (task.max_tokens == 0) return fail(AppError::ConfigError("Task '" + key + "' has zero max_tokens"));
    if (!temperature_in_range(task.temperature))
      return fail(AppError::ConfigError("Task '" + key + "' has invalid temperature " +
                                        temperature_text(task.temperature)));
  }
  logger()->info("Runtime configuration pre-cache validation passed");
  return {};
}

// Gathers all findings before failing, so one error shows everything to be corrected. A task with
// zero tokens and an unlisted model adds two entries to the same "Invalid" line.
Status validate_task_type_configurations(const RuntimeAIConfig& config) {
  std::vector<std::string> missing, invalid, unknown;
  for (auto type : kCheckedTaskTypes) {
    const std::string key(type);
    auto it = config.tasks.find(key);
    if (it == config.tasks.end()) {
      // Other missing tasks are passed over silently here; TaskTypeConfigurationRule turns them
      // into warnings later in the fetch.
      if (type == kRequiredTaskType) missing.push_back(key);
      continue;
    }
    const auto& task = it->second;
    if (trim(task.model).empty()) invalid.push_back(key + ": model is empty or whitespace");
    if (task.max_tokens == 0) invalid.push_back(key + ": max_tokens must be positive, got 0");
    if (!temperature_in_range(task.temperature))
      invalid.push_back(key + ": temperature " + temperature_text(task.temperature) + " is out of range [0.0, 2.0]");
    if (!model_offered(config, task.model)) invalid.push_back(key + ": model '" + task.model + "' not found in any provider");
  }
  // Unknown keys never affect the result. They are logged ahead of the failure test, so the
  // warning appears even when the configuration is rejected.
  for (const auto& [key, task] : config.tasks)
    if (!is_task_type_text(key)) unknown.push_back(key);

  std::vector<std::string> lines;
  if (!missing.empty())
    lines.push_back("CRITICAL: Missing task configurations: " + join(missing, ", ") +
                    ". These task types are defined in the codebase but have no server configuration.");
  if (!invalid.empty()) lines.push_back("CRITICAL: Invalid task configurations: " + join(invalid, ", "));
  if (!unknown.empty())
    logger()->warn(
        "Unknown task configurations found in server database: {}. These will be ignored. Consider removing them from "
        "the database migration file.",
        join(unknown, ", "));
  if (!lines.empty()) {
    std::string text = "Task configuration validation FAILED:\n" + join(lines, "\n");
    logger()->error("{}", text);
    return fail(AppError::ConfigError(std::move(text)));
  }
  logger()->info("All task type configurations validated successfully");
  return {};
}

runtime::Task<Status> fetch_and_update_runtime_ai_config(framework::AppHandle app) {
  logger()->info("Fetching RuntimeAIConfig from server");
  auto server = co_await get_config_server(app);
  // Without a server client nothing has been requested and the cache is untouched.
  if (!server) co_return fail(std::move(server).error());
  co_return co_await fetch_and_update_runtime_ai_config(app, std::move(*server));
}

runtime::Task<Status> fetch_and_update_runtime_ai_config(framework::AppHandle app, std::shared_ptr<ConfigServer> server) {
  auto value = co_await server->get_runtime_ai_config();
  if (!value) co_return fail(std::move(value).error());

  // Conversion must leave the JSON value intact, because the same value is stored at the end.
  auto config = RuntimeAIConfig::from_json(*value);
  if (!config) {
    const std::string message = config.error().message();
    const std::string text = "Failed to deserialize runtime AI config: " + message;
    logger()->error("{}", text);
    logger()->error("Raw value: {}", runtime::json::to_text(*value));
    record_load_error(app, text);
    // The log and the application state get the prefixed text, while the returned error carries
    // the bare parser message.
    co_return fail(AppError::SerializationError(message));
  }
  if (auto ok = validate_runtime_config_before_cache(*config); !ok) co_return ok;
  const std::size_t models = total_models(*config);
  if (models == 0) {
    logger()->error("CRITICAL: No available models found in runtime AI configuration from server");
    co_return fail(AppError::ConfigError("No models available from server"));
  }
  logger()->info("Loaded {} models from server", models);
  if (auto ok = validate_task_type_configurations(*config); !ok) co_return ok;
  // The rule-based start-up validation runs on the configuration before it is installed, so a
  // configuration it rejects is never served and the earlier entry stays in place.
  if (auto ok = validate_startup_configuration(*config, app); !ok) co_return ok;

  auto cache = cache_of(app);
  if (!cache) co_return fail(AppError::ConfigError("Configuration cache is not registered"));
  {
    // The lock is taken only after the checks, and the block contains no co_await, so it is not
    // held during the request, the validation or a suspension.
    auto guard = cache->lock();
    if (!guard) {
      const std::string text = "Failed to acquire cache lock to store runtime AI config: " + guard.error();
      logger()->error("{}", text);
      record_load_error(app, text);
      co_return fail(AppError::ConfigError(text));
    }
    // Creates the entry or replaces the earlier one under the same key. The value is moved out
    // here and must not be used afterwards.
    guard->map()[std::string(kRuntimeAiConfigKey)] = std::move(*value);
  }
  logger()->info("Runtime AI configuration fetched and updated successfully");
  co_return Status{};
}

}  // namespace vantrel::ai_config
