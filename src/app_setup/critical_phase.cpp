// run_critical_initialization: everything the commands, the shutdown and the background phase
// take for granted, in a fixed order, before the first window can be used.

#include <fmt/format.h>

#include "app_setup/entry_environment.hpp"
#include "app_setup/job_processors.hpp"
#include "app_setup/startup.hpp"
#include "db_utils/database_startup.hpp"
#include "db_utils/error_log_repository.hpp"
#include "db_utils/migration_system.hpp"
#include "db_utils/resources.hpp"
#include "db_utils/session_repository.hpp"
#include "db_utils/settings_repository.hpp"
#include "db_utils/terminal_repository.hpp"
#include "error/serializable_error.hpp"
#include "jobs/background_job_repository.hpp"
#include "jobs/job_system.hpp"
#include "runtime/log.hpp"
#include "services/history_state_sequencer.hpp"
#include "services/database_start.hpp"
#include "services/session_cache.hpp"
#include "services/terminal_manager.hpp"
#include "utils/file_lock_manager.hpp"
#include "utils/path_utils.hpp"

namespace vantrel::app_setup {
namespace {

// Runs the start-up steps one after another, since later steps fetch from the app's state what
// earlier ones registered, beginning with the database pool. A failure in the database, migration,
// session cache or job system steps ends the phase with its error, and what was registered before
// it stays registered. Failures of the PATH import and of the terminal restore are logged and the
// phase goes on. After a failed database step the state also holds a DatabaseFailure, the text
// finish_start_phase shows to the user.
const log::Logger* logger() { return log::get("app::app_setup"); }
const log::Logger* services_logger() { return log::get("app::app_setup::services"); }

// Step 2: the database file, its pool and the first repositories, registered in their order. A
// file SQLite cannot read is replaced by the newest valid backup before the start gives up.
runtime::Task<Status> initialize_database(const framework::AppHandle& app) {
  db_utils::DatabaseStartOptions options;
  options.resources = db_utils::ResourceLocator::from_environment();
  auto start = services::initialize_database_with_recovery(std::move(options));
  auto services = co_await std::move(start);
  if (!services) co_return fail(std::move(services).error());
  app.manage(services->pool);
  if (!app.try_state<db_utils::TerminalRepository>())
    app.manage(std::make_shared<db_utils::TerminalRepository>(services->pool));
  app.manage(services->error_log);
  app.manage(services->settings);
  // A command's error reaches the error log from now on, through whatever repository is registered.
  std::weak_ptr<framework::detail::AppCore> core = app.core();
  // The writer outlives this function, so it captures a weak pointer and locks it at each call:
  // once the app is gone, or while no repository is registered, the lookup yields null. A strong
  // pointer here would keep the app's core alive for as long as the writer is set.
  error::set_error_log_writer(db_utils::make_error_log_writer([core]() -> db_utils::ErrorLogRepositoryPtr {
    auto alive = core.lock();
    return alive ? framework::AppHandle(alive).try_state<db_utils::ErrorLogRepository>() : nullptr;
  }));
  co_return Status{};
}

// Step 8.
void initialize_history_state_sequencer(const framework::AppHandle& app) {
  // Relies on wire_core_repositories having registered the SessionRepository; without it the
  // lookup gives null, which is handed on as it is.
  auto repository = app.try_state<db_utils::SessionRepository>();
  app.manage(std::make_shared<services::HistoryStateSequencer>(app, std::move(repository)));
  services_logger()->info("HistoryStateSequencer initialized");
}

// Step 11: the login shell's PATH (the entry point's outcome reused), then the terminal manager
// with the sessions of the last day restored.
runtime::Task<void> initialize_terminal_manager(framework::AppHandle app) {
  services_logger()->info("Initializing terminal manager...");
  services_logger()->info("Applying PATH environment fix for macOS/Linux");
  auto import = import_login_shell_path_async();
  // Awaited before the manager is built, so child processes started from here on already get the
  // shell's PATH. A failure costs just that PATH: it is logged and the step continues.
  Status path = co_await std::move(import);
  if (!path)
    services_logger()->warn("Failed to fix PATH environment: {}. Terminal may not find all commands.",
                            path.error().message());
  else
    services_logger()->info("PATH environment fixed successfully");
  if (app.try_state<services::TerminalManager>()) {
    services_logger()->info("Terminal manager already initialized");
    co_return;
  }
  auto pool = app.try_state<db_utils::DbPool>();
  auto repository = std::make_shared<db_utils::TerminalRepository>(pool);
  auto manager = std::make_shared<services::TerminalManager>(app, repository);
  services::TerminalManager::start_periodic_flusher(manager);
  auto restore = manager->restore_sessions();
  auto restored = co_await std::move(restore);
  if (!restored)
    services_logger()->error("Failed to restore terminal sessions: {}", restored.error().display());
  else if (!restored->empty())
    services_logger()->info("Restored {} terminal sessions on startup", restored->size());
  // Registered only after the restore was awaited, so a lookup in the state finds no manager while
  // sessions are still being restored. A failed restore does not discard it.
  app.manage(manager);
  services_logger()->info("Terminal manager initialized successfully");
}

}  // namespace

// Takes the pool from the state, so the database step must come first. Each repository is made
// only when its type is not registered yet, so a second call keeps the existing objects.
void wire_core_repositories(const framework::AppHandle& app) {
  const auto* database = log::get("app::app_setup::database");
  auto pool = app.try_state<db_utils::DbPool>();
  if (!app.try_state<db_utils::SessionRepository>()) {
    app.manage(std::make_shared<db_utils::SessionRepository>(pool));
    database->info("SessionRepository wired (early)");
  }
  if (!app.try_state<jobs::BackgroundJobRepository>()) {
    app.manage(std::make_shared<jobs::BackgroundJobRepository>(app, pool));
    database->info("BackgroundJobRepository wired (early)");
  }
}

void initialize_file_lock_manager(const framework::AppHandle& app) {
  // FILE_LOCK_MANAGER and the state store hold the same manager. When the cell is set already
  // (the state store was emptied as the application ended), that manager is registered again
  // rather than a second one made.
  auto manager = utils::file_lock_manager();
  if (!manager) {
    manager = utils::FileLockManager::create();
    // Setting the cell fails when another caller has filled it in between. The manager made here
    // is then dropped for the one in the cell, so the cell and the state still share one manager.
    if (!utils::set_file_lock_manager(manager)) manager = utils::file_lock_manager();
  }
  app.manage(manager);
  log::get("app::app_setup::file_management")
      ->info("File lock manager initialized and registered in app state");
}

DatabaseFailure database_failure(const std::filesystem::path& file, const AppError& error) {
  DatabaseFailure out;
  out.file = file;
  out.title = "Vantrel cannot open its database";
  out.message = fmt::format(
      "Vantrel cannot start because its database cannot be opened:\n\n{}\n\n{}\n\n"
      "The file has been kept as it is; nothing was deleted. To start with a new, empty "
      "database, move or rename this file (keep it: it still holds your history), then start "
      "Vantrel again. To recover your history, put a good copy of the file in its place.",
      file.string(), error.display());
  return out;
}

runtime::Task<Status> run_critical_initialization(framework::AppHandle app) {
  logger()->info("Starting critical initialization phase...");

  if (auto db = co_await initialize_database(app); !db) {
    logger()->error("Database light initialization failed: {}", db.error().display());
    // The directory serves the message only; when it cannot be determined, the user sees the bare
    // name appdata.db instead of a full path.
    auto dir = utils::app_local_data_dir();
    std::filesystem::path file = dir ? *dir / "appdata.db" : std::filesystem::path("appdata.db");
    // Must be registered before returning, because finish_start_phase shows an error only when it
    // finds this object. The other failing steps register none.
    app.manage(std::make_shared<DatabaseFailure>(database_failure(file, db.error())));
    co_return fail(std::move(db).error());
  }
  logger()->info("Database light initialization completed");
  logger()->info("Running version-based migrations...");

  {
    // The block ends this step's task, result and pool pointer before the next step starts.
    // Migrations come this early so that the cache, the jobs and the terminals below work on the
    // migrated schema.
    auto pool = app.try_state<db_utils::DbPool>();
    auto run = db_utils::MigrationSystem::run_migrations(pool, db_utils::ResourceLocator::from_environment(),
                                                         VANTREL_VERSION);
    auto migrated = co_await std::move(run);
    if (!migrated) {
      logger()->error("Critical phase migration failed: {}", migrated.error().display());
      co_return fail(std::move(migrated).error());
    }
    logger()->info("Migrations completed in critical phase");
  }

  {
    auto light = jobs::job_system::initialize_job_system_light();
    auto ready = co_await std::move(light);
    // A JobError passes unchanged and another kind is wrapped, so the prefix appears once: an
    // IoError comes out as a JobError reading "Failed to initialize job system: " followed by the
    // IoError's display text.
    if (!ready) {
      // The job system's own error already reads "Failed to initialize job system: {}".
      AppError error = ready.error().kind() == error::ErrorKind::JobError
                           ? ready.error()
                           : AppError::JobError(
                                 fmt::format("Failed to initialize job system: {}", ready.error().display()));
      logger()->error("Job system light initialization failed: {}", error.display());
      co_return fail(std::move(error));
    }
    logger()->info("Job system light initialization completed");
  }

  wire_core_repositories(app);
  logger()->info("Core repositories wired successfully");

  {
    auto load = services::initialize_session_cache(app);
    auto loaded = co_await std::move(load);
    // Not logged here: run_start_phase logs the returned error with its own prefix.
    if (!loaded) co_return fail(std::move(loaded).error());
    logger()->info("SessionCache initialized and flush loop started");
  }

  initialize_history_state_sequencer(app);
  logger()->info("HistoryStateSequencer initialized");

  if (app.try_state<utils::FileLockManager>()) {
    logger()->info("File lock manager skipped (already initialized)");
  } else {
    initialize_file_lock_manager(app);
    logger()->info("File lock manager initialized (critical phase)");
  }

  {
    // The processors read what they use from the state for each job, so the repositories, the
    // session cache and the file lock manager must be registered before jobs can run.
    auto start = jobs::job_system::start_job_system(app, make_job_processors(app));
    auto started = co_await std::move(start);
    if (!started) {
      logger()->error("Job system start failed: {}", started.error().display());
      co_return fail(std::move(started).error());
    }
    logger()->info("Job system started (critical phase)");
  }

  {
    // Yields no status, so a failure reported inside the terminal step cannot end the phase. It
    // can delay the phase while the login shell answers, by default for up to 5000 ms.
    auto terminal = initialize_terminal_manager(app);
    co_await std::move(terminal);
  }
  logger()->info("Terminal manager initialized successfully (critical phase)");
  logger()->info("Critical initialization phase completed successfully");
  co_return Status{};
}

}  // namespace vantrel::app_setup
