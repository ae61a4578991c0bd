#pragma once
// The configuration cache: one map from text keys to JSON values behind one blocking mutex,
// created empty and registered as managed state when the application is built, kept for the life
// of the process. Holders keep the mutex only for short work that never waits. A holder that
// leaves by an exception poisons the mutex; from then on every lock fails with kPoisonedLock.

#include <cstddef>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace vantrel::ai_config {

inline constexpr std::string_view kPoisonedLock = "poisoned lock: another task failed inside";
// The server's runtime AI configuration, exactly as the server sent it.
inline constexpr std::string_view kRuntimeAiConfigKey = "runtime_ai_config";
// The health monitor's time of the last repair (Unix seconds).
inline constexpr std::string_view kLastRefreshKey = "_cache_metadata_last_refresh";
inline constexpr std::string_view kMetadataPrefix = "_cache_metadata_";

using CacheMap = std::map<std::string, nlohmann::json>;

class ConfigCache {
 public:
  ConfigCache();
  ~ConfigCache();
  ConfigCache(const ConfigCache&) = delete;
  ConfigCache& operator=(const ConfigCache&) = delete;

  // Exclusive access to the map while it lives.
  class Guard {
   public:
    Guard(Guard&& other) noexcept;
    Guard& operator=(Guard&&) = delete;
    Guard(const Guard&) = delete;
    ~Guard();
    CacheMap& map() const noexcept { return *map_; }
    CacheMap* operator->() const noexcept { return map_; }

   private:
    friend class ConfigCache;
    Guard(ConfigCache* owner, std::unique_lock<std::mutex> lock);
    ConfigCache* owner_;
    std::unique_lock<std::mutex> lock_;
    CacheMap* map_;
    int exceptions_at_start_;
  };

  // The map under the mutex, or kPoisonedLock as the failure text.
  std::expected<Guard, std::string> lock();
  // What a holder that failed leaves behind (used by the guard; tests call it directly).
  void poison() noexcept;
  bool poisoned() const noexcept;

 private:
  mutable std::mutex mutex_;
  bool poisoned_ = false;  // under mutex_ (written also while the mutex is held by the failing guard)
  std::unique_ptr<CacheMap> map_;
};

}  // namespace vantrel::ai_config
