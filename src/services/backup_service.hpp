#pragma once
// Backups of appdata.db in <data dir>/backups: made, checked, pruned and put back through
// SQLite's online backup API on the shared pool (see db_utils/health.hpp), so the open
// connections stay consistent and content still in the WAL is included. A live file SQLite
// cannot read at all is copied and replaced as a file instead.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db_utils/pool.hpp"
#include "error/app_error.hpp"
#include "framework/app_handle.hpp"
#include "runtime/task.hpp"

namespace vantrel::services {

struct BackupConfig {
  std::uint64_t backup_interval_minutes = 1440;
  std::uint64_t max_backup_count = 1;
  bool enabled = false;
};

// The stored JSON form {"backup_interval_minutes", "max_backup_count", "enabled"}: all three
// required, none twice, other keys ignored. Errors are the JSON kind with the reader's text.
Result<BackupConfig> parse_backup_config(std::string_view json);
std::string backup_config_to_json(const BackupConfig& config);

struct BackupInfo {
  std::string path;
  std::string file_name;
  std::uint64_t size_bytes = 0;
  std::uint64_t modified_at = 0;  // Unix seconds
  bool is_valid = false;
};

class BackupService {
 public:
  BackupService(std::filesystem::path data_dir, db_utils::DbPoolPtr pool, BackupConfig config = {});

  // Enabled: creates the directory, makes a backup when one is due and prunes.
  runtime::Task<Status> initialize();
  // Enabled: a backup check every interval, for ever. Disabled: returns at once.
  runtime::Task<void> start_scheduler();

  // A new verified backup; a copy that fails its verification is deleted and the error returned.
  runtime::Task<Result<std::filesystem::path>> create_backup();
  runtime::Task<Status> verify_backup(std::filesystem::path path);
  runtime::Task<Status> verify_backup_file(std::filesystem::path path);
  // Keeps the newest max_backup_count backups, and always the newest valid one.
  runtime::Task<Status> cleanup_old_backups();
  runtime::Task<Result<bool>> should_create_backup();

  Result<std::uint64_t> get_file_age(const std::filesystem::path& path) const;
  Result<std::vector<std::filesystem::path>> get_all_backups() const;
  Result<std::optional<std::filesystem::path>> get_latest_backup() const;
  runtime::Task<Result<std::vector<BackupInfo>>> get_backup_list();

  // Verifies the backup, keeps a pre-restore copy of the live database (WAL content included),
  // then writes the backup into the live database through the pool. A live file SQLite cannot
  // read is kept as a byte copy and replaced as a file, the pool drained around the replacement.
  runtime::Task<Status> restore_from_backup(std::filesystem::path path);
  // Restores the newest valid backup; its file name, or none when no backup is valid.
  runtime::Task<Result<std::optional<std::string>>> auto_restore_latest_backup();
  // The same with no connection open on the database (before the pool is opened; the service's
  // pool is not used): a byte copy of the live file as the pre-restore copy, then the newest
  // valid backup put in its place as a file (db_utils::replace_database_file).
  runtime::Task<Result<std::optional<std::string>>> restore_latest_backup_file();
  // What a recovery by one of the two above came to, logged: none when a backup was put back,
  // else the start's DatabaseError ("Database is corrupted and no valid backups are available
  // for recovery", or "... automatic recovery failed: {}").
  static Status recovery_outcome(const Result<std::optional<std::string>>& restored);

  const std::filesystem::path& data_dir() const noexcept { return data_dir_; }
  const std::filesystem::path& backup_dir() const noexcept { return backup_dir_; }
  const BackupConfig& config() const noexcept { return config_; }

 private:
  std::filesystem::path db_file() const { return data_dir_ / "appdata.db"; }

  std::filesystem::path data_dir_;
  std::filesystem::path backup_dir_;
  BackupConfig config_;
  db_utils::DbPoolPtr pool_;
};

using BackupServicePtr = std::shared_ptr<BackupService>;

// The background start's backup step: waits 12 s, reads `backup_config` (a stored value that does
// not parse is logged), builds a service over the registered pool with the default
// configuration, initializes and registers it, and runs its scheduler only when enabled (never,
// with the default). Spawn it; failures are logged.
runtime::Task<void> start_backup_service_delayed(framework::AppHandle app, std::filesystem::path data_dir);

// "%Y%m%d_%H%M%S" of the current UTC time (runtime::system_now()).
std::string backup_timestamp();
// Backup file names: "appdata_backup_*.db".
bool is_backup_file_name(std::string_view name);

}  // namespace vantrel::services
