/*
 * Makes, checks, prunes and restores copies of the live database in a backup directory under the
 * data directory. start_backup_service_delayed builds the service and runs initialize; when
 * backups are enabled it then spawns the scheduler, which repeats the same sequence of age check,
 * backup and pruning. No list of backups is held in memory: count, order and age are read from the
 * directory each time, with get_all_backups choosing the files by name. Errors travel upwards as
 * Status or Result values, and the scheduler and the delayed start log them.
 */
#include "services/backup_service.hpp"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <system_error>

#include "db_utils/health.hpp"
#include "db_utils/resources.hpp"
#include "db_utils/settings_repository.hpp"
#include "runtime/json.hpp"
#include "runtime/log.hpp"
#include "runtime/runtime.hpp"

namespace vantrel::services {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const log::Logger* logger() { return log::get("app::services::backup_service"); }

AppError io_error(const std::error_code& ec) { return AppError::from_io(ec); }

// An unreadable time becomes nullopt instead of an error, so one bad file does not stop a listing
// or a sort.
std::optional<fs::file_time_type> mtime(const fs::path& p) {
  std::error_code ec;
  auto t = fs::last_write_time(p, ec);
  if (ec) return std::nullopt;
  return t;
}

// The cast brings the file clock's own resolution to that of system_clock, so the result can be
// compared with runtime::system_now().
std::chrono::system_clock::time_point to_system(fs::file_time_type t) {
  return std::chrono::time_point_cast<std::chrono::system_clock::duration>(std::chrono::file_clock::to_sys(t));
}

// Newest first, stable; files whose time cannot be read go last.
void sort_newest_first(std::vector<fs::path>& paths) {
  std::vector<std::pair<std::optional<fs::file_time_type>, fs::path>> keyed;
  // mtime(p) still sees the intact path: std::move(p) is only a cast here, and the pair is built
  // after both arguments have been evaluated.
  for (auto& p : paths) keyed.emplace_back(mtime(p), std::move(p));
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    // A readable time sorts before an unreadable one, and two unreadable ones compare as equal,
    // which keeps this a valid strict weak ordering.
    if (!a.first || !b.first) return a.first.has_value() && !b.first.has_value();
    return *a.first > *b.first;
  });
  paths.clear();
  for (auto& [t, p] : keyed) paths.push_back(std::move(p));
}

// An existing directory is accepted as it is; the owner-only mode is applied just to one created
// here.
Status ensure_dir(const fs::path& dir) {
  std::error_code ec;
  if (fs::exists(dir, ec)) return {};
  fs::create_directories(dir, ec);
  if (ec) return fail(io_error(ec));
  fs::permissions(dir, db_utils::kDataFolderMode, fs::perm_options::replace, ec);  // the owner's alone
  if (ec) return fail(io_error(ec));
  logger()->info("Created backup directory: {}", dir.string());
  return {};
}

// Owns the service for as long as its scheduler runs.
runtime::Task<void> run_scheduler(std::shared_ptr<BackupService> service) { co_await service->start_scheduler(); }

}  // namespace

Result<BackupConfig> parse_backup_config(std::string_view json) {
  auto value = runtime::json::parse_strict(json);
  if (!value) return fail(value.error());
  runtime::json::ObjectReader r(*value, "BackupConfig", "");
  BackupConfig c;
  r.required("backup_interval_minutes", c.backup_interval_minutes)
      .required("max_backup_count", c.max_backup_count)
      .required("enabled", c.enabled);
  return std::move(r).finish(std::move(c));
}

// Writes the same three keys that parse_backup_config requires, so the output can be read back by
// it.
std::string backup_config_to_json(const BackupConfig& config) {
  runtime::json::OrderedValue v = runtime::json::OrderedValue::object();
  v["backup_interval_minutes"] = config.backup_interval_minutes;
  v["max_backup_count"] = config.max_backup_count;
  v["enabled"] = config.enabled;
  return v.dump();
}

// The text is 15 characters long, fixed in width and ordered from year to second, so names built
// from it sort by time. The resolution is one second: two calls within the same second give the
// same text.
std::string backup_timestamp() {
  std::time_t t = std::chrono::system_clock::to_time_t(runtime::system_now());
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d_%H%M%S", &tm);
  return buf;
}

// The prefix has 15 characters and the suffix 3, so the shortest accepted name is the 18-character
// "appdata_backup_.db". The "pre_restore_backup_" copies do not match, which keeps them out of
// pruning, age checks and automatic restores.
bool is_backup_file_name(std::string_view name) {
  return name.starts_with("appdata_backup_") && name.ends_with(".db") && name.size() >= 18;
}

// backup_dir_ is derived from the member data_dir_, not from the parameter, which has been moved
// from by then. This relies on data_dir_ being declared before backup_dir_ in the class.
BackupService::BackupService(fs::path data_dir, db_utils::DbPoolPtr pool, BackupConfig config)
    : data_dir_(std::move(data_dir)), backup_dir_(data_dir_ / "backups"), config_(config), pool_(std::move(pool)) {}

// Unlike the scheduler, this stops at the first failure and returns it, a failed cleanup included.
// A disabled service succeeds without touching the disk.
runtime::Task<Status> BackupService::initialize() {
  if (!config_.enabled) {
    logger()->info("Backup service is disabled");
    co_return Status{};
  }
  if (auto made = ensure_dir(backup_dir_); !made) co_return made;
  auto due = co_await should_create_backup();
  if (!due) co_return fail(due.error());
  if (*due) {
    auto created = co_await create_backup();
    if (!created) co_return fail(created.error());
  }
  if (auto cleaned = co_await cleanup_old_backups(); !cleaned) co_return cleaned;
  logger()->info("Backup service initialized successfully");
  co_return Status{};
}

// The first check runs at once, before any sleep. Errors returned by the steps are logged and the
// loop goes on, so one failed backup does not end the schedule.
runtime::Task<void> BackupService::start_scheduler() {
  if (!config_.enabled) co_return;
  // A zero interval would spin; one minute is the shortest period.
  const auto period = std::chrono::minutes(std::max<std::uint64_t>(config_.backup_interval_minutes, 1));
  logger()->info("Starting backup scheduler with interval: {} minutes", config_.backup_interval_minutes);
  while (true) {
    auto due = co_await should_create_backup();
    if (!due) {
      logger()->error("Error checking if backup is needed: {}", due.error().display());
    } else if (*due) {
      auto created = co_await create_backup();
      if (!created) logger()->error("Scheduled backup failed: {}", created.error().display());
      // Runs even when the backup just failed; cleanup_old_backups spares the newest valid file,
      // so pruning then does not cost the last good copy.
      auto cleaned = co_await cleanup_old_backups();
      if (!cleaned) logger()->warn("Backup cleanup failed: {}", cleaned.error().display());
    }
    // The pause starts after the work has ended, so the time between two checks is the period plus
    // however long the backup and cleanup took.
    co_await runtime::sleep_for(period);
  }
}

// The path is returned only after the finished copy has passed verification. A missing live
// database is an error here, whereas should_create_backup reports it as "not due".
runtime::Task<Result<fs::path>> BackupService::create_backup() {
  std::error_code ec;
  if (!fs::exists(db_file(), ec)) co_return fail(AppError::DatabaseError("Database file does not exist"));
  if (auto made = ensure_dir(backup_dir_); !made) co_return fail(made.error());
  fs::path path = backup_dir_ / ("appdata_backup_" + backup_timestamp() + ".db");
  if (auto copied = co_await db_utils::backup_live_database(pool_, path); !copied) co_return fail(copied.error());
  if (auto verified = co_await verify_backup(path); !verified) {
    // The result of the removal is ignored, so the caller gets the verification error and not a
    // later file error.
    fs::remove(path, ec);  // a copy that does not verify is never kept
    logger()->warn("Deleted backup that failed verification: {}", path.string());
    co_return fail(verified.error());
  }
  logger()->info("Database backup created successfully: {}", path.string());
  co_return path;
}

runtime::Task<Status> BackupService::verify_backup_file(fs::path path) {
  co_return co_await db_utils::verify_database_file(std::move(path));
}

// Adds a success log line to verify_backup_file. Listing and pruning call the plain form, so
// checking many files does not fill the log.
runtime::Task<Status> BackupService::verify_backup(fs::path path) {
  auto r = co_await verify_backup_file(std::move(path));
  if (r) logger()->info("Backup integrity verified successfully");
  co_return r;
}

runtime::Task<Status> BackupService::cleanup_old_backups() {
  auto all = get_all_backups();
  if (!all) co_return fail(all.error());
  std::vector<fs::path> backups = std::move(*all);
  // Capping the count at the number of files keeps it within the vector's range however large the
  // setting is. With a setting of 2 and 5 files, keep is 2 and indexes 2 to 4 are candidates for
  // removal; with 0, all are.
  const std::size_t keep = static_cast<std::size_t>(std::min<std::uint64_t>(config_.max_backup_count, backups.size()));
  if (backups.size() <= keep) co_return Status{};
  sort_newest_first(backups);

  // The newest valid backup survives even when it is older than the ones kept by count.
  bool kept_valid = false;
  // Stops at the first valid file, since one is enough to make a spare unnecessary and each check
  // has to read a backup.
  for (std::size_t i = 0; i < keep && !kept_valid; ++i) kept_valid = (co_await verify_backup_file(backups[i])).has_value();
  std::optional<std::size_t> spare;
  // Reached with work to do only when none of the kept files is valid. The order is newest first,
  // so the first hit is the newest valid backup. With keep 2 and 5 files of which only 3 and 4 are
  // valid, spare becomes 3, and 2 and 4 are removed.
  for (std::size_t i = keep; i < backups.size() && !kept_valid && !spare; ++i)
    if ((co_await verify_backup_file(backups[i])).has_value()) spare = i;

  for (std::size_t i = keep; i < backups.size(); ++i) {
    if (spare && *spare == i) {
      logger()->info("Keeping the newest valid backup: {}", backups[i].string());
      continue;
    }
    std::error_code ec;
    // A file that cannot be removed is logged and passed over; the cleanup still reports success
    // and meets the file again on its next run.
    fs::remove(backups[i], ec);
    if (ec)
      logger()->warn("Failed to remove old backup {}: {}", backups[i].string(), ec.message());
    else
      logger()->info("Removed old backup: {}", backups[i].string());
  }
  co_return Status{};
}

// Without a live database there is nothing to copy, so the answer is false and not an error, which
// lets initialize succeed on an empty data directory. With a database but no backup yet, the
// answer is true.
runtime::Task<Result<bool>> BackupService::should_create_backup() {
  std::error_code ec;
  if (!fs::exists(db_file(), ec)) co_return false;
  auto latest = get_latest_backup();
  if (!latest) co_return fail(latest.error());
  if (!*latest) co_return true;
  auto age = get_file_age(**latest);
  if (!age) co_return fail(age.error());
  // The interval is in minutes and the age in whole seconds. With 1440 minutes the limit is 86400:
  // a backup of exactly that age is not yet due, one of 86401 seconds is.
  co_return *age > config_.backup_interval_minutes * 60;
}

Result<std::uint64_t> BackupService::get_file_age(const fs::path& path) const {
  std::error_code ec;
  auto t = fs::last_write_time(path, ec);
  if (ec) return fail(io_error(ec));
  auto modified = to_system(t);
  auto now = runtime::system_now();
  // A modification time in the future is reported as an error, because the negative difference
  // would wrap to a huge age in the unsigned cast below.
  if (modified > now)
    return fail(AppError::InitializationError("Time calculation error: second time provided was later than self"));
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now - modified).count());
}

// A missing directory gives an empty list, not an error. The order is whatever the directory
// iteration yields; callers that need newest first must sort.
Result<std::vector<fs::path>> BackupService::get_all_backups() const {
  std::vector<fs::path> out;
  std::error_code ec;
  if (!fs::exists(backup_dir_, ec)) return out;
  fs::directory_iterator it(backup_dir_, ec);
  if (ec) return fail(io_error(ec));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return fail(io_error(ec));
    std::error_code type_ec;
    // Uses its own error code so that an entry whose type cannot be read is skipped without
    // disturbing the loop's ec.
    if (!it->is_regular_file(type_ec)) continue;
    if (is_backup_file_name(it->path().filename().string())) out.push_back(it->path());
  }
  // A failed increment turns the iterator into the end iterator, so the loop finishes as if it
  // were complete. Without this check a partly read directory would pass for the full list.
  if (ec) return fail(io_error(ec));
  return out;
}

Result<std::optional<fs::path>> BackupService::get_latest_backup() const {
  auto all = get_all_backups();
  if (!all) return fail(all.error());
  std::optional<fs::path> best;
  fs::file_time_type best_time{};
  for (const auto& p : *all) {
    auto t = mtime(p).value_or(fs::file_time_type{});
    if (!best || t >= best_time) {
      best = p;
      best_time = t;
    }
  }
  return best;
}

// Verifies the files one after another, so the cost grows with their number and size. A size that
// cannot be read fails the whole list, while an unreadable time just leaves modified_at at 0,
// which sorts last.
runtime::Task<Result<std::vector<BackupInfo>>> BackupService::get_backup_list() {
  auto all = get_all_backups();
  if (!all) co_return fail(all.error());
  std::vector<BackupInfo> out;
  for (const auto& p : *all) {
    std::error_code ec;
    auto size = fs::file_size(p, ec);
    if (ec) co_return fail(io_error(ec));
    BackupInfo info;
    info.path = p.string();
    info.file_name = p.filename().string();
    if (info.file_name.empty()) info.file_name = "unknown";
    info.size_bytes = size;
    if (auto t = mtime(p)) {
      auto secs = std::chrono::duration_cast<std::chrono::seconds>(to_system(*t).time_since_epoch()).count();
      // Times before the Unix epoch are clamped to 0, as a negative count would wrap in the
      // unsigned field.
      info.modified_at = secs > 0 ? static_cast<std::uint64_t>(secs) : 0;
    }
    info.is_valid = (co_await verify_backup_file(p)).has_value();
    out.push_back(std::move(info));
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.modified_at > b.modified_at; });
  co_return out;
}

// The order protects the live data: the backup is verified first, then the current database is
// copied aside, and only then is it overwritten. A failure in either of the first two steps
// returns with the live database not yet replaced.
runtime::Task<Status> BackupService::restore_from_backup(fs::path path) {
  std::error_code ec;
  if (!fs::exists(path, ec)) co_return fail(AppError::DatabaseError("Backup file does not exist"));
  if (auto verified = co_await verify_backup_file(path); !verified) co_return verified;
  // With no live database there is nothing to save, so the restore goes ahead without a
  // pre-restore copy.
  if (fs::exists(db_file(), ec)) {
    if (auto made = ensure_dir(backup_dir_); !made) co_return made;
    fs::path safety = backup_dir_ / ("pre_restore_backup_" + backup_timestamp() + ".db");
    // Read through the pool, so what is still in the WAL is part of the copy (a byte copy when
    // SQLite cannot read the file).
    if (auto copied = co_await db_utils::safety_copy_live_database(pool_, safety); !copied) co_return copied;
    logger()->info("Created pre-restore backup: {}", safety.string());
  }
  if (auto restored = co_await db_utils::restore_into_live_database(pool_, path); !restored) co_return restored;
  logger()->info("Database restored from backup: {}", path.string());
  co_return Status{};
}

runtime::Task<Result<std::optional<std::string>>> BackupService::auto_restore_latest_backup() {
  auto list = co_await get_backup_list();
  if (!list) co_return fail(list.error());
  // get_backup_list sorts newest first, so the first valid entry is the newest valid one.
  auto it = std::find_if(list->begin(), list->end(), [](const BackupInfo& b) { return b.is_valid; });
  if (it == list->end()) co_return std::optional<std::string>();
  fs::path chosen = it->path;
  std::string name = it->file_name;
  if (auto restored = co_await restore_from_backup(std::move(chosen)); !restored) co_return fail(restored.error());
  co_return std::optional<std::string>(std::move(name));
}

// Separates three cases: an error from the restore, success with an empty optional (no valid
// backup was found), and success with a file name. Only the last returns an OK status; the other
// two become a DatabaseError.
Status BackupService::recovery_outcome(const Result<std::optional<std::string>>& restored) {
  if (!restored) {
    logger()->error("Automatic recovery failed: {}", restored.error().display());
    return fail(AppError::DatabaseError("Database is corrupted and automatic recovery failed: " +
                                        restored.error().display()));
  }
  if (!*restored) {
    logger()->warn("No valid backups found for automatic recovery");
    return fail(AppError::DatabaseError("Database is corrupted and no valid backups are available for recovery"));
  }
  logger()->info("Successfully restored database from backup: {}", **restored);
  return {};
}

runtime::Task<Result<std::optional<std::string>>> BackupService::restore_latest_backup_file() {
  auto list = co_await get_backup_list();
  if (!list) co_return fail(list.error());
  auto it = std::find_if(list->begin(), list->end(), [](const BackupInfo& b) { return b.is_valid; });
  if (it == list->end()) co_return std::optional<std::string>();
  const fs::path chosen = it->path;
  const std::string name = it->file_name;
  const fs::path live = db_file();
  const fs::path dir = backup_dir_;
  // The captures are copies of the paths, so the work does not reach into the service while it
  // runs under runtime::blocking.
  auto work = [chosen, live, dir]() -> Status {
    std::error_code ec;
    if (fs::exists(live, ec)) {
      if (auto made = ensure_dir(dir); !made) return made;
      const fs::path safety = dir / ("pre_restore_backup_" + backup_timestamp() + ".db");
      // The pre-restore copy must succeed before the live file is replaced; if it fails, the live
      // file is left as it was.
      if (auto copied = db_utils::copy_database_bytes(live, safety); !copied) return copied;
      logger()->info("Created pre-restore backup: {}", safety.string());
    }
    return db_utils::replace_database_file(chosen, live);
  };
  if (auto restored = co_await runtime::blocking(std::move(work)); !restored) co_return fail(restored.error());
  logger()->info("Database restored from backup: {}", chosen.string());
  co_return std::optional<std::string>(name);
}

// Failures are logged, not returned. A stored setting that is missing or cannot be read is passed
// over silently, but a missing pool or a failed initialize ends the task.
runtime::Task<void> start_backup_service_delayed(framework::AppHandle app, fs::path data_dir) {
  co_await runtime::sleep_for(12s);
  const auto* setup = log::get("app::app_setup::services");
  if (auto settings = app.try_state<db_utils::SettingsRepository>()) {
    auto stored = co_await settings->get_value("backup_config");
    if (stored && *stored) {
      if (auto parsed = parse_backup_config(**stored); !parsed)
        setup->warn("Failed to deserialize backup config: {}", parsed.error().message());
    }
  }
  auto pool = app.try_state<db_utils::DbPool>();
  if (!pool) {
    setup->error("Failed to initialize backup service: {}",
                 AppError::InitializationError("Database pool is not registered").display());
    co_return;
  }
  auto service = std::make_shared<BackupService>(std::move(data_dir), std::move(pool), BackupConfig{});
  if (auto ready = co_await service->initialize(); !ready) {
    setup->error("Failed to initialize backup service: {}", ready.error().display());
    co_return;
  }
  // Registered only once initialize has succeeded, so a service whose setup failed is not handed
  // to the application.
  app.manage(service);
  if (service->config().enabled) {
    // run_scheduler takes its own shared_ptr, which keeps the service alive while the loop uses
    // its members, even after the local pointer here is gone.
    runtime::spawn(run_scheduler(service), "backup-scheduler");
  }
}

}  // namespace vantrel::services
