/*
 * Serves default system prompts by task type from memory and asks the server when no fresh entry
 * exists. Under the map's lock a lookup takes one of three ways: return the entry, join the
 * request already running for that type, or register a new one. The sender stores a successful
 * answer, publishes the outcome and then releases its waiters.
 */
#include "ai_config/system_prompt_cache.hpp"

#include <chrono>

#include "runtime/log.hpp"
#include "runtime/runtime.hpp"

namespace vantrel::ai_config {
namespace {

const log::Logger* logger() { return log::get("app::ai_config::system_prompt_cache"); }

// The limit is inclusive: an entry stamped 1000 is fresh at 1300 and stale at 1301.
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
  std::lock_guard guard(cache_->lock);
  return cache_->entries.size();
}

runtime::Task<Result<std::optional<models::DefaultSystemPrompt>>> SystemPromptCacheService::get_fresh_system_prompt(
    std::string task_type) const {
  using Answer = std::optional<models::DefaultSystemPrompt>;
  using Outcome = Result<Answer>;
  // The time is read once, before any request, so an entry's age includes the time its request
  // took.
  auto since = runtime::system_now().time_since_epoch();
  if (since.count() < 0)
    co_return fail(AppError::ConfigError("System time error: second time provided was later than self"));
  const auto now = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
  auto map = cache_;
  for (;;) {
    // Two levels of optional: the outer one tells whether the cache answered, the inner one
    // whether the server has a prompt.
    std::optional<Answer> hit;
    std::shared_ptr<Flight> flight;
    // Declared after flight and so destroyed before it: the lock is released while the Flight
    // still exists.
    std::optional<runtime::AsyncRwLock::WriteGuard> sending;
    {
      std::lock_guard guard(map->lock);
      if (auto it = map->entries.find(task_type); it != map->entries.end() && fresh(it->second, now)) {
        hit = it->second.prompt;
      } else if (auto f = map->flights.find(task_type); f != map->flights.end()) {
        flight = f->second;
      } else {
        flight = std::make_shared<Flight>();
        sending = flight->done.try_write();  // a new lock: always free
        // The flight becomes visible only with its write lock held; otherwise a joiner could read
        // it before there is an outcome.
        map->flights.emplace(task_type, flight);
      }
    }
    if (hit) {
      logger()->debug("Retrieved system prompt for task type '{}' from in-memory cache", task_type);
      co_return std::move(*hit);
    }
    if (!sending) {
      auto joined = co_await flight->done.read();
      // Joined callers get a copy of the outcome, errors included, and send no request of their
      // own.
      if (flight->outcome) co_return Outcome(*flight->outcome);
      continue;  // the caller that sent the request was dropped: ask again
    }

    // This call sends the request. Whatever ends it (also the caller dropping the call), the
    // flight leaves the map before its waiters are let go.
    struct Leave {
      std::shared_ptr<Map> map;
      const std::string& key;
      const std::shared_ptr<Flight>& flight;
      ~Leave() {
        std::lock_guard guard(map->lock);
        // The identity check leaves a different flight registered under the same key untouched.
        if (auto f = map->flights.find(key); f != map->flights.end() && f->second == flight) map->flights.erase(f);
      }
    };
    Outcome fetched = fail(AppError::InternalError(""));
    {
      Leave leave{map, task_type, flight};
      auto server = server_;
      fetched = co_await server->try_fetch_default_system_prompt_from_server(task_type);
      if (fetched) {
        // Storing happens while the flight is still registered, so a newcomer finds either the
        // flight or the entry. This guard must end before Leave's destructor locks the same mutex.
        std::lock_guard guard(map->lock);
        map->entries.insert_or_assign(task_type, CacheEntry{*fetched, now});
      }
    }
    // The outcome is set before the write lock goes; in the other order waiters would find it
    // empty and ask again.
    flight->outcome = fetched;
    sending.reset();
    if (!fetched) {
      logger()->warn("Failed to fetch system prompt for task type '{}': {}", task_type, fetched.error().display());
      co_return fail(std::move(fetched).error());
    }
    logger()->debug("Cached system prompt for task type '{}' (found: {})", task_type, fetched->has_value());
    co_return std::move(fetched);
  }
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
