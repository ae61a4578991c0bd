/*
 * Converts the server's runtime AI configuration between a JSON tree and nested C++ values.
 * RuntimeAIConfig is the root: it holds the task settings by task type text, the providers with
 * their models, and the optional Codex settings, and each of these types has its own from_json and
 * to_json. A reader collects its keys through an ObjectReader and ends in finish, which yields the
 * result. The last two functions write the providers or the task settings on their own.
 */
#include "models/runtime_ai_config.hpp"

#include "runtime/json.hpp"

namespace vantrel::models {

namespace json = runtime::json;

// Defaulted here, after runtime/json.hpp is included, because copying or destroying copy_buttons
// needs the complete JSON type, which the header only forward-declares. Defaulting them inside the
// class would bring that need back to each user of the header.
TaskSpecificModelConfig::TaskSpecificModelConfig() = default;
TaskSpecificModelConfig::~TaskSpecificModelConfig() = default;
TaskSpecificModelConfig::TaskSpecificModelConfig(const TaskSpecificModelConfig&) = default;
TaskSpecificModelConfig::TaskSpecificModelConfig(TaskSpecificModelConfig&&) noexcept = default;
TaskSpecificModelConfig& TaskSpecificModelConfig::operator=(const TaskSpecificModelConfig&) = default;
TaskSpecificModelConfig& TaskSpecificModelConfig::operator=(TaskSpecificModelConfig&&) noexcept = default;
// Written member by member, so a new field has to be added here by hand; otherwise two settings
// that differ only in it compare equal. RuntimeAIConfig's defaulted comparison relies on this
// operator for its tasks map. An absent allowed_models differs from an empty list, and temperature
// is compared exactly.
bool operator==(const TaskSpecificModelConfig& a, const TaskSpecificModelConfig& b) {
  return a.model == b.model && a.max_tokens == b.max_tokens && a.temperature == b.temperature &&
         a.system_prompt == b.system_prompt && a.copy_buttons == b.copy_buttons && a.allowed_models == b.allowed_models;
}

Result<TaskSpecificModelConfig> TaskSpecificModelConfig::from_json(const json::Value& v, std::string_view path) {
  json::ObjectReader r(v, "TaskSpecificModelConfig", path);
  TaskSpecificModelConfig c;
  r.required("model", c.model)
      .required("maxTokens", c.max_tokens)
      .required("temperature", c.temperature)
      .optional("systemPrompt", c.system_prompt)
      .optional("copyButtons", c.copy_buttons)
      .optional("allowedModels", c.allowed_models);
  // finish is called on the reader as an rvalue and receives the local value by move, so neither r
  // nor c may be used after this line.
  return std::move(r).finish(std::move(c));
}

json::OrderedValue TaskSpecificModelConfig::to_json() const {
  return json::ObjectWriter()
      .field("model", model)
      .field("maxTokens", max_tokens)
      .field("temperature", temperature)
      .field("systemPrompt", system_prompt)
      .field("copyButtons", copy_buttons)
      .field("allowedModels", allowed_models)
      .take();
}

Result<ProviderInfo> ProviderInfo::from_json(const json::Value& v, std::string_view path) {
  json::ObjectReader r(v, "ProviderInfo", path);
  ProviderInfo p;
  r.required("code", p.code).required("name", p.name);
  return std::move(r).finish(std::move(p));
}

json::OrderedValue ProviderInfo::to_json() const {
  return json::ObjectWriter().field("code", code).field("name", name).take();
}

Result<ModelInfo> ModelInfo::from_json(const json::Value& v, std::string_view path) {
  json::ObjectReader r(v, "ModelInfo", path);
  ModelInfo m;
  // Prices are held as text, not as floating point, so a price such as "0.10" keeps its digits
  // when it is written back. The provider key holds plain text here, whereas in ProviderWithModels
  // the same key holds a ProviderInfo.
  r.required("id", m.id)
      .required("name", m.name)
      .required("provider", m.provider)
      .required("providerName", m.provider_name)
      .optional("description", m.description)
      .optional("contextWindow", m.context_window)
      .required("priceInputPerMillion", m.price_input_per_million)
      .required("priceOutputPerMillion", m.price_output_per_million)
      .optional("priceCacheRead", m.price_cache_read)
      .optional("priceCacheWrite", m.price_cache_write);
  return std::move(r).finish(std::move(m));
}

json::OrderedValue ModelInfo::to_json() const {
  return json::ObjectWriter()
      .field("id", id)
      .field("name", name)
      .field("provider", provider)
      .field("providerName", provider_name)
      .field("description", description)
      .field("contextWindow", context_window)
      .field("priceInputPerMillion", price_input_per_million)
      .field("priceOutputPerMillion", price_output_per_million)
      .field("priceCacheRead", price_cache_read)
      .field("priceCacheWrite", price_cache_write)
      .take();
}

Result<ProviderWithModels> ProviderWithModels::from_json(const json::Value& v, std::string_view path) {
  json::ObjectReader r(v, "ProviderWithModels", path);
  ProviderWithModels p;
  r.required("provider", p.provider).required("models", p.models);
  return std::move(r).finish(std::move(p));
}

json::OrderedValue ProviderWithModels::to_json() const {
  return json::ObjectWriter().field("provider", provider).field("models", models).take();
}

Result<CodexCliSettings> CodexCliSettings::from_json(const json::Value& v, std::string_view path) {
  json::ObjectReader r(v, "CodexCliSettings", path);
  CodexCliSettings s;
  // No key is required, so an object that carries none of them leaves all six members empty. That
  // is still a present value: in RuntimeAIConfig it differs from a codex_cli that is absent.
  r.optional("preferredModel", s.preferred_model)
      .optional("miniModel", s.mini_model)
      .optional("fallbackModel", s.fallback_model)
      .optional("modelOverrides", s.model_overrides)
      .optional("reasoningEffort", s.reasoning_effort)
      .optional("miniReasoningEffort", s.mini_reasoning_effort);
  return std::move(r).finish(std::move(s));
}

json::OrderedValue CodexCliSettings::to_json() const {
  return json::ObjectWriter()
      .field("preferredModel", preferred_model)
      .field("miniModel", mini_model)
      .field("fallbackModel", fallback_model)
      .field("modelOverrides", model_overrides)
      .field("reasoningEffort", reasoning_effort)
      .field("miniReasoningEffort", mini_reasoning_effort)
      .take();
}

Result<RuntimeAIConfig> RuntimeAIConfig::from_json(const json::Value& v, std::string_view path) {
  json::ObjectReader r(v, "RuntimeAIConfig", path);
  RuntimeAIConfig c;
  // tasks goes into a std::map, which iterates in key order, so the order of the task types in the
  // source is not kept. providers is a vector and keeps its order.
  r.required("tasks", c.tasks)
      .required("providers", c.providers)
      .optional("maxConcurrentJobs", c.max_concurrent_jobs)
      .optional("codexCli", c.codex_cli);
  return std::move(r).finish(std::move(c));
}

json::OrderedValue RuntimeAIConfig::to_json() const {
  return json::ObjectWriter()
      .field("tasks", tasks)
      .field("providers", providers)
      .field("maxConcurrentJobs", max_concurrent_jobs)
      .field("codexCli", codex_cli)
      .take();
}

std::string RuntimeAIConfig::to_json_string() const { return json::to_text(to_json()); }

// Encodes the vector directly, so the text is a bare array without the enclosing object that
// to_json_string produces.
std::string providers_to_json_string(const std::vector<ProviderWithModels>& providers) {
  return json::to_text(json::encode(providers));
}

// Encodes the map alone: task type texts become the keys, with no "tasks" key around them.
std::string task_configs_to_json_string(const std::map<std::string, TaskSpecificModelConfig>& tasks) {
  return json::to_text(json::encode(tasks));
}

}  // namespace vantrel::models
