#pragma once
// The start's first database step with recovery of a file SQLite cannot read: when the file is
// not a database or is malformed (a damaged header, a truncated file), the newest valid backup is
// put in its place before the pool opens, and the start is tried once more.

#include "db_utils/database_startup.hpp"
#include "error/app_error.hpp"
#include "runtime/task.hpp"

namespace vantrel::services {

// db_utils::initialize_database_light, preceded by a probe of an existing appdata.db (its schema
// read on a private connection). When the probe, or a failed start followed by a probe, finds the
// file damaged: a byte copy of it is kept in <data dir>/backups as "pre_restore_backup_{}.db",
// the newest valid backup replaces it as a file (its -wal and -shm removed), and the start runs
// again; its result is returned. DatabaseError "Database is corrupted and no valid backups are
// available for recovery" or "Database is corrupted and automatic recovery failed: {}" when no
// backup could be put back.
runtime::Task<Result<db_utils::DatabaseServices>> initialize_database_with_recovery(
    db_utils::DatabaseStartOptions options);

}  // namespace vantrel::services
