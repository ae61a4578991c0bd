/*
 * Scores a copy of the configuration cache on a timer and repairs the cache when the verdict is
 * unhealthy. A tick runs cache_health_check, which copies the map under its lock and works out
 * age, stale count and score from the copy. An unhealthy result leads to handle_unhealthy_cache,
 * which removes stale entries, awaits a refresh and records the time from which later checks
 * measure age.
 */
#include "ai_config/cache_health_monitor.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "ai_config/config_cache_service.hpp"
#include "ai_config/config_common.hpp"
#include "runtime/json.hpp"
#include "runtime/log.hpp"

namespace vantrel::ai_config {
namespace {

const log::Logger* logger() { return log::get("app::ai_config::cache_health_monitor"); }

// The unsigned test comes first because nlohmann also reports unsigned values as integers, and a
// value above the int64_t maximum would not survive the signed read. Negative numbers, floats such
// as 5.0 and non-numbers give nullopt.
std::optional<std::uint64_t> non_negative_integer(const nlohmann::json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer()) {
    auto i = v.get<std::int64_t>();
    if (i >= 0) return static_cast<std::uint64_t>(i);
  }
  return std::nullopt;
}

// to_chars writes the shortest text that reads back as the same double, so 1.0 comes out as "1"
// and gets ".0" appended. Text with a point, an exponent or the n of nan and inf stays as it is.
std::string score_text(double d) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d);
  std::string s(buf, res.ptr);
  if (s.find_first_of(".en") == std::string::npos) s += ".0";
  return s;
}

// Takes the shared_ptr by value so that the coroutine frame holds its own reference and the
// monitor outlives the tick's suspensions.
runtime::Task<void> monitor_tick_of(std::shared_ptr<const CacheHealthMonitor> monitor) {
  co_await monitor->monitor_tick();
}

}  // namespace

std::string CacheHealthMetrics::debug_string() const {
  return "CacheHealthMetrics { cache_size: " + std::to_string(cache_size) +
         ", last_refresh_timestamp: " + std::to_string(last_refresh_timestamp) +
         ", cache_age_seconds: " + std::to_string(cache_age_seconds) +
         ", stale_entries_count: " + std::to_string(stale_entries_count) + ", health_score: " + score_text(health_score) +
         ", is_healthy: " + (is_healthy ? "true" : "false") + " }";
}

CacheHealthMonitor::CacheHealthMonitor(framework::AppHandle app) : app_(std::move(app)) {}

// A timestamp ahead of the clock counts as age 0 instead of wrapping round. With the limit at 600
// s, an age of 600 is still fresh and 601 is stale.
bool CacheHealthMonitor::is_stale(std::uint64_t timestamp, std::uint64_t now) const noexcept {
  const std::uint64_t age = now > timestamp ? now - timestamp : 0;
  return age > max_cache_age_seconds_;
}

std::optional<std::uint64_t> CacheHealthMonitor::extract_timestamp_from_value(const nlohmann::json& value) {
  if (!value.is_object()) return std::nullopt;
  auto it = value.find("_timestamp");
  if (it == value.end()) return std::nullopt;
  return non_negative_integer(*it);
}

// A missing, negative or non-integer record falls back to the current time, which gives an age of
// 0.
std::uint64_t CacheHealthMonitor::get_last_refresh_timestamp(const CacheMap& snapshot) const {
  const std::uint64_t now = unix_seconds();
  auto it = snapshot.find(std::string(kLastRefreshKey));
  if (it != snapshot.end())
    if (auto t = non_negative_integer(it->second)) return *t;
  return now;
}

std::uint64_t CacheHealthMonitor::count_stale_entries(const CacheMap& snapshot) const {
  const std::uint64_t now = unix_seconds();
  std::uint64_t stale = 0;
  for (const auto& [key, value] : snapshot) {
    if (key.starts_with(kMetadataPrefix)) continue;
    if (auto t = extract_timestamp_from_value(value); t && is_stale(*t, now)) ++stale;
  }
  return stale;
}

// The base is 1.0, or 0.1 for an empty map. Age costs nothing up to half the limit, then its
// factor falls in a line to 0.6 at the limit and drops to 0.3 beyond it. For 10 entries, 2 of them
// stale, at age 450 of 600: r is 0.75, the age factor 0.8, the stale factor 0.9 and the score
// 0.72.
double CacheHealthMonitor::calculate_health_score(std::uint64_t cache_size, std::uint64_t cache_age_seconds,
                                                  std::uint64_t stale_entries_count) const {
  const double r = static_cast<double>(cache_age_seconds) / static_cast<double>(max_cache_age_seconds_);
  double score = cache_size > 0 ? 1.0 : 0.1;
  if (r > 1.0)
    score *= 0.3;
  else if (r > 0.5)
    score *= (r + (-0.5)) * (-0.8) + 1.0;
  if (cache_size > 0)
    score *= (static_cast<double>(stale_entries_count) / static_cast<double>(cache_size)) * (-0.5) + 1.0;
  // std::max would hand a NaN score back, since comparing with NaN is false, so NaN is tested
  // first.
  score = std::isnan(score) ? 0.0 : std::max(score, 0.0);
  return std::min(score, 1.0);
}

Result<CacheHealthMetrics> CacheHealthMonitor::cache_health_check() const {
  logger()->info("Performing cache health check");
  auto cache = cache_of(app_);
  if (!cache) return fail(AppError::ConfigError("Failed to access cache: configuration cache is not registered"));
  CacheMap snapshot;
  {
    auto guard = cache->lock();
    if (!guard) {
      logger()->error("Failed to acquire cache lock during health check: {}", guard.error());
      return fail(AppError::ConfigError("Failed to access cache: " + guard.error()));
    }
    snapshot = guard->map();
  }
  CacheHealthMetrics m;
  m.cache_size = snapshot.size();
  const std::uint64_t now = unix_seconds();
  m.last_refresh_timestamp = get_last_refresh_timestamp(snapshot);
  m.stale_entries_count = count_stale_entries(snapshot);
  // get_last_refresh_timestamp reads the clock again after now was taken, so its fallback can be
  // later than now; the comparison keeps the unsigned subtraction from wrapping.
  m.cache_age_seconds = now > m.last_refresh_timestamp ? now - m.last_refresh_timestamp : 0;
  m.health_score = calculate_health_score(m.cache_size, m.cache_age_seconds, m.stale_entries_count);
  m.is_healthy = m.health_score >= 0.7 || m.cache_age_seconds <= max_cache_age_seconds_;
  logger()->info("Cache health metrics: {}", m.debug_string());
  return m;
}

Status CacheHealthMonitor::invalidate_stale_cache_entries() const {
  logger()->info("Invalidating stale cache entries");
  auto cache = cache_of(app_);
  if (!cache) return fail(AppError::ConfigError("Failed to invalidate cache: configuration cache is not registered"));
  auto guard = cache->lock();
  if (!guard) {
    logger()->error("Failed to acquire cache lock for invalidation: {}", guard.error());
    return fail(AppError::ConfigError("Failed to invalidate cache: " + guard.error()));
  }
  const std::uint64_t now = unix_seconds();
  // Keys are gathered first because erasing inside the range-for would invalidate its iterator.
  // The recorded refresh time needs no prefix test here: it is a bare number, and only objects
  // yield a _timestamp.
  std::vector<std::string> keys;
  for (const auto& [key, value] : guard->map())
    if (auto t = extract_timestamp_from_value(value); t && is_stale(*t, now)) keys.push_back(key);
  for (const auto& key : keys) {
    guard->map().erase(key);
    logger()->info("Removed stale cache entry: {}", key);
  }
  return {};
}

Status CacheHealthMonitor::update_last_refresh_timestamp() const {
  auto cache = cache_of(app_);
  if (!cache) return fail(AppError::ConfigError("Failed to update cache metadata: configuration cache is not registered"));
  auto guard = cache->lock();
  if (!guard) {
    logger()->error("Failed to update cache timestamp: {}", guard.error());
    return fail(AppError::ConfigError("Failed to update cache metadata: " + guard.error()));
  }
  const std::uint64_t now = unix_seconds();
  guard->map()[std::string(kLastRefreshKey)] = now;
  logger()->info("Updated cache refresh timestamp to: {}", now);
  return {};
}

// The time is recorded last, so a failed removal or refresh returns before the cache can look
// newly repaired. The helper that removes entries drops its lock on return, so this method holds
// none while the refresh is awaited.
runtime::Task<Status> CacheHealthMonitor::handle_unhealthy_cache() const {
  logger()->info("Handling unhealthy cache - triggering refresh");
  if (auto ok = invalidate_stale_cache_entries(); !ok) co_return ok;
  auto refreshed = co_await refresh_config_cache(app_);
  if (!refreshed) co_return refreshed;
  if (auto ok = update_last_refresh_timestamp(); !ok) co_return ok;
  logger()->info("Successfully handled unhealthy cache");
  co_return Status{};
}

runtime::Task<void> CacheHealthMonitor::monitor_tick() const {
  auto metrics = cache_health_check();
  if (!metrics) {
    logger()->error("Cache health check failed: {}", metrics.error().display());
    co_return;
  }
  if (metrics->is_healthy) {
    logger()->info("Cache health check passed. Health score: {:.2f}, Size: {} entries", metrics->health_score,
                   metrics->cache_size);
    co_return;
  }
  logger()->warn("Cache health check failed. Health score: {:.2f}, Age: {}s", metrics->health_score,
                 metrics->cache_age_seconds);
  auto repaired = co_await handle_unhealthy_cache();
  if (!repaired) logger()->error("Failed to handle unhealthy cache: {}", repaired.error().display());
}

runtime::Task<Result<runtime::IntervalHandle>> initialize_cache_health_monitor(framework::AppHandle app,
                                                                               HealthMonitorOptions options) {
  logger()->info("Initializing cache health monitor");
  auto monitor = std::make_shared<const CacheHealthMonitor>(std::move(app));
  logger()->info("Starting cache health monitoring service");
  std::function<runtime::Task<void>()> tick = [monitor]() { return monitor_tick_of(monitor); };
  auto handle = runtime::spawn_interval("cache_health_monitor", options.first_delay, options.period, std::move(tick));
  logger()->info("Cache health monitor initialized successfully");
  co_return handle;
}

}  // namespace vantrel::ai_config
