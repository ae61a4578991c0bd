#pragma once
// The cache health monitor: every 300 s (first after 10 s) a snapshot of the configuration
// cache (entries, time since the last repair, entries whose own _timestamp is too old, a score
// and a verdict) goes to the log; an unhealthy cache is repaired: stale entries removed, the
// configuration refreshed from the server, the time of the repair recorded under
// _cache_metadata_last_refresh.

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "ai_config/config_cache.hpp"
#include "error/app_error.hpp"
#include "framework/app_handle.hpp"
#include "runtime/interval.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"

namespace vantrel::ai_config {

struct CacheHealthMetrics {
  std::uint64_t cache_size = 0;
  std::uint64_t last_refresh_timestamp = 0;
  std::uint64_t cache_age_seconds = 0;
  std::uint64_t stale_entries_count = 0;
  double health_score = 0;
  bool is_healthy = false;

  // "CacheHealthMetrics { cache_size: 1, ..., health_score: 1.0, is_healthy: true }"
  std::string debug_string() const;
};

struct HealthMonitorOptions {
  runtime::Duration first_delay = std::chrono::seconds(10);
  runtime::Duration period = std::chrono::seconds(300);
};

class CacheHealthMonitor {
 public:
  explicit CacheHealthMonitor(framework::AppHandle app);

  std::uint64_t max_cache_age_seconds() const noexcept { return max_cache_age_seconds_; }
  std::uint64_t check_interval_seconds() const noexcept { return check_interval_seconds_; }

  // One tick of the loop: check, log, repair when unhealthy. Never fails.
  runtime::Task<void> monitor_tick() const;
  Result<CacheHealthMetrics> cache_health_check() const;
  std::uint64_t get_last_refresh_timestamp(const CacheMap& snapshot) const;
  std::uint64_t count_stale_entries(const CacheMap& snapshot) const;
  static std::optional<std::uint64_t> extract_timestamp_from_value(const nlohmann::json& value);
  double calculate_health_score(std::uint64_t cache_size, std::uint64_t cache_age_seconds,
                                std::uint64_t stale_entries_count) const;
  runtime::Task<Status> handle_unhealthy_cache() const;
  Status invalidate_stale_cache_entries() const;
  Status update_last_refresh_timestamp() const;

 private:
  bool is_stale(std::uint64_t timestamp, std::uint64_t now) const noexcept;

  framework::AppHandle app_;
  std::uint64_t max_cache_age_seconds_ = 600;
  std::uint64_t check_interval_seconds_ = 300;
};

// Builds a monitor and starts its loop: first check after first_delay, then every period.
// Always succeeds; the handle stops the loop (the program never stops it).
runtime::Task<Result<runtime::IntervalHandle>> initialize_cache_health_monitor(framework::AppHandle app,
                                                                               HealthMonitorOptions options = {});

}  // namespace vantrel::ai_config
