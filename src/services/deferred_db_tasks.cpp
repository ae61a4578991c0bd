/*
 * Runs the database work that can wait until after the critical start, in a fixed order: integrity
 * first, then migrations, the device id fix, the index, permissions and repositories. A missing
 * pool, an unknown data directory or an unsuccessful recovery ends the run with an error. Errors
 * reported by the later steps are only logged, so the remaining ones still get their turn. The
 * steps share the pool taken from the state store, and the repositories registered at the end are
 * built on it.
 */
#include "services/deferred_db_tasks.hpp"

#include <SQLiteCpp/Statement.h>

#include "db_utils/health.hpp"
#include "db_utils/migration_system.hpp"
#include "db_utils/session_repository.hpp"
#include "db_utils/terminal_repository.hpp"
#include "runtime/log.hpp"
#include "runtime/runtime.hpp"
#include "services/backup_service.hpp"
#include "utils/path_utils.hpp"

namespace vantrel::services {
namespace {

namespace fs = std::filesystem;

const log::Logger* logger() { return log::get("app::app_setup::database"); }

// Carries a failure as data instead of an error Result, so the caller can tell a transaction that
// never began from one that was rolled back.
struct NormalizeOutcome {
  bool started = false;
  bool done = false;  // both updates and the flag were committed
  // Both counts cover changed rows only, since the updates skip ids that are already lower case.
  int task_rows = 0;
  int file_rows = 0;
  std::string error;  // why it was not done
};

// The device-id fix inside one immediate transaction (the write lock taken up front, so a
// competing writer delays the start instead of failing an update half-way). The flag is
// committed with the updates only when both ran; otherwise everything is rolled back and the fix
// runs again at the next start.
NormalizeOutcome normalize_device_ids(SQLite::Database& db) {
  NormalizeOutcome out;
  // When BEGIN fails there is no transaction to undo, so this path returns without a ROLLBACK.
  if (auto begun = db_utils::detail::exec_plain(db, "BEGIN IMMEDIATE"); !begun) {
    out.error = begun.error().message();
    return out;
  }
  out.started = true;
  try {
    // The WHERE clause limits the write to rows that really change: "AB-1" becomes "ab-1" and is
    // counted, while "ab-1" and NULL are left alone.
    out.task_rows = db.exec(
        "UPDATE task_description_history\n"
        "SET device_id = lower(device_id)\n"
        "WHERE device_id IS NOT NULL AND device_id != lower(device_id)");
    out.file_rows = db.exec(
        "UPDATE file_selection_history\n"
        "SET device_id = lower(device_id)\n"
        "WHERE device_id IS NOT NULL AND device_id != lower(device_id)");
    // Written in the same transaction as the updates, so the flag can't exist without them. OR
    // REPLACE lets the insert succeed even if the key is already there.
    SQLite::Statement q(db,
                        "INSERT OR REPLACE INTO key_value_store (key, value, updated_at)\n"
                        "VALUES (?, 'true', strftime('%s','now'))");
    q.bind(1, "history_device_ids_normalized");
    q.exec();
  } catch (const std::exception& e) {
    out.error = e.what();
    (void)db_utils::detail::exec_plain(db, "ROLLBACK");
    return out;
  }
  // SQLite can refuse a COMMIT, for instance while the database is busy, and keep the transaction
  // open. The ROLLBACK closes it so that the connection does not go back to the pool in the middle
  // of a transaction.
  if (auto committed = db_utils::detail::exec_plain(db, "COMMIT"); !committed) {
    out.error = committed.error().message();
    (void)db_utils::detail::exec_plain(db, "ROLLBACK");
    return out;
  }
  out.done = true;
  return out;
}

// Registers a Repo built on the pool unless the state store already has one. An existing instance
// is kept, so holders of it and later callers share the same object.
template <typename Repo>
void wire(const framework::AppHandle& app, const db_utils::DbPoolPtr& pool, const char* name) {
  if (app.try_state<Repo>()) {
    logger()->info("Deferred DB: {} skipped (already managed)", name);
    return;
  }
  app.manage(std::make_shared<Repo>(pool));
  logger()->info("Deferred DB: {} wired.", name);
}

}  // namespace

// Restores through the open pool, unlike the recovery at database start, which replaces the file
// before a pool exists. The outcome of the restore is turned into a Status by recovery_outcome.
runtime::Task<Status> attempt_automatic_recovery(db_utils::DbPoolPtr pool, fs::path data_dir) {
  logger()->info("Attempting automatic database recovery from backups");
  BackupService service(std::move(data_dir), std::move(pool), BackupConfig{});
  auto restored = co_await service.auto_restore_latest_backup();
  co_return BackupService::recovery_outcome(restored);
}

// Looks the pool up in the state store and hands over to the overload above.
runtime::Task<Status> attempt_automatic_recovery(framework::AppHandle app, fs::path data_dir) {
  auto pool = app.try_state<db_utils::DbPool>();
  if (!pool) co_return fail(AppError::InitializationError("Database pool is not registered"));
  co_return co_await attempt_automatic_recovery(std::move(pool), std::move(data_dir));
}

// Only a check that ran and reported damage leads to a restore. The pool is passed on by copy
// because it is needed again for the second check.
runtime::Task<Result<RecoveryOutcome>> check_and_recover(db_utils::DbPoolPtr pool, fs::path data_dir) {
  auto check = co_await db_utils::run_quick_check(pool);
  if (check.state == db_utils::HealthState::healthy) {
    logger()->info("Deferred DB: quick check passed");
    co_return RecoveryOutcome::healthy;
  }
  if (check.state == db_utils::HealthState::unavailable) {
    // Not knowing is not damage: restoring here would throw away good data.
    logger()->warn("Deferred DB: quick check could not run, skipping automatic recovery: {}", check.detail);
    co_return RecoveryOutcome::check_unavailable;
  }
  logger()->warn("Deferred DB: quick check failed, attempting automatic recovery");
  logger()->debug("Deferred DB: quick check reported: {}", check.detail);
  if (auto recovered = co_await attempt_automatic_recovery(pool, std::move(data_dir)); !recovered)
    co_return fail(recovered.error());
  // A restore that reports success is not enough: the outcome is recovered only when this second
  // check passes too.
  if (co_await db_utils::check_database_health(pool)) {
    logger()->info("Deferred DB: quick check passed after recovery");
    co_return RecoveryOutcome::recovered;
  }
  logger()->error("Deferred DB: quick check still failed after recovery attempt");
  co_return fail(AppError::DatabaseError("Database quick check failed even after recovery"));
}

runtime::Task<Status> run_deferred_db_tasks(framework::AppHandle app, DeferredDbOptions options) {
  logger()->info("Starting deferred DB tasks: health check, recovery, migrations, and repo wiring.");
  logger()->info("Deferred DB: starting quick check.");
  // Taken before any other step because all of them work through this pool or come after the check
  // that needs it.
  auto pool = app.try_state<db_utils::DbPool>();
  if (!pool) co_return fail(AppError::InitializationError("Database pool is not registered"));

  fs::path data_dir;
  if (options.data_dir) {
    data_dir = *options.data_dir;
  } else {
    auto dir = utils::app_local_data_dir();
    if (!dir) co_return fail(AppError::InitializationError("Failed to get app local data dir: " + dir.error().message()));
    data_dir = *dir;
  }

  // 1. integrity, and recovery only on reported damage
  if (auto outcome = co_await check_and_recover(pool, data_dir); !outcome) co_return fail(outcome.error());

  // 2. a migration run when the stored version differs
  logger()->info("Deferred DB: checking for any pending migrations...");
  // Versions are compared for equality only, so a stored "1.3.0" with a current "1.2.0" leads to a
  // migration run just as the reverse does. A database without a stored version gets a run too,
  // but a failed lookup does not.
  const std::string current = options.package_version;
  auto stored = co_await db_utils::MigrationSystem::get_stored_version(pool);
  if (!stored) {
    logger()->warn("Failed to check stored version: {}", stored.error().display());
  } else if (*stored && **stored == current) {
    logger()->info("Deferred DB: versions match ({}), no migrations needed", current);
  } else {
    logger()->info("Deferred DB: version mismatch detected (stored: {}, current: {}), checking migrations",
                   *stored ? **stored : std::string("<none>"), current);
    auto ran = co_await db_utils::MigrationSystem::run_migrations(pool, options.resources, current);
    if (!ran) logger()->warn("Deferred migration check encountered error (may be non-critical): {}", ran.error().display());
  }

  // 3. the history device ids, once per database
  auto flag_query = [](SQLite::Database& db) -> Result<bool> {
    // Only the presence of the row counts; its value is not looked at. The key must stay the same
    // as the one bound in normalize_device_ids, or the fix would run at every start.
    SQLite::Statement q(db, "SELECT value FROM key_value_store WHERE key = ?");
    q.bind(1, "history_device_ids_normalized");
    return q.executeStep();
  };
  auto flagged = co_await pool->with_connection(std::move(flag_query));
  // If the flag can't be read, the fix is left out of this run; with the flag still unset, a later
  // start will try it.
  if (!flagged) {
    logger()->warn("Deferred DB: failed to check history normalization flag: {}", flagged.error().display());
  } else if (!*flagged) {
    auto fix = [](SQLite::Database& db) -> Result<NormalizeOutcome> { return normalize_device_ids(db); };
    auto fixed = co_await pool->with_connection(std::move(fix));
    // A connection that could not be used and a BEGIN that failed share one message, as no row was
    // touched in either case.
    if (!fixed || !fixed->started) {
      logger()->warn("Deferred DB: failed to start transaction for history device_id normalization");
    } else if (!fixed->done) {
      logger()->warn("Deferred DB: history device_id normalization failed, it runs again at the next start: {}",
                     fixed->error);
    } else if (fixed->task_rows > 0 || fixed->file_rows > 0) {
      logger()->info("Deferred DB: normalized history device_id casing (task_rows={}, file_rows={})", fixed->task_rows,
                     fixed->file_rows);
    }
  }

  // 4. the job status index
  auto index = [](SQLite::Database& db) -> Status {
    // IF NOT EXISTS makes this step repeatable, so it needs no flag of its own.
    db.exec(
        "CREATE INDEX IF NOT EXISTS idx_background_jobs_status_created_at\n"
        "ON background_jobs(status, created_at)");
    return {};
  };
  if (auto made = co_await pool->with_connection(std::move(index)); !made)
    logger()->warn("Deferred DB: failed to ensure background job status index: {}", made.error().display());

  // 5. permissions
  auto permissions = [data_dir] { return db_utils::ensure_db_permissions(data_dir); };
  // File work is handed to runtime::blocking instead of running inside the coroutine, and the
  // lambda holds its own copy of the directory.
  if (auto perms = co_await runtime::blocking(std::move(permissions)); !perms)
    logger()->error("Deferred DB: failed to ensure DB permissions: {}", perms.error().display());

  // 6. repositories still missing
  wire<db_utils::SessionRepository>(app, pool, "SessionRepository");
  if (options.wire_job_repository) {
    // The return value only selects the log text; false means a repository was already there and
    // is not an error.
    if (options.wire_job_repository(app, pool))
      logger()->info("Deferred DB: BackgroundJobRepository wired.");
    else
      logger()->info("Deferred DB: BackgroundJobRepository skipped (already managed)");
  }
  wire<db_utils::TerminalRepository>(app, pool, "TerminalRepository");
  co_return Status{};
}

}  // namespace vantrel::services
