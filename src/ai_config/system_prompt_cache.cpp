#include "ai_config/system_prompt_cache.hpp"

#include <chrono>

#include "runtime/log.hpp"
#include "runtime/runtime.hpp"

namespace vantrel::ai_config {
namespace {

const log::Logger* logger() { return log::get("app::ai_config::system_prompt_cache"); }

bool fresh(const CacheEntry& entry, std::uint64_t now) {
  // Unsigned: a clock set back before the entry wraps around and counts as stale.
  return now - entry.fetched_at_secs <= kSystemPromptTtlSeconds;
}

}  // namespace

SystemPromptCacheService::SystemPromptCacheService(std::shared_ptr<ConfigServer> server)
    : server_(std::move(server)), cache_(std::make_shared<Map>()) {}

std::shared_ptr<SystemPromptCacheService> SystemPromptCacheService::create(std::shared_ptr<ConfigServer> server) {
  return std::make_shared<SystemPromptCacheService>(std::move(server));
}

std::size_t SystemPromptCacheService::entry_count() const {
  auto guard = cache_->lock.try_read();
  return guard ? cache_->entries.size() : 0;
}

runtime::Task<Result<std::optional<models::DefaultSystemPrompt>>> SystemPromptCacheService::get_fresh_system_prompt(
    std::string task_type) const {
  using Answer = std::optional<models::DefaultSystemPrompt>;
  auto since = runtime::system_now().time_since_epoch();
  if (since.count() < 0)
    co_return fail(AppError::ConfigError("System time error: second time provided was later than self"));
  const auto now = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
  auto map = cache_;
  {
    auto read = co_await map->lock.read();
    auto it = map->entries.find(task_type);
    if (it != map->entries.end() && fresh(it->second, now)) {
      logger()->debug("Retrieved system prompt for task type '{}' from in-memory cache", task_type);
      co_return it->second.prompt;
    }
  }
  auto write = co_await map->lock.write();
  auto it = map->entries.find(task_type);
  if (it != map->entries.end() && fresh(it->second, now)) co_return it->second.prompt;

  auto server = server_;
  auto fetched = co_await server->try_fetch_default_system_prompt_from_server(task_type);
  if (!fetched) {
    logger()->warn("Failed to fetch system prompt for task type '{}': {}", task_type, fetched.error().display());
    co_return fail(std::move(fetched).error());
  }
  map->entries.insert_or_assign(task_type, CacheEntry{*fetched, now});
  logger()->debug("Cached system prompt for task type '{}' (found: {})", task_type, fetched->has_value());
  Answer answer = std::move(*fetched);
  co_return answer;
}

runtime::Task<Status> initialize_system_prompts(framework::AppHandle app) {
  logger()->info("Setting up system prompts cache service with 5-minute TTL...");
  logger()->info("Initializing in-memory system prompt cache service...");
  auto server = co_await get_config_server(app);
  if (!server) co_return fail(std::move(server).error());
  app.replace(SystemPromptCacheService::create(std::move(*server)));
  logger()->info("In-memory system prompt cache service initialized successfully");
  co_return Status{};
}

}  // namespace vantrel::ai_config
