/*
 * Keeps the cached runtime AI configuration in step with the server's. A refresh puts the fetched
 * value into a one-entry map, runs the checks on that map, and only then locks the cache and
 * copies the entry in. Change detection fetches the value too, hashes it and the cached one in the
 * same way, and compares the two numbers. A difference leads to a refresh with a fetch of its own.
 * The cache's lock is taken after the awaits of a coroutine, so it is not held while one is
 * suspended.
 */
#include "ai_config/config_cache_service.hpp"

#include <algorithm>

#include "ai_config/config_common.hpp"
#include "ai_config/siphash.hpp"
#include "runtime/json.hpp"
#include "runtime/log.hpp"

namespace vantrel::ai_config {
namespace {

using models::RuntimeAIConfig;
using Json = nlohmann::json;

const log::Logger* logger() { return log::get("app::ai_config::config_cache_service"); }

// Turns the null pointer of cache_of into an error, so callers may dereference a successful result
// without a null test.
Result<std::shared_ptr<ConfigCache>> require_cache(const framework::AppHandle& app) {
  auto cache = cache_of(app);
  if (!cache) return fail(AppError::ConfigError("Configuration cache is not registered"));
  return cache;
}

// The sort in normalize_json_for_hashing relies on this test: its comparator reads "name" as a
// string reference, which would throw for an element without one.
bool has_string_name(const Json& element) {
  if (!element.is_object()) return false;
  auto it = element.find("name");
  return it != element.end() && it->is_string();
}

}  // namespace

// ---- refresh ----

runtime::Task<Status> refresh_config_cache(framework::AppHandle app) {
  auto server = co_await get_config_server(app);
  if (!server) co_return fail(std::move(server).error());
  co_return co_await fetch_and_cache_server_configurations(std::move(app), std::move(*server));
}

runtime::Task<Status> fetch_and_cache_server_configurations(framework::AppHandle app,
                                                             std::shared_ptr<ConfigServer> server) {
  auto value = co_await server->get_runtime_ai_config();
  if (!value) co_return fail(std::move(value).error());
  CacheMap server_configs;
  server_configs.emplace(std::string(kRuntimeAiConfigKey), std::move(*value));
  // The checks must come before the lock and the loop below, because the loop overwrites the old
  // entry and nothing restores it.
  if (auto ok = validate_runtime_config_before_cache(server_configs); !ok) co_return ok;
  auto cache = require_cache(app);
  if (!cache) co_return fail(std::move(cache).error());
  // No co_await may be added below this line, or the cache would stay locked while the coroutine
  // is suspended.
  auto guard = (*cache)->lock();
  if (!guard) co_return fail(AppError::ConfigError("Failed to update configuration cache: " + guard.error()));
  // Assigns key by key instead of replacing the map, so entries under other keys survive a
  // refresh.
  for (auto& [key, entry] : server_configs) guard->map()[key] = std::move(entry);
  co_return Status{};
}

Status validate_runtime_config_before_cache(const CacheMap& server_configs) {
  // The three stages run in order and the first failure ends them, so a missing required task is
  // reported only once the configuration decodes and is consistent.
  auto it = server_configs.find(std::string(kRuntimeAiConfigKey));
  if (it == server_configs.end()) return fail(AppError::ConfigError("Runtime AI config missing from server response"));
  auto config = RuntimeAIConfig::from_json(it->second);
  if (!config) return fail(AppError::ConfigError("Invalid runtime AI config format: " + config.error().message()));
  if (auto ok = validate_configuration_consistency(*config); !ok) return ok;
  return validate_all_task_types_have_configs(*config);
}

Status validate_configuration_consistency(const RuntimeAIConfig& config) {
  // Problems are collected so that one error lists them all. With no providers, a single task with
  // model "", temperature 2.5 and max_tokens 0 adds four messages, the provider check adds a
  // fifth, and the text starts with "failed with 5 errors".
  std::vector<std::string> messages;
  for (const auto& [key, task] : config.tasks) {
    if (trim(task.model).empty()) messages.push_back("Task '" + key + "': model name is empty");
    if (!temperature_in_range(task.temperature))
      messages.push_back("Task '" + key + "': temperature " + temperature_text(task.temperature) +
                         " is out of valid range [0.0, 2.0]");
    if (task.max_tokens == 0) messages.push_back("Task '" + key + "': max_tokens must be positive, got 0");
    // The id is compared untrimmed, so a model name with a leading space passes the empty test
    // above but matches only a provider id with the same space.
    if (!model_offered(config, task.model))
      messages.push_back("Task '" + key + "': model '" + task.model + "' not found in any provider");
  }
  if (config.providers.empty()) {
    messages.push_back("No providers configured");
  } else {
    // Providers are named by their zero-based position: the second one is reported as "Provider
    // 1".
    for (std::size_t i = 0; i < config.providers.size(); ++i)
      if (config.providers[i].models.empty())
        messages.push_back("Provider " + std::to_string(i) + " has no models configured");
  }
  if (messages.empty()) return {};
  return fail(AppError::ConfigError("Configuration validation failed with " + std::to_string(messages.size()) +
                                    " errors:\n" + join(messages, "\n")));
}

Status validate_all_task_types_have_configs(const RuntimeAIConfig& config) {
  std::vector<std::string> missing, unknown;
  // A missing required type is an error, while an unknown key is only logged, so a server that
  // adds task types does not block the refresh.
  if (!config.tasks.contains(std::string(kRequiredTaskType))) missing.emplace_back(kRequiredTaskType);
  for (const auto& [key, task] : config.tasks)
    if (!is_task_type_text(key)) unknown.push_back(key);
  if (!missing.empty())
    return fail(AppError::ConfigError(
        "TaskType configuration validation FAILED: Missing configurations for required TaskType variants: " +
        join(missing, ", ") +
        ". Every TaskType enum variant that requires LLM MUST have a corresponding configuration."));
  if (!unknown.empty())
    logger()->debug(
        "Runtime AI config has unknown task keys that will be ignored: {}. These may be new task types added by the "
        "server that this client version doesn't recognize yet.",
        join(unknown, ", "));
  return {};
}

// ---- change detection ----

Json normalize_json_for_hashing(const Json& value) {
  if (value.is_object()) {
    Json out = Json::object();  // members come out in byte-wise key order
    for (auto it = value.begin(); it != value.end(); ++it) out[it.key()] = normalize_json_for_hashing(it.value());
    return out;
  }
  if (value.is_array()) {
    // Sorting pointers avoids moving whole JSON elements; each one is copied once, when its
    // normalized form is built below.
    std::vector<const Json*> order;
    order.reserve(value.size());
    for (const auto& element : value) order.push_back(&element);
    // Ordering by name is a consistent ordering only when every element has a string name;
    // otherwise the array keeps its input order.
    if (std::all_of(order.begin(), order.end(), [](const Json* e) { return has_string_name(*e); })) {
      // Lists that differ only in the order of distinct names come out equal: names b, a and names
      // a, b both give a, b. Elements with the same name keep their input order, so swapping those
      // still changes the hash.
      std::stable_sort(order.begin(), order.end(), [](const Json* a, const Json* b) {
        return a->at("name").get_ref<const std::string&>() < b->at("name").get_ref<const std::string&>();
      });
    }
    Json out = Json::array();
    for (const Json* element : order) out.push_back(normalize_json_for_hashing(*element));
    return out;
  }
  return value;
}

std::uint64_t map_hash(const CacheMap& entries) {
  // The keys must be the same in each call, since hashes from separate calls are compared with
  // each other.
  SipHasher13 hasher(0, 0);
  for (const auto& [key, value] : entries) {  // std::map: byte-wise key order
    hasher.write(key);
    // The byte 0xFF does not occur in valid UTF-8, so it marks where a key or a value ends.
    // Without it, key "a1" with value 2 and key "a" with value 12 would both feed the bytes a12.
    hasher.write_byte(0xFF);
    hasher.write(runtime::json::to_text(normalize_json_for_hashing(value)));
    hasher.write_byte(0xFF);
  }
  return hasher.finish();
}

Result<std::uint64_t> get_cached_config_hash(const framework::AppHandle& app) {
  auto cache = require_cache(app);
  if (!cache) return fail(std::move(cache).error());
  auto guard = (*cache)->lock();
  if (!guard) return fail(AppError::ConfigError("Failed to calculate cached config hash: " + guard.error()));
  CacheMap covered;
  auto it = guard->map().find(std::string(kRuntimeAiConfigKey));
  // Copies the entry into the same one-entry shape that get_server_config_hash builds, so equal
  // content gives equal hashes. With nothing cached the hasher gets no bytes, and detection then
  // reports a difference that leads to the first fill.
  if (it != guard->map().end()) covered.emplace(it->first, it->second);
  return map_hash(covered);
}

runtime::Task<Result<std::uint64_t>> get_server_config_hash(framework::AppHandle app) {
  auto server = co_await get_config_server(app);
  if (!server) co_return fail(std::move(server).error());
  auto value = co_await (*server)->get_runtime_ai_config();
  if (!value) co_return fail(std::move(value).error());
  CacheMap server_configs;
  // The value is hashed without being decoded or checked. If the refresh rejects it, the old entry
  // stays and the next cycle finds the difference again.
  server_configs.emplace(std::string(kRuntimeAiConfigKey), std::move(*value));
  co_return map_hash(server_configs);
}

runtime::Task<Result<bool>> detect_server_configuration_changes(framework::AppHandle app) {
  auto server_hash = co_await get_server_config_hash(app);
  if (!server_hash) co_return fail(std::move(server_hash).error());
  auto cached_hash = get_cached_config_hash(app);
  if (!cached_hash) co_return fail(std::move(cached_hash).error());
  co_return *server_hash != *cached_hash;
}

runtime::Task<Status> force_cache_refresh_on_mismatch(framework::AppHandle app) {
  co_return co_await refresh_config_cache(std::move(app));
}

runtime::Task<void> auto_sync_cycle(framework::AppHandle app) {
  auto changed = co_await detect_server_configuration_changes(app);
  // The first test asks whether detection succeeded, the second for its answer; after a failed
  // detection the cycle ends and the next tick tries again.
  if (changed && *changed) {
    auto refreshed = co_await force_cache_refresh_on_mismatch(app);
    (void)refreshed;
  }
}

runtime::IntervalHandle start_auto_sync_cache_service(framework::AppHandle app, AutoSyncOptions options) {
  logger()->info("Starting auto-sync cache service");
  // The lambda keeps its own handle and auto_sync_cycle takes one by value, so each coroutine owns
  // the handle it uses across its awaits.
  std::function<runtime::Task<void>()> tick = [app]() { return auto_sync_cycle(app); };
  return runtime::spawn_interval("auto_sync_cache_with_server", options.first_delay, options.period, std::move(tick));
}

}  // namespace vantrel::ai_config
