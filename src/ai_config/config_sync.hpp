#pragma once
// ConfigSyncManager: fetches the runtime AI configuration again when the last synchronisation
// (config_last_sync_timestamp, Unix milliseconds) is older than one hour or when the cached
// configuration fails a quick integrity check, and records each successful synchronisation.

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "db_utils/settings_repository.hpp"
#include "error/app_error.hpp"
#include "framework/app_handle.hpp"
#include "runtime/interval.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"

namespace vantrel::ai_config {

inline constexpr std::string_view kLastSyncKey = "config_last_sync_timestamp";
inline constexpr std::int64_t kStaleAfterMillis = 3'600'000;

// The stored timestamp text as a signed decimal (optional sign, digits only); 0 for anything else.
std::int64_t parse_sync_timestamp(std::string_view text) noexcept;

class ConfigSyncManager {
 public:
  ConfigSyncManager(framework::AppHandle app, std::shared_ptr<db_utils::SettingsRepository> settings);

  runtime::Task<Status> auto_sync_if_needed() const;
  runtime::Task<Status> force_sync() const;
  runtime::Task<Result<bool>> is_config_stale() const;
  runtime::Task<void> clear_stale_cache() const;
  // True when the cached configuration looks usable.
  Result<bool> check_config_integrity() const;

 private:
  framework::AppHandle app_;
  std::shared_ptr<db_utils::SettingsRepository> settings_;
};

struct ConfigSyncOptions {
  runtime::Duration first_delay = std::chrono::seconds(0);
  runtime::Duration period = std::chrono::seconds(1800);
};

// One check at once; only when it succeeds the periodic check starts (its handle is returned).
// Without a registered SettingsRepository: InitializationError.
runtime::Task<Result<runtime::IntervalHandle>> initialize_config_sync(framework::AppHandle app,
                                                                      ConfigSyncOptions options = {});

}  // namespace vantrel::ai_config
