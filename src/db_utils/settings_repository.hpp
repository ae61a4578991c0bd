#pragma once
// The key/value settings (key_value_store), the start and close flags (app_settings, read only)
// and the per-project system prompt overrides (project_system_prompts, read only).

#include <cstdint>
#include <optional>
#include <string>

#include "db_utils/pool.hpp"
#include "error/app_error.hpp"
#include "runtime/task.hpp"

namespace vantrel::db_utils {

struct ProjectSystemPrompt {
  std::string project_hash;
  std::string task_type;
  std::string system_prompt;
  bool is_custom = false;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
};

class SettingsRepository {
 public:
  explicit SettingsRepository(DbPoolPtr pool) : pool_(std::move(pool)) {}

  // Nothing for an absent key; a stored NULL reads as the empty text.
  // DatabaseError "Failed to fetch setting: {}".
  runtime::Task<Result<std::optional<std::string>>> get_value(std::string key) const;
  // The row's updated_at (nothing for an absent key), without reading its value: from the index
  // that ensure_updated_at_index makes, where it exists; else from the row, which for a value of
  // megabytes means reading its pages up to the column. DatabaseError "Failed to fetch setting: {}".
  runtime::Task<Result<std::optional<std::int64_t>>> get_updated_at(std::string key) const;
  // Makes the index of every row's key and updated_at, unless the file holds it. Building it reads
  // each row once; a database without it (an older one, or one that could not take it) still
  // works. DatabaseError "Failed to index settings: {}".
  runtime::Task<Status> ensure_updated_at_index() const;
  // Upsert; updated_at becomes the current Unix time in milliseconds.
  // DatabaseError "Failed to set value: {}".
  runtime::Task<Status> set_value(std::string key, std::string value) const;
  // Removes the row; deleting an absent key succeeds. DatabaseError "Failed to delete value: {}".
  runtime::Task<Status> delete_value(std::string key) const;
  // app_settings: true only for exactly "true", false only for exactly "false", else nothing.
  // DatabaseError "Failed to fetch app setting: {}".
  runtime::Task<Result<std::optional<bool>>> get_bool_setting(std::string key) const;
  // DatabaseError "Failed to fetch project system prompt: {}".
  runtime::Task<Result<std::optional<ProjectSystemPrompt>>> get_project_system_prompt(std::string project_hash,
                                                                                       std::string task_type) const;

  const DbPoolPtr& pool() const noexcept { return pool_; }

 private:
  DbPoolPtr pool_;
};

// Unix milliseconds from the system clock (0 before the epoch).
std::int64_t unix_millis_now();
// Unix seconds from the system clock.
std::int64_t unix_seconds_now();

}  // namespace vantrel::db_utils
