#pragma once
// The database's share of the background start: the integrity check and, only when it found
// damage, the restore of the newest valid backup; a second migration check; the one-time fix of
// the history device ids; the job status index; the file permissions; and the repositories still
// missing from the state store.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "db_utils/pool.hpp"
#include "db_utils/resources.hpp"
#include "error/app_error.hpp"
#include "framework/app_handle.hpp"
#include "runtime/task.hpp"

namespace vantrel::services {

struct DeferredDbOptions {
  std::optional<std::filesystem::path> data_dir;  // default: utils::app_local_data_dir()
  db_utils::ResourceLocator resources = db_utils::ResourceLocator::from_environment();
  std::string package_version = VANTREL_VERSION;
  // Registers the background job repository when the store holds none; returns true when it
  // registered one, false when one was there already. Unset: the step is left out.
  std::function<bool(const framework::AppHandle&, const db_utils::DbPoolPtr&)> wire_job_repository;
};

enum class RecoveryOutcome {
  healthy,            // the check passed
  recovered,          // damage was found, a backup restored, and the second check passed
  check_unavailable,  // the check could not run; nothing was restored
};

// Needs the shared db_utils::DbPool in the state store.
runtime::Task<Status> run_deferred_db_tasks(framework::AppHandle app, DeferredDbOptions options = {});

// Step one of the above: check, recover only on reported damage, check again.
// DatabaseError "Database quick check failed even after recovery" and the recovery's errors.
runtime::Task<Result<RecoveryOutcome>> check_and_recover(db_utils::DbPoolPtr pool, std::filesystem::path data_dir);

// Restores the newest valid backup of <data_dir>/backups into the live database.
// DatabaseError "Database is corrupted and no valid backups are available for recovery" or
// "Database is corrupted and automatic recovery failed: {}".
runtime::Task<Status> attempt_automatic_recovery(db_utils::DbPoolPtr pool, std::filesystem::path data_dir);
runtime::Task<Status> attempt_automatic_recovery(framework::AppHandle app, std::filesystem::path data_dir);

}  // namespace vantrel::services
