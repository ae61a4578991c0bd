#pragma once
// The server's runtime AI configuration: providers with their models and the model settings of
// each task type. Read from the cached JSON tree, written back to the page. Keys are camelCase
// both ways; every key is written, absent optionals as null.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "error/app_error.hpp"

namespace vantrel::models {

// One task type's settings, keyed by the task type's text form in RuntimeAIConfig::tasks.
struct TaskSpecificModelConfig {
  std::string model;
  std::uint32_t max_tokens = 0;
  float temperature = 0;
  std::optional<std::string> system_prompt;
  // Carried unchanged: each element as the JSON value that was read.
  std::optional<std::vector<nlohmann::json>> copy_buttons;
  std::optional<std::vector<std::string>> allowed_models;

  // Out of line so that users of this header need not see nlohmann::json in full.
  TaskSpecificModelConfig();
  ~TaskSpecificModelConfig();
  TaskSpecificModelConfig(const TaskSpecificModelConfig&);
  TaskSpecificModelConfig(TaskSpecificModelConfig&&) noexcept;
  TaskSpecificModelConfig& operator=(const TaskSpecificModelConfig&);
  TaskSpecificModelConfig& operator=(TaskSpecificModelConfig&&) noexcept;
  friend bool operator==(const TaskSpecificModelConfig&, const TaskSpecificModelConfig&);

  static Result<TaskSpecificModelConfig> from_json(const nlohmann::json& value, std::string_view path = {});
  nlohmann::ordered_json to_json() const;
};

struct ProviderInfo {
  std::string code;
  std::string name;

  friend bool operator==(const ProviderInfo&, const ProviderInfo&) = default;
  static Result<ProviderInfo> from_json(const nlohmann::json& value, std::string_view path = {});
  nlohmann::ordered_json to_json() const;
};

struct ModelInfo {
  std::string id;
  std::string name;
  std::string provider;
  std::string provider_name;
  std::optional<std::string> description;
  std::optional<std::uint32_t> context_window;
  std::string price_input_per_million;
  std::string price_output_per_million;
  std::optional<std::string> price_cache_read;
  std::optional<std::string> price_cache_write;

  friend bool operator==(const ModelInfo&, const ModelInfo&) = default;
  static Result<ModelInfo> from_json(const nlohmann::json& value, std::string_view path = {});
  nlohmann::ordered_json to_json() const;
};

struct ProviderWithModels {
  ProviderInfo provider;
  std::vector<ModelInfo> models;

  friend bool operator==(const ProviderWithModels&, const ProviderWithModels&) = default;
  static Result<ProviderWithModels> from_json(const nlohmann::json& value, std::string_view path = {});
  nlohmann::ordered_json to_json() const;
};

struct CodexCliSettings {
  std::optional<std::string> preferred_model;
  std::optional<std::string> mini_model;
  std::optional<std::string> fallback_model;
  std::optional<std::map<std::string, std::string>> model_overrides;
  std::optional<std::string> reasoning_effort;
  std::optional<std::string> mini_reasoning_effort;

  friend bool operator==(const CodexCliSettings&, const CodexCliSettings&) = default;
  static Result<CodexCliSettings> from_json(const nlohmann::json& value, std::string_view path = {});
  nlohmann::ordered_json to_json() const;
};

struct RuntimeAIConfig {
  // Keyed by task type text ("voice_transcription"); keys naming no task type are kept too.
  std::map<std::string, TaskSpecificModelConfig> tasks;
  std::vector<ProviderWithModels> providers;
  std::optional<std::uint32_t> max_concurrent_jobs;
  std::optional<CodexCliSettings> codex_cli;

  friend bool operator==(const RuntimeAIConfig&, const RuntimeAIConfig&) = default;
  // Reads the JSON tree cached under `runtime_ai_config`; fails with JsonError.
  static Result<RuntimeAIConfig> from_json(const nlohmann::json& value, std::string_view path = {});
  nlohmann::ordered_json to_json() const;
  // Compact JSON text: {"tasks":{...},"providers":[...],"maxConcurrentJobs":..,"codexCli":..}
  std::string to_json_string() const;
};

// The result bodies of the provider list and the task configuration map.
std::string providers_to_json_string(const std::vector<ProviderWithModels>& providers);
std::string task_configs_to_json_string(const std::map<std::string, TaskSpecificModelConfig>& tasks);

}  // namespace vantrel::models
