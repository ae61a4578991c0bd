/*
 * Helpers for the cache service and the resolver: text forms, checks and lookups over a decoded
 * configuration, and access to the cache. read_cached_config reports each way a read can fail as a
 * state, which lets each caller word its own error.
 */
#include "ai_config/config_common.hpp"

#include <charconv>
#include <chrono>

#include "runtime/json.hpp"
#include "runtime/runtime.hpp"

namespace vantrel::ai_config {

bool is_task_type_text(std::string_view key) noexcept {
  for (auto t : kCheckedTaskTypes)
    if (t == key) return true;
  return false;
}

std::string temperature_text(float t) {
  char buf[64];
  // std::to_chars writes no terminating zero, so the string ends at res.ptr. The shortest form of
  // a float fits easily in 64 bytes; 0.7f gives "0.7".
  auto res = std::to_chars(buf, buf + sizeof buf, t);
  return std::string(buf, res.ptr);
}

// Both ends are allowed, and NaN is rejected because it fails both comparisons.
bool temperature_in_range(float t) noexcept { return t >= 0.0f && t <= 2.0f; }

std::string_view trim(std::string_view text) noexcept {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  auto first = text.find_first_not_of(kSpace);
  // Text that is empty or all white space must return here, since substr throws when its start is
  // npos.
  if (first == std::string_view::npos) return {};
  auto last = text.find_last_not_of(kSpace);
  // The result is a view into the argument and must not outlive it. For "  ab " first is 2 and
  // last is 3, so two characters are taken.
  return text.substr(first, last - first + 1);
}

std::string join(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += separator;
    out += items[i];
  }
  return out;
}

std::size_t total_models(const models::RuntimeAIConfig& config) noexcept {
  std::size_t n = 0;
  for (const auto& p : config.providers) n += p.models.size();
  return n;
}

bool model_offered(const models::RuntimeAIConfig& config, std::string_view id) noexcept {
  for (const auto& p : config.providers)
    for (const auto& m : p.models)
      if (m.id == id) return true;
  return false;
}

std::vector<std::string> all_model_ids(const models::RuntimeAIConfig& config) {
  std::vector<std::string> ids;
  for (const auto& p : config.providers)
    for (const auto& m : p.models) ids.push_back(m.id);
  return ids;
}

std::shared_ptr<ConfigCache> cache_of(const framework::AppHandle& app) { return app.try_state<ConfigCache>(); }

CachedConfig read_cached_config(const framework::AppHandle& app) {
  CachedConfig out;
  auto cache = cache_of(app);
  if (!cache) {
    out.state = CachedConfig::State::no_cache;
    return out;
  }
  auto guard = cache->lock();
  if (!guard) {
    out.state = CachedConfig::State::poisoned;
    out.error = guard.error();
    return out;
  }
  auto it = guard->map().find(std::string(kRuntimeAiConfigKey));
  if (it == guard->map().end()) {
    out.state = CachedConfig::State::absent;
    return out;
  }
  auto config = models::RuntimeAIConfig::from_json(it->second);
  if (!config) {
    out.state = CachedConfig::State::corrupt;
    out.error = config.error().message();
    return out;
  }
  out.config = std::move(*config);
  return out;
}

std::uint64_t unix_seconds() noexcept {
  auto since = runtime::system_now().time_since_epoch();
  // A negative count would wrap to a huge number in the unsigned cast.
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

}  // namespace vantrel::ai_config
