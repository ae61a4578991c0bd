#pragma once
// The rule-based configuration validator: named rules over a RuntimeAIConfig producing a report
// of errors (with a severity) and warnings, the fail-fast check that turns Critical errors into
// one ConfigError, and the start-up validation run on a configuration before it is installed.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "error/app_error.hpp"
#include "framework/app_handle.hpp"
#include "models/runtime_ai_config.hpp"

namespace vantrel::ai_config {

enum class Severity : std::uint8_t { Critical, High, Medium, Low };

struct ValidationError {
  std::string location;  // "RuntimeAIConfig", "TaskConfig[<key>]", "Provider[<name>]"
  std::string message;
  std::optional<std::string> field;
  Severity severity = Severity::Critical;
  friend bool operator==(const ValidationError&, const ValidationError&) = default;
};

struct ValidationWarning {
  std::string location;
  std::string message;
  friend bool operator==(const ValidationWarning&, const ValidationWarning&) = default;
};

struct ValidationResult {
  std::vector<ValidationError> errors;
  std::vector<ValidationWarning> warnings;
  bool passed = true;  // false exactly when errors holds a Critical error
};

class ValidationRule {
 public:
  virtual ~ValidationRule() = default;
  virtual std::string name() const = 0;
  // Never fails: every finding is data. `app` is available to rules that need the application.
  virtual ValidationResult validate(const models::RuntimeAIConfig& config, const framework::AppHandle& app) const = 0;
  virtual bool is_critical() const = 0;
};

class RequiredConfigRule final : public ValidationRule {
 public:
  std::string name() const override { return "required_configs"; }
  ValidationResult validate(const models::RuntimeAIConfig& config, const framework::AppHandle& app) const override;
  bool is_critical() const override { return true; }
};

class ModelAvailabilityRule final : public ValidationRule {
 public:
  std::string name() const override { return "model_availability"; }
  ValidationResult validate(const models::RuntimeAIConfig& config, const framework::AppHandle& app) const override;
  bool is_critical() const override { return true; }
};

class TaskTypeConfigurationRule final : public ValidationRule {
 public:
  std::string name() const override { return "task_type_configurations"; }
  ValidationResult validate(const models::RuntimeAIConfig& config, const framework::AppHandle& app) const override;
  bool is_critical() const override { return true; }
};

class ProviderConsistencyRule final : public ValidationRule {
 public:
  std::string name() const override { return "provider_consistency"; }
  ValidationResult validate(const models::RuntimeAIConfig& config, const framework::AppHandle& app) const override;
  bool is_critical() const override { return false; }
};

class ParameterRangeRule final : public ValidationRule {
 public:
  std::string name() const override { return "parameter_ranges"; }
  ValidationResult validate(const models::RuntimeAIConfig& config, const framework::AppHandle& app) const override;
  bool is_critical() const override { return false; }
};

class ConfigValidator {
 public:
  // The five rules above.
  ConfigValidator();
  // Stores the rule under the name, replacing one stored under it.
  void register_rule(std::string name, std::unique_ptr<ValidationRule> rule);
  std::size_t rule_count() const noexcept { return rules_.size(); }

  // Runs every rule (in the order of their names) and joins their findings.
  ValidationResult validate_complete_configuration(const models::RuntimeAIConfig& config,
                                                   const framework::AppHandle& app) const;
  // ConfigError "CRITICAL CONFIGURATION VALIDATION FAILURES - APPLICATION CANNOT START:\n..."
  // with one "location: message" line per Critical error; otherwise logs the warnings.
  Status fail_fast_on_invalid_config(const models::RuntimeAIConfig& config, const framework::AppHandle& app) const;

 private:
  std::map<std::string, std::unique_ptr<ValidationRule>> rules_;
};

// The start-up validation of a configuration: the fail-fast check, then the check that models
// exist ("CRITICAL: No models available from any provider. Application cannot function without
// LLM models.").
Status validate_startup_configuration(const models::RuntimeAIConfig& config, const framework::AppHandle& app);
// The same for the configuration held in the cache, read back under its mutex:
// ConfigError "Failed to acquire config cache lock: {}", ConfigError "Runtime AI config not found
// in cache", SerializationError "Failed to deserialize runtime config: {}".
Status validate_startup_configuration(const framework::AppHandle& app);

}  // namespace vantrel::ai_config
