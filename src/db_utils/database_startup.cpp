/*
 * Brings the application's SQLite database up at start and hands back the pool and the
 * repositories built on it. File work runs through detail::run_blocking and SQL through the pool's
 * with_connection, each step awaited before the one that depends on it: directory, file, pool,
 * schema, then repositories. Failing to prepare the directory, file, pool or schema ends the start
 * with an error, while trouble with the error log, the settings index or the legacy import is only
 * logged. Two background tasks go on using the repositories after the start has returned.
 */
#include "db_utils/database_startup.hpp"

#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <SQLiteCpp/Statement.h>

#include "db_utils/embedded_schema.hpp"
#include "db_utils/migration_utils.hpp"
#include "db_utils/stored_state_document.hpp"
#include "runtime/json.hpp"
#include "runtime/log.hpp"
#include "utils/fs_utils.hpp"
#include "utils/path_utils.hpp"

namespace fs = std::filesystem;

namespace vantrel::db_utils {
namespace {

const log::Logger* logger() { return log::get("app::app_setup::database"); }

constexpr std::string_view kSchemaFile = "migrations/consolidated_schema.sql";
constexpr std::string_view kLegacyStore = "vantrel.store.json";

// The shared_ptr is taken by value so that the coroutine frame co-owns the repository and the
// spawned task can finish after the caller has dropped its services. Nobody awaits the result, so
// a failure can only be logged.
runtime::Task<void> prune_error_log(std::shared_ptr<ErrorLogRepository> repo) {
  auto r = co_await repo->prune_older_than_days(30);
  if (!r) logger()->warn("Error log prune failed: {}", r.error().display());
}

}  // namespace

// The first locator to yield a path wins: resource directory, then working directory, then the
// text built into the program. The embedded copy stands in only when neither gives a path; a file
// that is found but cannot be read is an error, not a reason to fall back.
Result<std::string> load_schema_text(const ResourceLocator& resources) {
  std::optional<fs::path> path = resources.in_resource_dir(kSchemaFile);
  if (path) {
    logger()->info("Using migration file from resource path: {}", path->string());
  } else if ((path = resources.in_working_dir(kSchemaFile))) {
    logger()->info("Using migration file from local path: {}", path->string());
  } else {
    logger()->info("Using embedded migration schema");
    return std::string(embedded_schema());
  }
  auto text = read_text_file(*path);
  if (!text) return fail(AppError::DatabaseError("Failed to read migration file: " + text.error().message()));
  return text;
}

runtime::Task<Result<DatabaseServices>> initialize_database_light(DatabaseStartOptions options) {
  DatabaseServices out;
  // 1-2. The data directory.
  if (options.data_dir) {
    out.data_dir = *options.data_dir;
  } else {
    auto dir = utils::app_local_data_dir();
    if (!dir) co_return fail(AppError::InitializationError("Failed to get app local data dir: " + dir.error().message()));
    out.data_dir = *dir;
  }
  out.db_path = out.data_dir / "appdata.db";

  // The blocking work cannot end the coroutine itself, so it carries its error text back here and
  // the caller turns it into an InitializationError after the await.
  struct FileState {
    std::optional<std::string> error;
    bool existed = false;
  };
  // Blocking work owns copies of what it touches: a caller that stops waiting leaves it running.
  auto work0 = [data_dir = out.data_dir, db_path = out.db_path]() -> FileState {
    FileState st;
    std::error_code ec;
    if (!fs::exists(data_dir, ec)) {
      // The folders above it are made as usual; the data folder itself is the owner's alone
      // from the start (the deferred permission step tightens the folders of older releases).
      const fs::path dir = data_dir.has_filename() ? data_dir : data_dir.parent_path();
      // The existence check may have left its own error in ec, which would otherwise be taken for
      // a failure to create the directory. On the line above, a path such as /a/b/ has an empty
      // filename, so its parent path /a/b is the folder to make.
      ec.clear();
      if (int e = utils::make_private_directory(dir.string()); e != 0) ec = std::error_code(e, std::generic_category());
      if (ec) {
        st.error = "Failed to create app data directory: " + ec.message();
        return st;
      }
    }
    (void)fs::status(db_path, ec);
    // A status error counts as "not there", which leads to the creation step below; that step
    // accepts a file that exists after all.
    st.existed = !ec && fs::exists(db_path, ec);
    return st;
  };
  auto files = co_await detail::run_blocking(std::move(work0));
  if (files.error) co_return fail(AppError::InitializationError(*files.error));

  // 4. A missing file is created empty before the pool connects.
  if (!files.existed) {
    logger()->info("Database file doesn't exist. Creating new database at: {}", out.db_path.string());
    auto work1 = [db_path = out.db_path]() -> Status {
      // Made empty with 0600 before SQLite opens it, which would make it 0644 less the umask; its
      // -wal and -shm files take the mode of the database file.
      int fd = ::open(db_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      // EEXIST means that a file appeared after the check, so the work goes on to open it. Other
      // errors end the start.
      if (fd < 0 && errno != EEXIST)
        return fail(AppError::DatabaseError("Failed to create database: " + std::generic_category().message(errno)));
      if (fd >= 0) ::close(fd);
      try {
        // The connection only shows that SQLite can open the file; it closes at the end of the
        // scope, before the pool connects.
        SQLite::Database db(db_path.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        return {};
      } catch (const std::exception& e) {
        return fail(AppError::DatabaseError(std::string("Failed to create database: ") + e.what()));
      }
    };
    auto created = co_await detail::run_blocking(std::move(work1));
    if (!created) co_return fail(created.error());
  }

  // 5-6. The pool, with one connection established before it is used.
  logger()->info("Connecting to database at: {}", out.db_path.string());
  // The path worked out above replaces whatever path the caller put in the pool options.
  options.pool.path = out.db_path;
  auto pool = co_await DbPool::open(options.pool);
  if (!pool) co_return fail(AppError::DatabaseError("Failed to connect to database: " + pool.error().message()));
  out.pool = *pool;

  // 7. The schema, for a new file or one that holds no table yet.
  bool needs_schema = !files.existed;
  if (!needs_schema) {
    auto work2 = [](SQLite::Database& db) -> Result<std::int64_t> {
      // sqlite_master has a row for each table, index, view and trigger, so 0 means an empty
      // database. A run that stopped between creating the file and committing the schema leaves
      // that state: the next start finds existed true, counts 0 and applies the schema.
      SQLite::Statement q(db, "SELECT count(*) FROM sqlite_master");
      q.executeStep();
      return static_cast<std::int64_t>(q.getColumn(0).getInt64());
    };
    auto tables = co_await out.pool->with_connection(std::move(work2));
    if (tables && *tables == 0) {
      logger()->info("Database file at {} holds no tables; applying the schema", out.db_path.string());
      needs_schema = true;
    }
  }
  if (needs_schema) {
    logger()->info("Running database migrations...");
    auto work3 = [resources = options.resources] { return load_schema_text(resources); };
    auto schema = co_await detail::run_blocking(std::move(work3));
    if (!schema) co_return fail(schema.error());
    auto applied = co_await execute_script_in_transaction(out.pool, std::move(*schema));
    if (!applied) co_return fail(applied.error());
    logger()->info("Database migrations applied successfully");
    // This runs after the script because the insert needs key_value_store to exist. The lambda
    // copies options, so the work owns the version string it binds, and OR REPLACE overwrites a
    // row already stored under app_version.
    auto work4 = [=](SQLite::Database& db) -> Status {
      SQLite::Statement q(db,
                          "INSERT OR REPLACE INTO key_value_store(key, value, updated_at) "
                          "VALUES ('app_version', ?, strftime('%s','now'))");
      q.bind(1, options.package_version);
      q.exec();
      return {};
    };
    auto stamped = co_await out.pool->with_connection(std::move(work4));
    if (!stamped) co_return fail(stamped.error());
    logger()->info("App version set in database after fresh schema application");
    out.schema_applied = true;
  }

  // 9. The error log exists on every start, whatever the version.
  auto ensure = [&](std::string_view sql) -> runtime::Task<Status> {
    // The copy gives the work its own text and the terminating null that a string_view does not
    // promise. The enclosing lambda is itself a coroutine holding out by reference, so it must be
    // awaited while this function's frame is alive, as both calls below do.
    std::string text(sql);
    auto work5 = [text](SQLite::Database& db) -> Status {
      return detail::exec_plain(db, text.c_str());
    };
    co_return co_await out.pool->with_connection(std::move(work5));
  };
  if (auto r = co_await ensure(kEnsureErrorLogsTable); !r)
    logger()->warn("Failed ensuring error_logs table: {}", r.error().message());
  if (auto r = co_await ensure(kEnsureErrorLogsIndex); !r)
    logger()->warn("Failed ensuring error_logs index: {}", r.error().message());

  // 10. The error log and its prune of rows older than 30 days, in the background.
  out.error_log = std::make_shared<ErrorLogRepository>(out.pool);
  runtime::spawn(prune_error_log(out.error_log), "error-log-prune");

  // 11-12. Settings and the legacy store import.
  out.settings = std::make_shared<SettingsRepository>(out.pool);
  // Every read and write of the page's state reads its row's updated_at, which without the index
  // means walking the whole value. A file that cannot take the index works without it.
  if (auto r = co_await out.settings->ensure_updated_at_index(); !r)
    logger()->warn("Failed ensuring the settings index: {}", r.error().message());
  if (auto r = co_await migrate_legacy_frontend_store_to_sqlite(out.data_dir, out.settings); !r)
    logger()->warn("Failed to migrate legacy frontend store data into SQLite: {}", r.error().display());
  // A long history is split while the page loads, not after it asks for it.
  runtime::spawn(split_stored_state_ahead(out.settings), "stored state read-ahead");

  logger()->info("Light database initialization complete - heavy DB maintenance deferred");
  logger()->info("Database connection pool and settings repository ready");
  co_return out;
}

// Copies the known keys of the old JSON store into the settings and then deletes the file. A
// missing, unreadable or malformed file yields success, with the latter two left on disk; only a
// failing settings read or write returns an error, and it does so before the removal, so the next
// start can try again.
runtime::Task<Status> migrate_legacy_frontend_store_to_sqlite(fs::path data_dir,
                                                              std::shared_ptr<SettingsRepository> settings) {
  const fs::path path = data_dir / kLegacyStore;
  struct Read {
    bool exists = false;
    Result<std::string> text = std::string();
  };
  auto work6 = [path]() -> Read {
    Read r;
    std::error_code ec;
    (void)fs::status(path, ec);
    r.exists = !ec && fs::exists(path, ec);
    if (r.exists) r.text = read_text_file(path);
    return r;
  };
  auto read = co_await detail::run_blocking(std::move(work6));
  if (!read.exists) co_return Status{};
  if (!read.text) {
    logger()->warn("Legacy frontend store exists but could not be read ({}): {}", path.string(),
                   read.text.error().message());
    co_return Status{};
  }
  auto parsed = runtime::json::parse(*read.text);
  if (!parsed) {
    logger()->warn("Legacy frontend store contains invalid JSON ({}): {}", path.string(), parsed.error().message());
    co_return Status{};
  }

  static constexpr std::string_view kKeys[] = {"state_v1", "shortcut_preferences_v1"};
  int imported = 0;
  for (std::string_view key : kKeys) {
    auto existing = co_await settings->get_value(std::string(key));
    if (!existing) co_return fail(existing.error());
    // A value already in the database wins over the one in the file. With state_v1 stored and both
    // keys in the file, only shortcut_preferences_v1 is copied and imported ends at 1.
    if (*existing) continue;
    if (!parsed->is_object()) continue;
    auto it = parsed->find(std::string(key));
    if (it == parsed->end() || it->is_null()) continue;
    std::string text = runtime::json::to_text(*it);
    if (auto r = co_await settings->set_value(std::string(key), std::move(text)); !r) co_return fail(r.error());
    ++imported;
  }
  if (imported > 0)
    logger()->info("Migrated {} legacy frontend store key(s) from {} into SQLite key_value_store", imported,
                   path.string());

  // The database is asked again instead of relying on imported, which is 0 when an earlier start
  // copied the values but could not delete the file. If neither key is stored, the file stays.
  bool any_present = false;
  for (std::string_view key : kKeys) {
    auto existing = co_await settings->get_value(std::string(key));
    if (!existing) co_return fail(existing.error());
    if (*existing) any_present = true;
  }
  if (!any_present) co_return Status{};
  auto work7 = [path]() -> std::error_code {
    std::error_code ec;
    // Removing a file that is already gone sets no error, so that case is logged as removed too.
    fs::remove(path, ec);
    return ec;
  };
  auto removed = co_await detail::run_blocking(std::move(work7));
  if (removed)
    logger()->warn("Failed to remove legacy frontend store file ({}): {}", path.string(), removed.message());
  else
    logger()->info("Removed legacy frontend store file: {}", path.string());
  co_return Status{};
}

}  // namespace vantrel::db_utils
