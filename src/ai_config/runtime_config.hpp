#pragma once
// Loading the runtime AI configuration from the server into the configuration cache under
// runtime_ai_config, after three layers of checks: the structure of providers and tasks (first
// failure wins), every known task type against the configuration (all failures listed), and
// the start-up validation of the rule-based validator. A configuration that fails any of them
// never reaches the cache; the earlier entry stays and keeps serving readers.

#include "ai_config/config_server.hpp"
#include "error/app_error.hpp"
#include "framework/app_handle.hpp"
#include "models/runtime_ai_config.hpp"
#include "runtime/task.hpp"

namespace vantrel::ai_config {

// Fetches, checks and installs the configuration. Sets AppState's config load error when the
// body is no RuntimeAIConfig and when the cache's mutex is poisoned.
runtime::Task<Status> fetch_and_update_runtime_ai_config(framework::AppHandle app);
// The same with a given server (the lookup of the client slot skipped).
runtime::Task<Status> fetch_and_update_runtime_ai_config(framework::AppHandle app, std::shared_ptr<ConfigServer> server);

// ConfigError with the first failure: "No providers configured", "Provider {} has no models",
// "Model in provider {} has empty ID", "Task '{}' has empty model", "Task '{}' has zero
// max_tokens", "Task '{}' has invalid temperature {}".
Status validate_runtime_config_before_cache(const models::RuntimeAIConfig& config);
// ConfigError "Task configuration validation FAILED:\n..." listing every failure.
Status validate_task_type_configurations(const models::RuntimeAIConfig& config);

}  // namespace vantrel::ai_config
