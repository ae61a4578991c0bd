#pragma once
// Bringing the job system up: the registry and queue early (initialize_job_system_light), then,
// once the services jobs need are registered, the processors, the recovery of the stored jobs,
// the eight workers and the "jobs:initialized" event.
//
// Recovery puts the rows in status "queued" back into the queue, oldest first, with priority
// Normal. Rows an earlier process left "running" or "preparing" can never finish (nothing runs
// them any more), so they are marked failed with "Interrupted by application restart" and an end
// time instead of being left behind.
//
// The start is guarded by an atomic state: overlapping starts are serialised, and a start after a
// successful one only logs "Job system already started, skipping". A failed start leaves the
// guard unstarted, so a later call runs every step again.

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "error/app_error.hpp"
#include "framework/app_handle.hpp"
#include "jobs/background_job_repository.hpp"
#include "jobs/job_context.hpp"
#include "jobs/job_processor.hpp"
#include "runtime/sync.hpp"
#include "runtime/task.hpp"

namespace vantrel::jobs {

inline constexpr std::string_view kInterruptedByRestart = "Interrupted by application restart";

using JobProcessors = std::vector<std::shared_ptr<JobProcessor>>;

// Registers the processors in the order given (the first accepting processor wins).
runtime::Task<Status> register_job_processors(JobRegistry& registry, JobProcessors processors);

// Waits until the database pool, BackgroundJobRepository, SessionRepository, SettingsRepository
// and FileLockManager are registered: a look at once and after every poll interval; after the
// maximum wait, InitializationError "Core services did not initialize within {}ms. Missing
// services: {}".
runtime::Task<Status> wait_for_core_services(const framework::AppHandle& app, const JobSystemLimits& limits);

// Rows an earlier process left running or preparing, oldest first.
runtime::Task<Result<std::vector<BackgroundJob>>> get_interrupted_jobs(const BackgroundJobRepository& repo);

// Marks interrupted rows failed, then enqueues the queued rows (a row that cannot be converted or
// enqueued is marked failed and counted, recovery goes on).
runtime::Task<Status> recover_queued_jobs(JobSystemPtr system, framework::AppHandle app);

// Spawns max_concurrent worker loops with the indexes 0 .. max_concurrent − 1. They end when the
// system object is gone.
runtime::Task<Status> start_job_worker(JobSystemPtr system, framework::AppHandle app);

// The core start: wait for the core services, recover, start the workers, send "jobs:initialized".
runtime::Task<Status> start_job_system(JobSystemPtr system, framework::AppHandle app);

// The once-only state of a start.
class JobSystemStartGuard {
 public:
  enum class State : int { NotStarted, Starting, Started };
  State state() const noexcept { return state_.load(std::memory_order_acquire); }
  bool started() const noexcept { return state() == State::Started; }

  // Registration and the core start, once: JobError "Failed to register job processors: {}" or
  // "Failed to start job system: {}".
  runtime::Task<Status> start(JobSystemPtr system, framework::AppHandle app, JobProcessors processors);

 private:
  std::atomic<State> state_{State::NotStarted};
  runtime::AsyncMutex mutex_;  // overlapping starts wait for the one that runs
};

// The entry points the application's start-up phases call.
namespace job_system {

// Creates the process-wide registry, then the process-wide queue: JobError "Failed to initialize
// job system: {}".
runtime::Task<Status> initialize_job_system_light();

// The guarded start of the process-wide job system (JOB_SYSTEM_STARTED) with the process-wide
// queue and registry and the given processors in registration order.
runtime::Task<Status> start_job_system(framework::AppHandle app, JobProcessors processors);

// JOB_SYSTEM_STARTED.
bool job_system_started() noexcept;

}  // namespace job_system

}  // namespace vantrel::jobs
