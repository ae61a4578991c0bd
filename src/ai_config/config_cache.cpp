/*
 * Hands out a mutex-protected JSON map through a Guard, whose destructor sets a poisoned flag when
 * an exception ends its scope; later lock() calls then fail.
 */
#include "ai_config/config_cache.hpp"

#include <exception>

#include "runtime/json.hpp"

namespace vantrel::ai_config {

ConfigCache::ConfigCache() : map_(std::make_unique<CacheMap>()) {}
ConfigCache::~ConfigCache() = default;

ConfigCache::Guard::Guard(ConfigCache* owner, std::unique_lock<std::mutex> lock)
    : owner_(owner), lock_(std::move(lock)), map_(owner->map_.get()), exceptions_at_start_(std::uncaught_exceptions()) {}

ConfigCache::Guard::Guard(Guard&& other) noexcept
    : owner_(other.owner_),
      lock_(std::move(other.lock_)),
      map_(other.map_),
      exceptions_at_start_(other.exceptions_at_start_) {
  other.owner_ = nullptr;
}

// Comparing counts, not testing for any exception, lets a guard created during unwinding end
// normally. The flag is written under the mutex, because lock_ is released only after this body; a
// moved-from guard has no owner and does nothing.
ConfigCache::Guard::~Guard() {
  if (owner_ && lock_.owns_lock() && std::uncaught_exceptions() > exceptions_at_start_) owner_->poisoned_ = true;
}

std::expected<ConfigCache::Guard, std::string> ConfigCache::lock() {
  std::unique_lock lock(mutex_);
  if (poisoned_) return std::unexpected(std::string(kPoisonedLock));
  return Guard(this, std::move(lock));
}

void ConfigCache::poison() noexcept {
  std::lock_guard lock(mutex_);
  poisoned_ = true;
}

bool ConfigCache::poisoned() const noexcept {
  std::lock_guard lock(mutex_);
  return poisoned_;
}

}  // namespace vantrel::ai_config
