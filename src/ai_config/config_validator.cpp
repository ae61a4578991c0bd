/*
 * Checks a RuntimeAIConfig with separate rules and merges their findings into one report. Each
 * rule fills its own ValidationResult and closes it with finish; ConfigValidator runs the rules
 * and counts the Critical errors across them. fail_fast_on_invalid_config turns that report into a
 * single status, which the startup functions apply to a given configuration or to the cached one.
 * The rules keep no state and do not rely on each other, so one defect can be reported by several
 * of them.
 */
#include "ai_config/config_validator.hpp"

#include <cmath>
#include <set>

#include "ai_config/config_common.hpp"
#include "runtime/log.hpp"

namespace vantrel::ai_config {
namespace {

using models::RuntimeAIConfig;

const log::Logger* logger() { return log::get("app::ai_config::config_validator"); }

std::string task_location(std::string_view key) { return "TaskConfig[" + std::string(key) + "]"; }
std::string provider_location(std::string_view name) { return "Provider[" + std::string(name) + "]"; }

// Must be the last step of a rule, since an error added afterwards would not show in passed. Only
// Critical matters: a result with three High errors still passes.
void finish(ValidationResult& r) {
  r.passed = true;
  for (const auto& e : r.errors)
    if (e.severity == Severity::Critical) r.passed = false;
}

}  // namespace

// Looks only at whether the two containers are empty. A single provider without models satisfies
// this rule and is caught by ModelAvailabilityRule instead.
ValidationResult RequiredConfigRule::validate(const RuntimeAIConfig& config, const framework::AppHandle&) const {
  ValidationResult r;
  if (config.providers.empty())
    r.errors.push_back({"RuntimeAIConfig", "No providers configured", "providers", Severity::Critical});
  if (config.tasks.empty())
    r.errors.push_back({"RuntimeAIConfig", "No task configurations found", "tasks", Severity::Critical});
  finish(r);
  return r;
}

ValidationResult ModelAvailabilityRule::validate(const RuntimeAIConfig& config, const framework::AppHandle&) const {
  ValidationResult r;
  if (total_models(config) == 0)
    r.errors.push_back({"RuntimeAIConfig", "No models available from any provider", "providers", Severity::Critical});
  std::set<std::string, std::less<>> ids;
  for (const auto& p : config.providers)
    for (const auto& m : p.models) ids.insert(m.id);
  // Without any models the set is empty, so each task is reported on top of the general error: no
  // models and three tasks give four Critical errors.
  for (const auto& [key, task] : config.tasks)
    if (!ids.contains(task.model))
      r.errors.push_back({task_location(key), "Model '" + task.model + "' not found in available providers", "model",
                          Severity::Critical});
  finish(r);
  return r;
}

// Compares in both directions: the checked task types are looked up in the configuration, then the
// configuration's keys are tested against the known task types.
ValidationResult TaskTypeConfigurationRule::validate(const RuntimeAIConfig& config, const framework::AppHandle&) const {
  ValidationResult r;
  for (auto type : kCheckedTaskTypes) {
    const std::string key(type);
    // Decides the weight of a gap: a missing required task is a Critical error, any other missing
    // task only a warning.
    const bool required = type == kRequiredTaskType;
    auto it = config.tasks.find(key);
    if (it == config.tasks.end()) {
      if (required)
        r.errors.push_back({task_location(key), "Task configuration is missing from server", std::nullopt,
                            Severity::Critical});
      else
        r.warnings.push_back({task_location(key), "Optional task configuration is missing from server"});
      continue;
    }
    const auto& task = it->second;
    // For an optional task an empty model or zero tokens is High and does not fail this rule.
    // ModelAvailabilityRule still reports the empty model as Critical unless some provider lists
    // an empty id.
    const Severity severity = required ? Severity::Critical : Severity::High;
    if (task.model.empty()) r.errors.push_back({task_location(key), "Model is empty", "model", severity});
    if (task.max_tokens == 0) r.errors.push_back({task_location(key), "Max tokens is 0", "max_tokens", severity});
    // Stays High even for the required task, so a temperature alone does not fail the report. On
    // the fetch path validate_runtime_config_before_cache has already refused such a value.
    if (!temperature_in_range(task.temperature))
      r.errors.push_back({task_location(key),
                          "Temperature " + temperature_text(task.temperature) + " is out of range [0.0, 2.0]",
                          "temperature", Severity::High});
  }
  for (const auto& [key, task] : config.tasks)
    if (!is_task_type_text(key))
      r.warnings.push_back({task_location(key), "Configuration exists on server but no corresponding task type found"});
  finish(r);
  return r;
}

ValidationResult ProviderConsistencyRule::validate(const RuntimeAIConfig& config, const framework::AppHandle&) const {
  ValidationResult r;
  for (const auto& p : config.providers) {
    if (p.models.empty()) r.warnings.push_back({provider_location(p.provider.name), "Provider has no models configured"});
    // The set is new for each provider, so the same id under two providers is accepted. Within one
    // provider each repeat adds an error: an id listed three times gives two.
    std::set<std::string, std::less<>> seen;
    for (const auto& m : p.models)
      if (!seen.insert(m.id).second)
        r.errors.push_back({provider_location(p.provider.name), "Duplicate model ID: " + m.id, "models", Severity::Medium});
  }
  finish(r);
  return r;
}

ValidationResult ParameterRangeRule::validate(const RuntimeAIConfig& config, const framework::AppHandle&) const {
  ValidationResult r;
  for (const auto& [key, task] : config.tasks) {
    const float t = task.temperature;
    const float rounded = std::round(t * 100.0f) / 100.0f;  // halves away from zero, all in 32 bits
    // The tolerance absorbs the inexact binary form of decimal fractions. For example, 0.756
    // rounds to 0.76 and differs by 0.004, so it is reported; 0.7004 rounds to 0.70 and differs by
    // 0.0004, so it is accepted.
    if (std::fabs(t - rounded) > 0.001f)
      r.errors.push_back({task_location(key), "Temperature has excessive precision (should be rounded to 2 decimal places)",
                          "temperature", Severity::Low});
  }
  finish(r);
  return r;
}

// The order of these calls has no effect, because the map sorts by name: model_availability runs
// first and task_type_configurations last. Each key equals the name() of its rule.
ConfigValidator::ConfigValidator() {
  register_rule("task_type_configurations", std::make_unique<TaskTypeConfigurationRule>());
  register_rule("model_availability", std::make_unique<ModelAvailabilityRule>());
  register_rule("provider_consistency", std::make_unique<ProviderConsistencyRule>());
  register_rule("parameter_ranges", std::make_unique<ParameterRangeRule>());
  register_rule("required_configs", std::make_unique<RequiredConfigRule>());
}

// Takes over ownership of the rule, which must not be null because validation calls through the
// pointer without a test.
void ConfigValidator::register_rule(std::string name, std::unique_ptr<ValidationRule> rule) {
  rules_[std::move(name)] = std::move(rule);
}

ValidationResult ConfigValidator::validate_complete_configuration(const RuntimeAIConfig& config,
                                                                  const framework::AppHandle& app) const {
  logger()->info("Starting comprehensive configuration validation with {} rules", rules_.size());
  ValidationResult report;
  std::size_t critical = 0;
  for (const auto& [name, rule] : rules_) {
    ValidationResult r = rule->validate(config, app);
    for (auto& e : r.errors) {
      if (e.severity == Severity::Critical) ++critical;
      report.errors.push_back(std::move(e));
    }
    for (auto& w : r.warnings) report.warnings.push_back(std::move(w));
    // is_critical affects only this log line. The outcome depends on the severities, so a Critical
    // error from a rule that is not critical also fails the report.
    if (!r.passed && rule->is_critical()) logger()->error("Critical validation rule '{}' failed", rule->name());
  }
  report.passed = critical == 0;
  return report;
}

Status ConfigValidator::fail_fast_on_invalid_config(const RuntimeAIConfig& config,
                                                    const framework::AppHandle& app) const {
  ValidationResult report = validate_complete_configuration(config, app);
  if (!report.passed) {
    std::vector<std::string> lines;
    // The text lists Critical errors only; findings of lower severity stay in the report and do
    // not reach the returned error.
    for (const auto& e : report.errors)
      if (e.severity == Severity::Critical) lines.push_back(e.location + ": " + e.message);
    std::string text = "CRITICAL CONFIGURATION VALIDATION FAILURES - APPLICATION CANNOT START:\n" + join(lines, "\n");
    logger()->error("{}", text);
    return fail(AppError::ConfigError(std::move(text)));
  }
  for (const auto& w : report.warnings) logger()->warn("Configuration warning in {}: {}", w.location, w.message);
  logger()->info("Configuration validation passed startup requirements");
  return {};
}

Status validate_startup_configuration(const RuntimeAIConfig& config, const framework::AppHandle& app) {
  logger()->info("Starting comprehensive startup validation");
  ConfigValidator validator;
  if (auto ok = validator.fail_fast_on_invalid_config(config, app); !ok) return ok;
  const std::size_t models = total_models(config);
  if (models == 0)
    return fail(AppError::ConfigError(
        "CRITICAL: No models available from any provider. Application cannot function without LLM models."));
  logger()->info("Model availability validation passed: {} models available", models);
  logger()->info("Comprehensive startup validation completed successfully");
  return {};
}

Status validate_startup_configuration(const framework::AppHandle& app) {
  CachedConfig cached = read_cached_config(app);
  switch (cached.state) {
    // Only this state goes on to the validation; the others return before cached.config is read.
    case CachedConfig::State::ok: break;
    case CachedConfig::State::no_cache:
    case CachedConfig::State::absent: return fail(AppError::ConfigError("Runtime AI config not found in cache"));
    case CachedConfig::State::poisoned:
      return fail(AppError::ConfigError("Failed to acquire config cache lock: " + cached.error));
    case CachedConfig::State::corrupt:
      return fail(AppError::SerializationError("Failed to deserialize runtime config: " + cached.error));
  }
  return validate_startup_configuration(cached.config, app);
}

}  // namespace vantrel::ai_config
