/*
 * Brings up background jobs in a fixed sequence and serves as the process-wide entry point for
 * doing so. The outer start fetches the shared queue and registry, wraps them in one shared system
 * object and passes it to a start guard, which registers the processors and then runs the core
 * start. Stored jobs must be recovered before worker loops are spawned, because recovery picks
 * interrupted rows by status alone and would also hit rows that live workers had just set running.
 * Errors travel up as Status values and stop the sequence, while trouble with a single stored job
 * is logged and passed over.
 */
#include "jobs/job_system.hpp"

#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "db_utils/pool.hpp"
#include "db_utils/session_repository.hpp"
#include "db_utils/settings_repository.hpp"
#include "events/job_events.hpp"
#include "jobs/dispatcher.hpp"
#include "jobs/job_sql.hpp"
#include "runtime/log.hpp"
#include "runtime/runtime.hpp"
#include "utils/file_lock_manager.hpp"

namespace vantrel::jobs {

using models::JobStatus;

namespace {

const log::Logger* logger() { return log::get("app::jobs"); }
const log::Logger* setup_logger() { return log::get("app::app_setup::job_system"); }

// Probes the app state afresh on each call and returns the labels in the order checked; an empty
// list means every service is there. The labels are only text for log and error messages.
std::vector<std::string> missing_core_services(const framework::AppHandle& app) {
  std::vector<std::string> missing;
  if (!app.try_state<db_utils::DbPool>()) missing.emplace_back("SqlitePool");
  if (!app.try_state<BackgroundJobRepository>()) missing.emplace_back("BackgroundJobRepository");
  if (!app.try_state<db_utils::SessionRepository>()) missing.emplace_back("SessionRepository");
  if (!app.try_state<db_utils::SettingsRepository>()) missing.emplace_back("SettingsRepository");
  if (!app.try_state<utils::FileLockManager>()) missing.emplace_back("FileLockManager");
  return missing;
}

// ["A", "B"]
std::string missing_list(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += '"' + names[i] + '"';
  }
  return out + "]";
}

// A failure to update the row is logged and swallowed, so one bad row cannot stop recovery. The
// repository is held by reference and must outlive the task; the strings are taken by value and
// live in the coroutine frame.
runtime::Task<void> mark_failed_on_startup(const BackgroundJobRepository& repo, std::string job_id,
                                           std::string message) {
  JobFailure failure;
  failure.error_message = std::move(message);
  auto mark = repo.mark_job_failed(job_id, std::move(failure));
  auto marked = co_await std::move(mark);
  if (!marked) logger()->error("Failed to mark job {} as failed: {}", job_id, marked.error().display());
}

}  // namespace

runtime::Task<Status> register_job_processors(JobRegistry& registry, JobProcessors processors) {
  logger()->debug("Registering job processors");
  // Each registration is awaited before the next begins, which keeps the given order. The pointers
  // are moved out, so the list is spent afterwards.
  for (auto& processor : processors) {
    auto add = registry.register_processor(std::move(processor));
    co_await std::move(add);
  }
  logger()->debug("Job processors registered");
  co_return Status{};
}

runtime::Task<Status> wait_for_core_services(const framework::AppHandle& app, const JobSystemLimits& limits) {
  // Adds up the requested sleeps rather than measuring a clock, so time spent in the checks
  // themselves is not counted.
  std::uint64_t waited = 0;
  while (waited < limits.core_max_wait_ms) {
    auto missing = missing_core_services(app);
    if (missing.empty()) {
      logger()->debug("All core services are initialized and ready for job system");
      co_return Status{};
    }
    co_await runtime::sleep_for(std::chrono::milliseconds(limits.core_poll_ms));
    waited += limits.core_poll_ms;
    // Zero turns progress messages off and also keeps the modulo from dividing by zero. A message
    // needs an exact multiple: with a poll of 300 and a progress step of 1000, the first one comes
    // at 3000.
    if (limits.core_progress_ms && waited % limits.core_progress_ms == 0)
      logger()->info("Waiting for core services initialization... ({}ms elapsed). Missing: {}", waited,
                     missing_list(missing));
  }
  co_return fail(AppError::InitializationError(fmt::format("Core services did not initialize within {}ms. Missing services: {}",
                                                           limits.core_max_wait_ms,
                                                           missing_list(missing_core_services(app)))));
}

runtime::Task<Result<std::vector<BackgroundJob>>> get_interrupted_jobs(const BackgroundJobRepository& repo) {
  // Captures nothing, so it can be handed to run_db without tying it to this coroutine's locals.
  auto work = [](SQLite::Database& db) -> Result<std::vector<BackgroundJob>> {
    // Stored creation times come in two scales, so small ones are multiplied by 1000 before
    // sorting: 1700000000 counts as 1700000000000 and comes before 1700000000500. Equal times fall
    // back to rowid order.
    SQLite::Statement q(db,
                        "SELECT * FROM background_jobs\n"
                        "WHERE status IN ($1, $2)\n"
                        "ORDER BY CASE WHEN created_at >= 0 AND created_at < 100000000000\n"
                        "              THEN created_at * 1000 ELSE created_at END ASC, rowid ASC");
    // The status texts come from the same to_string that recovery compares against, so a renamed
    // status stays consistent here.
    detail::bind_params(q, detail::params_of(std::string(to_string(JobStatus::Running)),
                                             std::string(to_string(JobStatus::Preparing))));
    std::vector<BackgroundJob> jobs;
    while (q.executeStep()) {
      auto job = BackgroundJobRepository::row_to_job(q);
      // One unreadable row fails the whole query, and with it the recovery that called it.
      if (!job) return fail(std::move(job).error());
      jobs.push_back(std::move(*job));
    }
    return jobs;
  };
  co_return co_await detail::run_db<std::vector<BackgroundJob>>(*repo.pool(), "Failed to fetch interrupted jobs: ",
                                                                std::move(work));
}

runtime::Task<Status> recover_queued_jobs(JobSystemPtr system, framework::AppHandle app) {
  auto repo = app.try_state<BackgroundJobRepository>();
  if (!repo)
    co_return fail(AppError::InitializationError(
        "Background job repository not yet initialized. Please wait for app initialization to complete."));

  // Both reads finish before any row is changed or enqueued, so the loops below work on fixed
  // lists.
  auto read_active = repo->get_active_jobs();
  auto active = co_await std::move(read_active);
  if (!active) co_return fail(std::move(active).error());
  auto read_interrupted = get_interrupted_jobs(*repo);
  auto interrupted = co_await std::move(read_interrupted);
  if (!interrupted) co_return fail(std::move(interrupted).error());

  // Nothing runs these rows any more: without this they would stay running or preparing for ever.
  for (const auto& row : *interrupted) {
    logger()->warn("Job {} was left {} by an earlier run; marking it failed", row.id, row.status);
    auto mark = mark_failed_on_startup(*repo, row.id, std::string(kInterruptedByRestart));
    co_await std::move(mark);
  }

  // Holds pointers into the active list, which must stay alive and unmodified until the last loop
  // ends.
  std::vector<const BackgroundJob*> queued;
  for (const auto& row : *active)
    if (row.status == to_string(JobStatus::Queued)) queued.push_back(&row);
  if (queued.empty()) {
    logger()->info("Job recovery completed: no queued jobs found in database");
    co_return Status{};
  }
  logger()->info("Found {} queued jobs in database, loading into in-memory queue", queued.size());

  // These count queued rows only, not the interrupted ones marked above. Three queued rows of
  // which one cannot be converted end as 2 recovered and 1 failed.
  std::int32_t recovered = 0;
  std::int32_t failed = 0;
  for (const BackgroundJob* row : queued) {
    auto job = convert_db_job_to_job(*row);
    if (!job) {
      logger()->error("Failed to convert database job {} to queue job: {}", row->id, job.error().display());
      ++failed;
      auto mark = mark_failed_on_startup(*repo, row->id,
                                         fmt::format("Failed to convert job data on startup: {}", job.error().display()));
      co_await std::move(mark);
      continue;
    }
    // The job is moved away here, so the messages below take the id from the stored row.
    auto enqueue = system->queue->enqueue(std::move(*job), JobPriority::Normal);
    auto enqueued = co_await std::move(enqueue);
    if (enqueued) {
      ++recovered;
      continue;
    }
    logger()->error("Failed to re-queue recovered job {}: {}", row->id, enqueued.error().display());
    ++failed;
    auto mark = mark_failed_on_startup(*repo, row->id,
                                       fmt::format("Failed to re-queue on startup: {}", enqueued.error().display()));
    co_await std::move(mark);
  }
  logger()->info("Job recovery completed: {} jobs recovered successfully, {} jobs failed", recovered, failed);
  // Rows that failed one by one do not fail the start; only a missing repository or a failed read
  // does.
  co_return Status{};
}

runtime::Task<Status> start_job_worker(JobSystemPtr system, framework::AppHandle app) {
  const std::size_t workers = system->queue->max_concurrent();
  logger()->info("Starting {} concurrent job workers", workers);
  for (std::size_t index = 0; index < workers; ++index) {
    // The loop gets a weak pointer so that running workers do not keep the system alive. The
    // spawned loops are not awaited here.
    auto worker = run_job_worker(std::weak_ptr<JobSystem>(system), app, index);
    runtime::spawn(std::move(worker), fmt::format("job worker {}", index));
  }
  co_return Status{};
}

runtime::Task<Status> start_job_system(JobSystemPtr system, framework::AppHandle app) {
  auto wait = wait_for_core_services(app, system->limits);
  if (auto r = co_await std::move(wait); !r) co_return r;
  logger()->debug("Core services confirmed ready for job system");
  auto recover = recover_queued_jobs(system, app);
  if (auto r = co_await std::move(recover); !r) co_return r;
  logger()->debug("Queued jobs recovered from database");
  auto workers = start_job_worker(system, app);
  if (auto r = co_await std::move(workers); !r) co_return r;
  logger()->debug("Background job worker started");
  logger()->info("Job system started");
  // Sent last, after recovery is done and the workers are spawned.
  events::emit_jobs_initialized(app);
  co_return Status{};
}

runtime::Task<Status> JobSystemStartGuard::start(JobSystemPtr system, framework::AppHandle app,
                                                 JobProcessors processors) {
  // Cheap check without the lock for the common repeated call.
  if (started()) {
    setup_logger()->debug("Job system already started, skipping");
    co_return Status{};
  }
  auto lock = mutex_.lock();
  auto guard = co_await std::move(lock);
  // Checked again because another start may have succeeded while this one waited for the lock.
  if (started()) {
    setup_logger()->debug("Job system already started, skipping");
    co_return Status{};
  }
  state_.store(State::Starting, std::memory_order_release);
  auto registration = register_job_processors(*system->registry, std::move(processors));
  if (auto r = co_await std::move(registration); !r) {
    // Going back to NotStarted lets a waiting or later caller run the whole sequence.
    state_.store(State::NotStarted, std::memory_order_release);
    co_return fail(AppError::JobError(fmt::format("Failed to register job processors: {}", r.error().display())));
  }
  setup_logger()->info("Job processors registered");
  auto core = start_job_system(system, app);
  if (auto r = co_await std::move(core); !r) {
    state_.store(State::NotStarted, std::memory_order_release);
    co_return fail(AppError::JobError(fmt::format("Failed to start job system: {}", r.error().display())));
  }
  setup_logger()->info("Job system started (workers online)");
  // Stored only after every step succeeded. The release store pairs with the acquire load in
  // state(), so whoever sees Started also sees the work done before it.
  state_.store(State::Started, std::memory_order_release);
  co_return Status{};
}

namespace job_system {

namespace {

// One guard shared by the start and by job_system_started(); a function-local static is
// constructed once, even under concurrent first calls.
JobSystemStartGuard& process_guard() {
  static JobSystemStartGuard guard;
  return guard;
}

// The process-wide system, built once from the process-wide queue and registry.
JobSystemPtr process_system(std::shared_ptr<JobQueue> queue, std::shared_ptr<JobRegistry> registry) {
  static std::mutex mutex;
  static JobSystemPtr system;
  std::lock_guard lock(mutex);
  // Only the first call uses its arguments; later ones get the existing object. The static pointer
  // is a strong reference, which keeps the workers' weak pointers valid while the process runs.
  if (!system) system = std::make_shared<JobSystem>(JobSystem{std::move(queue), std::move(registry), {}});
  return system;
}

}  // namespace

runtime::Task<Status> initialize_job_system_light() {
  auto registry = co_await init_job_registry();
  if (!registry)
    co_return fail(AppError::JobError(fmt::format("Failed to initialize job system: {}", registry.error().display())));
  auto queue = co_await init_job_queue();
  if (!queue)
    co_return fail(AppError::JobError(fmt::format("Failed to initialize job system: {}", queue.error().display())));
  logger()->info("Job system core components initialized");
  setup_logger()->info("Job system light initialized (queue and registry ready)");
  co_return Status{};
}

runtime::Task<Status> start_job_system(framework::AppHandle app, JobProcessors processors) {
  auto& guard = process_guard();
  // Saves the lookups below; the guard repeats this check itself.
  if (guard.started()) {
    setup_logger()->debug("Job system already started, skipping");
    co_return Status{};
  }
  auto registry = co_await get_job_registry();
  if (!registry)
    co_return fail(AppError::JobError(fmt::format("Failed to register job processors: {}", registry.error().display())));
  auto queue = co_await get_job_queue();
  if (!queue)
    co_return fail(AppError::JobError(fmt::format("Failed to start job system: {}", queue.error().display())));
  auto system = process_system(std::move(*queue), std::move(*registry));
  auto start = guard.start(std::move(system), std::move(app), std::move(processors));
  co_return co_await std::move(start);
}

bool job_system_started() noexcept { return process_guard().started(); }

}  // namespace job_system

}  // namespace vantrel::jobs
