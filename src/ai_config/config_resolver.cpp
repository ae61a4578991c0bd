/*
 * Works out the model, temperature and token limit for a task. resolve_model_settings first checks
 * the task's entry in the cached configuration, then takes each value from the first source that
 * has it: the caller's override, the value stored for the project, or the cached configuration.
 * The last source is read through the get_task_ functions, which go through
 * get_runtime_ai_config_from_cache and so decode and validate the whole configuration on each
 * call. Errors carry a title, a message and a suggestion until a getter folds them into one line
 * of text.
 */
#include "ai_config/config_resolver.hpp"

#include <cctype>

#include "ai_config/config_common.hpp"
#include "db_utils/pool.hpp"
#include "db_utils/settings_repository.hpp"
#include "runtime/json.hpp"
#include "runtime/log.hpp"
#include "utils/hash_utils.hpp"

namespace vantrel::ai_config {
namespace {

using models::RuntimeAIConfig;
using models::TaskType;
namespace json = runtime::json;

const log::Logger* logger() { return log::get("app::ai_config::config_resolver"); }

AppError configuration(std::string_view title, std::string_view message, std::string_view suggestion,
                       std::optional<std::string_view> context = std::nullopt) {
  return error::config_error_with_context(title, message, suggestion, context);
}

std::string debug_of(std::optional<TaskType> t) {
  return t ? "Some(" + std::string(models::debug_name(*t)) + ")" : std::string("None");
}

// Passed along with the missing-task error to name the fields an entry needs; the checks
// themselves are written out by hand and do not read this list.
const std::vector<std::string> kRequiredFields{"model", "max_tokens", "temperature"};

// The check of step 2: the task's entry in the cached configuration.
Status check_task_entry(const framework::AppHandle& app, TaskType task_type) {
  const std::string task(models::to_string(task_type));
  // This is a decoded copy and the cache's lock is already released, so the checks below do not
  // hold up a refresh.
  CachedConfig cached = read_cached_config(app);
  switch (cached.state) {
    case CachedConfig::State::ok: break;
    // A cache that is not registered and a cache without the entry give the same error here, while
    // get_runtime_ai_config_from_cache tells them apart.
    case CachedConfig::State::no_cache:
    case CachedConfig::State::absent: return fail(AppError::ConfigError("Runtime AI config not found in cache"));
    case CachedConfig::State::poisoned:
      return fail(AppError::ConfigError("Failed to acquire config cache lock: " + cached.error));
    case CachedConfig::State::corrupt:
      return fail(AppError::SerializationError("Failed to deserialize runtime config: " + cached.error));
  }
  const auto& config = cached.config;
  auto it = config.tasks.find(task);
  if (it == config.tasks.end()) return fail(AppError::ConfigError("No configuration found for task type: " + task));
  const auto& entry = it->second;
  // Tested before the provider lookup, so that a blank model is reported as empty and not as an
  // unknown model.
  if (trim(entry.model).empty())
    return fail(AppError::ConfigError("Task '" + task + "' has empty model configuration"));
  if (entry.max_tokens == 0) return fail(AppError::ConfigError("Task '" + task + "' has zero max_tokens configuration"));
  if (!temperature_in_range(entry.temperature))
    return fail(AppError::ConfigError("Task '" + task + "' has invalid temperature " +
                                      temperature_text(entry.temperature) + " (must be 0.0-2.0)"));
  if (!model_offered(config, entry.model))
    return fail(AppError::ConfigError("Model '" + entry.model + "' for task '" + task +
                                      "' not found in available providers"));
  return {};
}

// A stored per-project value parsed as T, or none when nothing is stored.
template <typename T>
Result<std::optional<T>> parse_stored(const std::optional<std::string>& stored, std::string_view what) {
  // There are three outcomes: an error, an empty optional when nothing is stored, and a value.
  // Only the empty optional lets the caller fall back to the cached configuration; text that does
  // not parse is an error.
  if (!stored) return std::optional<T>();
  auto value = json::parse_strict(*stored);
  // Both branches of the conditional need the same type, so the parse failure is wrapped in a
  // Result<T> and leaves through the one test below.
  Result<T> typed = value ? json::read_as<T>(*value, what) : Result<T>(fail(std::move(value).error()));
  if (!typed) return fail(typed.error());
  return std::optional<T>(std::move(*typed));
}

}  // namespace

// Puts an underscore before each upper-case letter, except at the start or after an existing
// underscore, and lowers the letter. "maxTokens" gives "max_tokens", "Task_Type" gives
// "task_type", and "HTTPServer" gives "h_t_t_p_server". Text already in snake case comes out
// unchanged.
std::string to_snake_case(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // std::isupper and std::tolower have undefined behaviour for negative values other than EOF,
    // so a plain char that may be signed is converted first.
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (std::isupper(c)) {
      if (i > 0 && text[i - 1] != '_') out += '_';
      out += static_cast<char>(std::tolower(c));
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Only the task type is turned into snake case; the field goes in exactly as given, so "maxTokens"
// stays in camel case. Changing any part of this form would leave values stored under the old keys
// unfound.
std::string project_task_setting_key(std::string_view project_directory, TaskType task_type, std::string_view field) {
  return "project_task_settings:" + utils::generate_project_hash(project_directory) + ":" +
         to_snake_case(models::to_string(task_type)) + ":" + std::string(field);
}

// Stops at the first problem, unlike validate_configuration_consistency, which lists them all. It
// also asks for a context_window on each model and for max_concurrent_jobs, which the checks
// before caching do not look at.
Status validate_runtime_config(const RuntimeAIConfig& config) {
  logger()->debug("Validating runtime configuration completeness");
  if (config.providers.empty())
    return fail(configuration("No Providers Configured", "No AI providers are configured in the runtime configuration",
                              "Add at least one provider configuration with models"));
  for (const auto& p : config.providers) {
    const std::string& name = p.provider.name;
    if (p.models.empty())
      return fail(configuration("Provider Has No Models", "Provider '" + name + "' has no models configured",
                                "Add models to provider '" + name + "'"));
    for (const auto& m : p.models)
      if (!m.context_window)
        return fail(configuration("Model Missing Context Window",
                                  "Model '" + m.id + "' is missing context_window configuration",
                                  "Add context_window to model '" + m.id + "'", "Provider: " + name));
  }
  // Only the required task's entry is examined here. Entries of other tasks are checked by the
  // getters, each for the one field it returns.
  const std::string task(kRequiredTaskType);
  auto it = config.tasks.find(task);
  if (it == config.tasks.end()) return fail(error::missing_task_config_error(task, kRequiredFields));
  const auto& entry = it->second;
  if (entry.model.empty())
    return fail(configuration("Task Model Empty", "Task '" + task + "' has empty model configuration",
                              "Set a valid model for task '" + task + "'"));
  if (entry.max_tokens == 0)
    return fail(configuration("Task Max Tokens Invalid", "Task '" + task + "' has invalid max_tokens (0)",
                              "Set valid max_tokens for task '" + task + "'"));
  if (!temperature_in_range(entry.temperature))
    return fail(configuration("Task Temperature Invalid",
                              "Task '" + task + "' has invalid temperature (" + temperature_text(entry.temperature) + ")",
                              "Set temperature between 0.0 and 2.0 for task '" + task + "'"));
  if (!config.max_concurrent_jobs)
    return fail(configuration("Max Concurrent Jobs Not Configured", "max_concurrent_jobs is not configured",
                              "Add max_concurrent_jobs to server configuration"));
  logger()->debug("Runtime configuration validation passed");
  return {};
}

Result<RuntimeAIConfig> get_runtime_ai_config_from_cache(const framework::AppHandle& app) {
  logger()->debug("Getting runtime AI config from cache");
  CachedConfig cached = read_cached_config(app);
  // Each state other than ok returns from the switch, so the code below it works on a decoded
  // configuration.
  switch (cached.state) {
    case CachedConfig::State::ok: break;
    case CachedConfig::State::no_cache:
      return fail(configuration("Cache Not Initialized", "Config cache is not yet initialized",
                                "Wait for application initialization to complete or restart the application"));
    case CachedConfig::State::poisoned:
      return fail(configuration("Cache Lock Failed", "Failed to acquire cache lock: " + cached.error,
                                "Restart the application to clear lock contention"));
    case CachedConfig::State::absent:
      return fail(configuration("Configuration Missing", "Runtime AI configuration not found in cache",
                                "Refresh configuration from server or check server connection"));
    case CachedConfig::State::corrupt:
      logger()->error("Failed to deserialize runtime AI config from cache: {}", cached.error);
      return fail(configuration("Configuration Corrupt", "Failed to deserialize runtime AI config: " + cached.error,
                                "Clear cache and refresh configuration from server"));
  }
  // Runs on each read, so one gap fails the getters for all tasks: a model without a
  // context_window also stops get_task_max_tokens for a task that does not use that model.
  if (auto ok = validate_runtime_config(cached.config); !ok) return fail(ok.error());
  logger()->debug("Successfully retrieved and validated runtime AI config");
  // The explicit move is needed because config is a member of a local object, and a plain return
  // would copy it.
  return std::move(cached.config);
}

Result<std::string> get_task_model(const framework::AppHandle& app, TaskType task_type) {
  logger()->debug("Getting model for task: {}", models::debug_name(task_type));
  const std::string task(models::to_string(task_type));
  // The lambda gathers the different failures so that the code after it can put the task's name in
  // front of them in one place. It is called at once, which makes capturing by reference fine.
  auto inner = [&]() -> Result<std::string> {
    auto config = get_runtime_ai_config_from_cache(app);
    if (!config) return fail(config.error());
    auto it = config->tasks.find(task);
    // Must come before it->second is read. For a task other than the required one, validation has
    // not shown that an entry exists.
    if (it == config->tasks.end()) return fail(error::missing_task_config_error(task, kRequiredFields));
    const std::string& model = it->second.model;
    if (model.empty()) return fail(error::missing_model_config_error(task, all_model_ids(*config)));
    // The error lists the ids of all providers' models, so the reader can see what could be chosen
    // instead.
    if (!model_offered(*config, model)) return fail(error::model_not_available_error(model, task, all_model_ids(*config)));
    logger()->debug("Found model for task {}: {}", models::debug_name(task_type), model);
    // Returns a copy of the string, as model refers into config, which is destroyed when the
    // lambda ends.
    return model;
  };
  auto r = inner();
  if (!r)
    return fail(AppError::ConfigError("Failed to get model for task " + std::string(models::debug_name(task_type)) +
                                      ": " + r.error().display()));
  return r;
}

Result<float> get_task_temperature(const framework::AppHandle& app, std::optional<TaskType> task_type) {
  logger()->debug("Getting temperature for task: {}", debug_of(task_type));
  auto inner = [&]() -> Result<float> {
    // A missing type is an error and not a request for a default. The test must precede the
    // dereference below; the wrapper outside prints such a call as "None".
    if (!task_type)
      return fail(configuration("Missing Task Type", "No task type provided for temperature configuration",
                                "Provide a valid task type when requesting temperature configuration"));
    const std::string task(models::to_string(*task_type));
    auto config = get_runtime_ai_config_from_cache(app);
    if (!config) return fail(config.error());
    auto it = config->tasks.find(task);
    if (it == config->tasks.end()) return fail(error::missing_task_config_error(task, kRequiredFields));
    const float t = it->second.temperature;
    // For the required task this range was already tested during validation; for the others this
    // is the test that counts. A cached 2.5 ends here as an error, while 2.0 is returned.
    if (!temperature_in_range(t))
      return fail(error::invalid_config_value_error("temperature", temperature_text(t), "between 0.0 and 2.0", task));
    logger()->debug("Found temperature for task {}: {}", models::debug_name(*task_type), temperature_text(t));
    return t;
  };
  auto r = inner();
  if (!r)
    return fail(AppError::ConfigError("Failed to get temperature for task " + debug_of(task_type) + ": " +
                                      r.error().display()));
  return r;
}

Result<std::uint32_t> get_task_max_tokens(const framework::AppHandle& app, std::optional<TaskType> task_type) {
  logger()->debug("Getting max tokens for task: {}", debug_of(task_type));
  auto inner = [&]() -> Result<std::uint32_t> {
    if (!task_type)
      return fail(configuration("Missing Task Type", "No task type provided for max tokens configuration",
                                "Provide a valid task type when requesting max tokens configuration"));
    const std::string task(models::to_string(*task_type));
    auto config = get_runtime_ai_config_from_cache(app);
    if (!config) return fail(config.error());
    auto it = config->tasks.find(task);
    if (it == config->tasks.end()) return fail(error::missing_task_config_error(task, kRequiredFields));
    const std::uint32_t n = it->second.max_tokens;
    // Zero is the one value refused; no upper limit is applied here.
    if (n == 0) return fail(error::invalid_config_value_error("max_tokens", "0", "greater than 0", task));
    logger()->debug("Found max tokens for task {}: {}", models::debug_name(*task_type), n);
    return n;
  };
  auto r = inner();
  if (!r)
    return fail(AppError::ConfigError("Failed to get max_tokens for task " + debug_of(task_type) + ": " +
                                      r.error().display()));
  return r;
}

// On success the optional is filled in; each other way out is an error. The parameters are taken
// by value because the coroutine suspends at the database reads and must own what it uses
// afterwards.
runtime::Task<Result<std::optional<ModelSettings>>> resolve_model_settings(
    framework::AppHandle app, std::string project_directory, TaskType task_type,
    std::optional<std::string> model_override, std::optional<float> temperature_override,
    std::optional<std::uint32_t> max_tokens_override) {
  logger()->info("Validating resolved settings for task type: {}", models::debug_name(task_type));
  // Runs even when all three overrides are given, so a task without a valid entry in the cached
  // configuration fails before the database is touched.
  if (auto ok = check_task_entry(app, task_type); !ok) co_return fail(ok.error());
  logger()->info("Resolved settings validation passed for task type: {}", models::debug_name(task_type));

  auto pool = app.try_state<db_utils::DbPool>();
  // The pool is needed even if no stored value ends up being read, so a call made before the
  // database is ready fails whatever overrides it has.
  if (!pool)
    co_return fail(AppError::InitializationError(
        "Database pool not yet initialized. Please wait for app initialization to complete."));
  const db_utils::SettingsRepository settings(pool);
  ModelSettings out;

  // The three values are resolved separately and may come from different sources: the model from
  // an override, the temperature from the project's settings and the token limit from the cached
  // configuration.
  if (model_override) {
    out.model = std::move(*model_override);
  } else {
    std::string key = project_task_setting_key(project_directory, task_type, "model");
    auto stored = co_await settings.get_value(std::move(key));
    // A failed read ends the whole resolution; only a value that was never stored leads on to the
    // cached configuration.
    if (!stored) co_return fail(std::move(stored).error());
    auto parsed = parse_stored<std::string>(*stored, "model");
    if (!parsed) co_return fail(AppError::ConfigError("Failed to parse project model setting: " + parsed.error().message()));
    // parsed is a Result holding an optional: *parsed asks whether something was stored, and
    // **parsed is the value itself.
    if (*parsed) {
      out.model = std::move(**parsed);
    } else {
      // Reads the cache again after the await, so a refresh that finished in the meantime is
      // already seen here.
      auto model = get_task_model(app, task_type);
      if (!model) co_return fail(std::move(model).error());
      out.model = std::move(*model);
    }
  }

  // Tests whether an override is present, not its value, so an override of 0.0 is used and does
  // not fall through to the stored setting.
  if (temperature_override) {
    out.temperature = *temperature_override;
  } else {
    std::string key = project_task_setting_key(project_directory, task_type, "temperature");
    auto stored = co_await settings.get_value(std::move(key));
    if (!stored) co_return fail(std::move(stored).error());
    auto parsed = parse_stored<float>(*stored, "temperature");
    if (!parsed)
      co_return fail(AppError::ConfigError("Failed to parse project temperature setting: " + parsed.error().message()));
    if (*parsed) {
      out.temperature = **parsed;
    } else {
      // task_type turns into a filled optional here, so the getter's missing-type error cannot
      // arise from this call.
      auto t = get_task_temperature(app, task_type);
      if (!t) co_return fail(std::move(t).error());
      out.temperature = *t;
    }
  }

  if (max_tokens_override) {
    out.max_tokens = *max_tokens_override;
  } else {
    // The field is spelled in camel case in the stored key, although the cached configuration and
    // the error texts use max_tokens.
    std::string key = project_task_setting_key(project_directory, task_type, "maxTokens");
    auto stored = co_await settings.get_value(std::move(key));
    if (!stored) co_return fail(std::move(stored).error());
    auto parsed = parse_stored<std::uint32_t>(*stored, "maxTokens");
    if (!parsed)
      co_return fail(AppError::ConfigError("Failed to parse project max_tokens setting: " + parsed.error().message()));
    if (*parsed) {
      out.max_tokens = **parsed;
    } else {
      auto n = get_task_max_tokens(app, task_type);
      if (!n) co_return fail(std::move(n).error());
      out.max_tokens = *n;
    }
  }
  co_return std::optional<ModelSettings>(std::move(out));
}

}  // namespace vantrel::ai_config
