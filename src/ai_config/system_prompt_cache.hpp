#pragma once
// SystemPromptCacheService: the server's default system prompt per task type, kept in memory for
// 300 s, including the server's answer that there is none (404). Errors are never stored.
// The server request runs with no lock held: lookups of other types (and of fresh entries) go
// on meanwhile, and concurrent callers for a type share one request and its outcome.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "ai_config/config_server.hpp"
#include "error/app_error.hpp"
#include "framework/app_handle.hpp"
#include "models/system_prompt.hpp"
#include "runtime/sync.hpp"
#include "runtime/task.hpp"

namespace vantrel::ai_config {

inline constexpr std::uint64_t kSystemPromptTtlSeconds = 300;

struct CacheEntry {
  std::optional<models::DefaultSystemPrompt> prompt;  // none: the server answered 404
  std::uint64_t fetched_at_secs = 0;                  // when the storing call began
};

class SystemPromptCacheService {
 public:
  explicit SystemPromptCacheService(std::shared_ptr<ConfigServer> server);
  static std::shared_ptr<SystemPromptCacheService> create(std::shared_ptr<ConfigServer> server);

  // The prompt of the task type (exact text), none when the server has none, or the error.
  runtime::Task<Result<std::optional<models::DefaultSystemPrompt>>> get_fresh_system_prompt(std::string task_type) const;

  std::size_t entry_count() const;

 private:
  // One server request for a task type, shared by the callers that arrive while it runs. The
  // caller that sends it holds `done` for writing until `outcome` is set; the others wait for a
  // read. An empty outcome after the wait means the sending caller was dropped mid-request.
  struct Flight {
    runtime::AsyncRwLock done;
    std::optional<Result<std::optional<models::DefaultSystemPrompt>>> outcome;
  };
  // Held only for lookups and stores, never across a wait.
  struct Map {
    std::mutex lock;
    std::unordered_map<std::string, CacheEntry> entries;
    std::unordered_map<std::string, std::shared_ptr<Flight>> flights;
  };
  std::shared_ptr<ConfigServer> server_;
  std::shared_ptr<Map> cache_;
};

// The start-up step: takes the server client from its slot (its error is returned and no
// service is created), creates the service and registers it in the state store, replacing one
// registered before (the step runs again after every renewal of the client slots).
runtime::Task<Status> initialize_system_prompts(framework::AppHandle app);

}  // namespace vantrel::ai_config
