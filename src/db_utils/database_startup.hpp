#pragma once
// Opening appdata.db at start: the data directory, the file, the pool, the schema of a new
// database and its version stamp, the error-log table guarantee, the repositories, the prune of
// old error-log rows and the import of the legacy front-end store.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "db_utils/error_log_repository.hpp"
#include "db_utils/pool.hpp"
#include "db_utils/resources.hpp"
#include "db_utils/settings_repository.hpp"
#include "error/app_error.hpp"
#include "runtime/task.hpp"

namespace vantrel::db_utils {

struct DatabaseStartOptions {
  std::optional<std::filesystem::path> data_dir;  // default: utils::app_local_data_dir()
  ResourceLocator resources;                      // e.g. ResourceLocator::from_environment()
  std::string package_version = VANTREL_VERSION;
  PoolOptions pool;                               // its path is set to <data_dir>/appdata.db
};

struct DatabaseServices {
  std::filesystem::path data_dir;
  std::filesystem::path db_path;
  DbPoolPtr pool;
  std::shared_ptr<ErrorLogRepository> error_log;
  std::shared_ptr<SettingsRepository> settings;
  bool schema_applied = false;  // this start gave the database its schema
};

// Where the schema script comes from, in order: the resource directory, the working directory
// (development switch), the built-in text. A read failure of the first existing file fails
// (DatabaseError "Failed to read migration file: {}") without falling back.
Result<std::string> load_schema_text(const ResourceLocator& resources);

// The start-up of the database; the caller registers the returned pool and repositories.
// A new file, and an existing file that holds no table at all (an earlier first start that
// stopped before its schema was committed), get the schema and the version stamp.
runtime::Task<Result<DatabaseServices>> initialize_database_light(DatabaseStartOptions options);

// Imports state_v1 and shortcut_preferences_v1 from <data_dir>/vantrel.store.json when the
// store lacks them, and removes the file once either key is in the store.
runtime::Task<Status> migrate_legacy_frontend_store_to_sqlite(std::filesystem::path data_dir,
                                                              std::shared_ptr<SettingsRepository> settings);

// The two statements that make sure the error log exists on every start.
inline constexpr std::string_view kEnsureErrorLogsTable =
    "CREATE TABLE IF NOT EXISTS error_logs (\n"
    "  id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "  timestamp INTEGER NOT NULL DEFAULT (strftime('%s','now')),\n"
    "  level TEXT NOT NULL DEFAULT 'ERROR' CHECK (level IN ('ERROR','WARN','INFO','DEBUG')),\n"
    "  error_type TEXT,\n"
    "  message TEXT NOT NULL,\n"
    "  context TEXT,\n"
    "  stack TEXT,\n"
    "  metadata TEXT,\n"
    "  app_version TEXT,\n"
    "  platform TEXT\n"
    ")";
inline constexpr std::string_view kEnsureErrorLogsIndex =
    "CREATE INDEX IF NOT EXISTS idx_error_logs_timestamp ON error_logs(timestamp)";

}  // namespace vantrel::db_utils
