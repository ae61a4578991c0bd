#pragma once
// The configuration cache service: the refresh of runtime_ai_config from the server with its own
// consistency checks (any failure leaves the cache exactly as it was), and the change detection
// that compares the cached configuration with the server's by a SipHash-1-3 hash of their
// canonical JSON forms every 300 s and refreshes when they differ.

#include <cstdint>
#include <memory>

#include <nlohmann/json_fwd.hpp>

#include "ai_config/config_cache.hpp"
#include "ai_config/config_server.hpp"
#include "error/app_error.hpp"
#include "framework/app_handle.hpp"
#include "models/runtime_ai_config.hpp"
#include "runtime/interval.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"

namespace vantrel::ai_config {

// ---- refresh ----

runtime::Task<Status> refresh_config_cache(framework::AppHandle app);
runtime::Task<Status> fetch_and_cache_server_configurations(framework::AppHandle app,
                                                             std::shared_ptr<ConfigServer> server);
// The checks of a fetched map (its runtime_ai_config entry) before it is copied into the cache.
Status validate_runtime_config_before_cache(const CacheMap& server_configs);
Status validate_configuration_consistency(const models::RuntimeAIConfig& config);
Status validate_all_task_types_have_configs(const models::RuntimeAIConfig& config);

// ---- change detection ----

// The same content with object members in key order and every array whose elements are all
// objects with a string "name" ordered stably by that name; other arrays keep their order.
nlohmann::json normalize_json_for_hashing(const nlohmann::json& value);
// SipHash-1-3 (keys 0, 0) over key, 0xFF, compact canonical JSON, 0xFF for each entry in key order.
std::uint64_t map_hash(const CacheMap& entries);

// The hash of the one-entry map of the cached runtime_ai_config (the empty map when absent);
// other entries of the cache, such as the health monitor's bookkeeping, are not covered.
Result<std::uint64_t> get_cached_config_hash(const framework::AppHandle& app);
runtime::Task<Result<std::uint64_t>> get_server_config_hash(framework::AppHandle app);
// True when the server's configuration differs from the cached one.
runtime::Task<Result<bool>> detect_server_configuration_changes(framework::AppHandle app);
runtime::Task<Status> force_cache_refresh_on_mismatch(framework::AppHandle app);
// One cycle of the auto-sync task: detect, and refresh on a difference. Failures are dropped.
runtime::Task<void> auto_sync_cycle(framework::AppHandle app);

struct AutoSyncOptions {
  runtime::Duration first_delay = std::chrono::seconds(0);
  runtime::Duration period = std::chrono::seconds(300);
};
// The auto-sync task: logs "Starting auto-sync cache service" and runs a cycle at first_delay
// and then every period for as long as the handle is not cancelled.
runtime::IntervalHandle start_auto_sync_cache_service(framework::AppHandle app, AutoSyncOptions options = {});

}  // namespace vantrel::ai_config
