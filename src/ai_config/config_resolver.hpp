#pragma once
// Model settings of a task: the model, temperature and token limit, each taken from the first
// source that has it: the caller's override, the per-project setting stored under
// "project_task_settings:{project hash}:{task}:{model|temperature|maxTokens}", the task's default
// in the cached runtime AI configuration.

#include <cstdint>
#include <optional>
#include <string>

#include "error/app_error.hpp"
#include "framework/app_handle.hpp"
#include "models/runtime_ai_config.hpp"
#include "models/task_type.hpp"
#include "runtime/task.hpp"

namespace vantrel::ai_config {

struct ModelSettings {
  std::string model;
  float temperature = 0;
  std::uint32_t max_tokens = 0;
  friend bool operator==(const ModelSettings&, const ModelSettings&) = default;
};

// Always a value on success (the optional stands for task types without a language model).
runtime::Task<Result<std::optional<ModelSettings>>> resolve_model_settings(
    framework::AppHandle app, std::string project_directory, models::TaskType task_type,
    std::optional<std::string> model_override, std::optional<float> temperature_override,
    std::optional<std::uint32_t> max_tokens_override);

// The cached configuration after the completeness check of validate_runtime_config.
Result<models::RuntimeAIConfig> get_runtime_ai_config_from_cache(const framework::AppHandle& app);
// ConfigurationError for the first failing check (providers, models, context windows, the
// video_analysis task and its values, max_concurrent_jobs).
Status validate_runtime_config(const models::RuntimeAIConfig& config);

// The task defaults, each wrapped as ConfigError "Failed to get ... for task {}: {}".
Result<std::string> get_task_model(const framework::AppHandle& app, models::TaskType task_type);
Result<float> get_task_temperature(const framework::AppHandle& app, std::optional<models::TaskType> task_type);
Result<std::uint32_t> get_task_max_tokens(const framework::AppHandle& app, std::optional<models::TaskType> task_type);

// "project_task_settings:{hash}:{snake task}:{field}"
std::string project_task_setting_key(std::string_view project_directory, models::TaskType task_type,
                                     std::string_view field);
// camelCase and PascalCase to snake_case; snake_case stays unchanged.
std::string to_snake_case(std::string_view text);

}  // namespace vantrel::ai_config
