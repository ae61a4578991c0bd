/*
 * Opens the application database and, when a probe calls its file damaged, first has a backup put
 * in the file's place. The probe runs before the first start and again after a failed one, but a
 * call restores at most once. A restore error ends the call, while a start error is returned as it
 * came.
 */
#include "services/database_start.hpp"

#include <filesystem>
#include <system_error>

#include "db_utils/health.hpp"
#include "runtime/log.hpp"
#include "services/backup_service.hpp"
#include "utils/path_utils.hpp"

namespace vantrel::services {
namespace {

namespace fs = std::filesystem;

const log::Logger* logger() { return log::get("app::app_setup::database"); }

// True when the file exists, holds bytes, and SQLite reports it not a database or malformed.
runtime::Task<bool> file_is_damaged(fs::path db_file) {
  std::error_code ec;
  const auto size = fs::file_size(db_file, ec);
  // A missing file sets ec, and an empty one is a valid new database to SQLite, so both go on to
  // the normal start.
  if (ec || size == 0) co_return false;
  auto probe = co_await db_utils::probe_database_file(db_file);
  // A probe that could not reach a verdict is not damage, so the file is left as it is.
  if (probe.state != db_utils::HealthState::damaged) co_return false;
  logger()->warn("Database file {} cannot be read ({}); restoring the newest valid backup", db_file.string(),
                 probe.detail);
  co_return true;
}

runtime::Task<Status> restore_damaged_file(fs::path data_dir) {
  // No pool is handed over because none is open yet; the restore works on the file itself.
  BackupService service(std::move(data_dir), nullptr, BackupConfig{});
  auto restored = co_await service.restore_latest_backup_file();
  co_return BackupService::recovery_outcome(restored);
}

}  // namespace

runtime::Task<Result<db_utils::DatabaseServices>> initialize_database_with_recovery(
    db_utils::DatabaseStartOptions options) {
  if (!options.data_dir) {
    auto dir = utils::app_local_data_dir();
    if (!dir) co_return fail(AppError::InitializationError("Failed to get app local data dir: " + dir.error().message()));
    // Stored back into the options so that the probe, the restore and both starts use the same
    // directory.
    options.data_dir = *dir;
  }
  const fs::path data_dir = *options.data_dir;
  const fs::path db_file = data_dir / "appdata.db";

  bool restored = false;
  if (co_await file_is_damaged(db_file)) {
    if (auto r = co_await restore_damaged_file(data_dir); !r) co_return fail(r.error());
    restored = true;
  }
  auto started = co_await db_utils::initialize_database_light(options);
  // A start that fails right after a restore is not followed by another one.
  if (started || restored) co_return started;
  // The start failed on a file that read at first: try the backups only when it is damaged now.
  if (!co_await file_is_damaged(db_file)) co_return started;
  if (auto r = co_await restore_damaged_file(data_dir); !r) co_return fail(r.error());
  co_return co_await db_utils::initialize_database_light(std::move(options));
}

}  // namespace vantrel::services
