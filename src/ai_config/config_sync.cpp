/*
 * Decides whether the runtime configuration must be fetched again, and does so.
 * auto_sync_if_needed looks first at the age of the stored timestamp, then at the cached content,
 * and calls force_sync when either is unsatisfactory. force_sync writes the timestamp as its last
 * step, so a failed fetch does not count as a synchronisation. initialize_config_sync runs one
 * check itself and then starts an interval whose ticks share a single manager.
 */
#include "ai_config/config_sync.hpp"

#include <charconv>
#include <set>

#include "ai_config/config_common.hpp"
#include "ai_config/runtime_config.hpp"
#include "runtime/log.hpp"

namespace vantrel::ai_config {
namespace {

const log::Logger* logger() { return log::get("app::ai_config::config_sync"); }

// A clock set before the epoch is clamped to 0; otherwise the fraction of a millisecond is
// dropped.
std::int64_t unix_millis() noexcept {
  auto since = runtime::system_now().time_since_epoch();
  if (since.count() < 0) return 0;
  return std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
}

// Takes the manager by value so that the coroutine owns a share of it while suspended. Failures
// end in the log, because the void result has no way to pass them on.
runtime::Task<void> periodic_sync_check(std::shared_ptr<const ConfigSyncManager> manager) {
  logger()->debug("Running background configuration sync check");
  auto result = co_await manager->auto_sync_if_needed();
  if (!result) logger()->error("Background configuration sync failed: {}", result.error().display());
}

}  // namespace

// Malformed text gives 0, which is_config_stale reads as a synchronisation at the epoch, so a
// damaged timestamp leads to a new fetch and not to an error. For example, "+15" gives 15, while
// "-" and "1 5" give 0.
std::int64_t parse_sync_timestamp(std::string_view text) noexcept {
  if (text.empty()) return 0;
  bool negative = false;
  // The sign is taken off by hand because std::from_chars does not accept a leading plus.
  if (text.front() == '+' || text.front() == '-') {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return 0;
  // This also refuses a second sign: for "+-5" the remaining "-5" would otherwise be accepted by
  // from_chars.
  for (char c : text)
    if (c < '0' || c > '9') return 0;
  // Read the digits with the sign so that the most negative value is accepted too.
  std::string digits = negative ? "-" + std::string(text) : std::string(text);
  std::int64_t value = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // Covers overflow as well: 9223372036854775808 is out of range and gives 0, while the same
  // digits with a minus are the smallest 64-bit value and are kept.
  if (ec != std::errc() || ptr != digits.data() + digits.size()) return 0;
  return value;
}

ConfigSyncManager::ConfigSyncManager(framework::AppHandle app, std::shared_ptr<db_utils::SettingsRepository> settings)
    : app_(std::move(app)), settings_(std::move(settings)) {}

runtime::Task<Status> ConfigSyncManager::auto_sync_if_needed() const {
  auto stale = co_await is_config_stale();
  if (!stale) co_return fail(std::move(stale).error());
  if (*stale) {
    logger()->info("Configuration is stale, triggering auto-sync");
    co_return co_await force_sync();
  }
  // An error is not the same as false here: an unreadable cache is returned to the caller as an
  // error, while a readable but unusable or missing configuration leads to a sync.
  auto intact = check_config_integrity();
  if (!intact) co_return fail(std::move(intact).error());
  if (*intact) {
    logger()->debug("Configuration is fresh and valid, no sync needed");
    co_return Status{};
  }
  logger()->warn("Configuration integrity check failed, triggering auto-sync");
  co_return co_await force_sync();
}

runtime::Task<Result<bool>> ConfigSyncManager::is_config_stale() const {
  std::string key(kLastSyncKey);
  auto stored = co_await settings_->get_value(std::move(key));
  if (!stored) co_return fail(std::move(stored).error());
  // A timestamp that was never written counts as 0, so the first run is stale.
  const std::int64_t last = *stored ? parse_sync_timestamp(**stored) : 0;
  const std::int64_t now = unix_millis();
  // Wrapping subtraction, as on signed 64-bit numbers that may lie far apart.
  const auto elapsed = static_cast<std::int64_t>(static_cast<std::uint64_t>(now) - static_cast<std::uint64_t>(last));
  // The limit itself is still fresh: 3,600,000 ms gives false and 3,600,001 ms gives true. A
  // timestamp slightly ahead of the clock gives a negative difference and also counts as fresh.
  if (elapsed > kStaleAfterMillis) {
    logger()->debug("Configuration is stale. Last sync: {}, Current: {}, Interval: {}s", last, now, 3600);
    co_return true;
  }
  co_return false;
}

// Deletion is best effort: a failure is logged, the next key is still tried, and the caller's sync
// goes on.
runtime::Task<void> ConfigSyncManager::clear_stale_cache() const {
  logger()->debug("Clearing stale configuration cache");
  for (const char* key : {"ai_settings_available_models", "ai_settings_task_configs"}) {
    std::string k(key);
    auto removed = co_await settings_->delete_value(std::move(k));
    if (!removed) logger()->warn("Failed to delete stale cache key {}: {}", key, removed.error().display());
  }
}

runtime::Task<Status> ConfigSyncManager::force_sync() const {
  logger()->info("Forcing configuration synchronization with server");
  // Removes only these two stored settings. The cached runtime configuration stays in use until a
  // fetched one has passed its checks.
  co_await clear_stale_cache();
  auto fetched = co_await fetch_and_update_runtime_ai_config(app_);
  if (!fetched) co_return fetched;
  std::string key(kLastSyncKey);
  // The clock is read after the fetch, so the hour is counted from the moment the new
  // configuration was in place and not from the start of the request.
  std::string value = std::to_string(unix_millis());
  auto written = co_await settings_->set_value(std::move(key), std::move(value));
  if (!written) co_return written;
  logger()->info("Configuration synchronization completed successfully");
  co_return Status{};
}

Result<bool> ConfigSyncManager::check_config_integrity() const {
  CachedConfig cached = read_cached_config(app_);
  switch (cached.state) {
    case CachedConfig::State::ok: break;
    case CachedConfig::State::no_cache:
    case CachedConfig::State::absent: logger()->warn("No runtime AI configuration found in cache"); return false;
    case CachedConfig::State::poisoned:
      logger()->error("Failed to acquire cache lock: {}", cached.error);
      return fail(AppError::InternalError("Failed to read configuration cache: " + cached.error));
    case CachedConfig::State::corrupt:
      logger()->error("Failed to deserialize runtime AI config from cache: {}", cached.error);
      return fail(AppError::SerializationError(cached.error));
  }
  const auto& config = cached.config;
  const std::size_t models = total_models(config);
  if (models == 0) {
    logger()->warn("No models available in runtime configuration");
    return false;
  }
  std::set<std::string, std::less<>> ids;
  for (const auto& p : config.providers)
    for (const auto& m : p.models) ids.insert(m.id);
  for (const auto& [key, task] : config.tasks) {
    // Ids are compared exactly, without trimming, and one task with an unlisted model is enough to
    // fail the check, even if its key is no known task type.
    if (!ids.contains(task.model)) {
      logger()->warn("Task '{}' references unavailable model: {}", key, task.model);
      return false;
    }
  }
  logger()->debug("Configuration integrity check passed. {} models available", models);
  return true;
}

runtime::Task<Result<runtime::IntervalHandle>> initialize_config_sync(framework::AppHandle app,
                                                                      ConfigSyncOptions options) {
  auto settings = app.try_state<db_utils::SettingsRepository>();
  if (!settings)
    co_return fail(AppError::InitializationError("Settings repository not yet initialized"));
  const ConfigSyncManager first(app, settings);
  auto checked = co_await first.auto_sync_if_needed();
  if (!checked) co_return fail(std::move(checked).error());
  auto manager = std::make_shared<const ConfigSyncManager>(app, settings);
  // The callback holds its own share of the manager, which therefore lives as long as the interval
  // keeps the callback, after this coroutine has ended.
  std::function<runtime::Task<void>()> tick = [manager]() { return periodic_sync_check(manager); };
  auto handle = runtime::spawn_interval("config_sync", options.first_delay, options.period, std::move(tick));
  logger()->info("Configuration sync manager initialized successfully");
  co_return handle;
}

}  // namespace vantrel::ai_config
