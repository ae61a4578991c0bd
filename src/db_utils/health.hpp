#pragma once
// The database's integrity check and the copies made with SQLite's online backup API: a backup
// of the live database into a file, a restore of a file into the live database, and the check of
// a backup file. All of them go through SQLite connections, never through file copies, so open
// connections stay consistent and content still in the WAL is included.

#include <filesystem>
#include <string>

#include "db_utils/pool.hpp"
#include "error/app_error.hpp"
#include "runtime/task.hpp"

namespace vantrel::db_utils {

enum class HealthState {
  healthy,      // "PRAGMA quick_check" answered "ok"
  damaged,      // it reported problems, or SQLite found the file malformed
  unavailable,  // the check could not run (busy, locked, pool time-out, ...): nothing is known
};

struct HealthCheck {
  HealthState state = HealthState::unavailable;
  std::string detail;  // the check's report, or why it could not run
};

// Runs "PRAGMA quick_check" on a pooled connection.
runtime::Task<HealthCheck> run_quick_check(DbPoolPtr pool);
// True exactly when the check ran and answered "ok".
runtime::Task<bool> check_database_health(DbPoolPtr pool);

// Checks a database file on a private read-only connection; the file is never created.
// DatabaseError "Failed to connect to backup for verification: {}" when it cannot be opened,
// "Backup integrity check failed: {}" with the driver's text or the check's report otherwise.
runtime::Task<Status> verify_database_file(std::filesystem::path path);

// Writes the live database, as a pooled connection sees it (committed WAL content included), into
// a new file at `dest` (an existing file there is replaced). One consistent snapshot; writers
// go on meanwhile. DatabaseError "Failed to back up database: {}".
runtime::Task<Status> backup_live_database(DbPoolPtr pool, std::filesystem::path dest);

// Replaces the content of the live database with the database in `source`, as one write
// transaction through a pooled connection, so every pooled connection sees the restored content
// at its next read. DatabaseError "Failed to restore database: {}".
runtime::Task<Status> restore_into_live_database(DbPoolPtr pool, std::filesystem::path source);

}  // namespace vantrel::db_utils
