/*
 * Serves the runtime AI configuration to callers out of a cache. Two commands only read that cache
 * and return one part of it, while the fetch command first awaits an update from the server and
 * then reads the whole configuration back from the cache. All three go through read_cached, which
 * turns a cache state into either a configuration or an AppError. The row list at the end binds
 * the coroutines to their command names.
 */
#include "commands/config_rows.hpp"

#include "ai_config/config_common.hpp"
#include "ai_config/runtime_config.hpp"
#include "runtime/log.hpp"

namespace vantrel::commands {
namespace {

using models::RuntimeAIConfig;

const log::Logger* logger() { return log::get("app::commands::config_commands"); }

constexpr std::string_view kNotCached = "Runtime AI configuration not found in cache. Please refresh configuration.";
constexpr std::string_view kNotCachedAfterUpdate = "Runtime AI configuration not found in cache after update.";

// The caller supplies the text for a missing configuration, because the same state tells a reader
// to refresh first but tells the fetch command that its update left nothing behind. A missing
// cache and a missing entry give the same ConfigError and are not logged here; the poisoned and
// corrupt states are logged as errors before they are returned.
Result<RuntimeAIConfig> read_cached(const framework::AppHandle& app, std::string_view absent_text) {
  using State = ai_config::CachedConfig::State;
  ai_config::CachedConfig cached = ai_config::read_cached_config(app);
  switch (cached.state) {
    case State::ok: return std::move(cached.config);
    case State::no_cache:
    case State::absent: return fail(AppError::ConfigError(std::string(absent_text)));
    case State::poisoned:
      logger()->error("Failed to acquire cache lock: {}", cached.error);
      return fail(AppError::InternalError("Failed to read configuration cache: " + cached.error));
    case State::corrupt:
      logger()->error("Failed to deserialize runtime AI config from cache: {}", cached.error);
      return fail(AppError::SerializationError(cached.error));
  }
  // Each case above returns, so this is reached only if the state holds a value outside those
  // five. It also gives the function a result on the path after the switch.
  return fail(AppError::InternalError("unreachable"));
}

}  // namespace

runtime::Task<Result<std::vector<models::ProviderWithModels>>> get_providers_with_models(framework::AppHandle app) {
  auto config = read_cached(app, kNotCached);
  if (!config) co_return fail(std::move(config).error());
  co_return std::move(config->providers);
}

runtime::Task<Result<std::map<std::string, models::TaskSpecificModelConfig>>> get_default_task_configurations(
    framework::AppHandle app) {
  auto config = read_cached(app, kNotCached);
  if (!config) co_return fail(std::move(config).error());
  co_return std::move(config->tasks);
}

runtime::Task<Result<RuntimeAIConfig>> fetch_runtime_ai_config(framework::AppHandle app) {
  logger()->info("Fetching runtime AI configuration from server via command");
  auto fetched = co_await ai_config::fetch_and_update_runtime_ai_config(app);
  if (!fetched) co_return fail(std::move(fetched).error());
  // A fetch that reports success can still end in a ConfigError here, when the cache holds no
  // configuration afterwards.
  auto config = read_cached(app, kNotCachedAfterUpdate);
  if (!config) co_return fail(std::move(config).error());
  logger()->info("Runtime AI configuration fetched and updated successfully");
  co_return std::move(*config);
}

std::vector<CommandRow> config_command_rows() {
  using namespace rows;
  return {
      row<Mode::async, ErrorForm::serializable>("fetch_runtime_ai_config", params(app_handle()),
                                                &fetch_runtime_ai_config),
      row<Mode::async, ErrorForm::serializable>("get_default_task_configurations", params(app_handle()),
                                                &get_default_task_configurations),
      row<Mode::async, ErrorForm::serializable>("get_providers_with_models", params(app_handle()),
                                                &get_providers_with_models),
  };
}

}  // namespace vantrel::commands
