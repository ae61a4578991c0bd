#pragma once
// The database's integrity check and the copies made with SQLite's online backup API: a backup
// of the live database into a file, a restore of a file into the live database, and the check of
// a backup file. They go through SQLite connections, so open connections stay consistent and
// content still in the WAL is included. Only a file SQLite cannot read at all (a damaged header,
// a truncated file) is copied and replaced as a file, with no connection open on it.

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

// A copy of the live database kept before it is replaced: through the online backup API (WAL
// content included) or, when SQLite cannot read the live file (SQLITE_CORRUPT, SQLITE_NOTADB: a
// damaged header, a truncated file), a plain byte copy of the file and of its -wal file beside it.
// DatabaseError "Failed to back up database: {}".
runtime::Task<Status> safety_copy_live_database(DbPoolPtr pool, std::filesystem::path dest);

// Replaces the content of the live database with the database in `source`, as one write
// transaction through a pooled connection, so every pooled connection sees the restored content
// at its next read. When SQLite cannot read the live file (SQLITE_CORRUPT, SQLITE_NOTADB) the
// file itself is replaced: the pool is drained (every connection closed), the file replaced as
// replace_database_file does, and the connections opened again on the restored file.
// DatabaseError "Failed to restore database: {}".
runtime::Task<Status> restore_into_live_database(DbPoolPtr pool, std::filesystem::path source);

// The first statement of a start on a database file, on a private connection (the file is never
// created): healthy when its schema can be read, damaged when SQLite reports the file malformed
// or not a database, unavailable on any other error (a missing file, a lock, ...).
runtime::Task<HealthCheck> probe_database_file(std::filesystem::path path);

// With no connection open on `db_file`: writes a copy of `source` beside it under a temporary
// name, syncs it, renames it over `db_file`, syncs the folder and removes the -wal and -shm files
// of `db_file` (a WAL left beside the new file would be replayed into it).
// DatabaseError "Failed to restore database: {}".
Status replace_database_file(const std::filesystem::path& source, const std::filesystem::path& db_file);

// A plain, synced byte copy of a database file and, when there is one, of its -wal file (to
// `dest` + "-wal"). IoError.
Status copy_database_bytes(const std::filesystem::path& source, const std::filesystem::path& dest);

}  // namespace vantrel::db_utils
