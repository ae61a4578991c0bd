#include "jobs/dispatcher.hpp"

#include <chrono>
#include <exception>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "jobs/job_failure.hpp"
#include "runtime/log.hpp"
#include "runtime/runtime.hpp"
#include "runtime/timeout.hpp"

namespace vantrel::jobs {

using models::JobStatus;

namespace {

const log::Logger* logger() { return log::get("app::jobs::dispatcher"); }
const log::Logger* worker_logger() { return log::get("app::jobs"); }

long long limit_seconds(const JobSystem& system) {
  return std::chrono::duration_cast<std::chrono::seconds>(system.limits.job_timeout).count();
}

runtime::Task<Result<JobProcessResult>> run_guarded(std::shared_ptr<JobProcessor> processor, Job job,
                                                    framework::AppHandle app) {
  const std::string job_id = job.id;
  try {
    auto run = processor->process(std::move(job), std::move(app));
    co_return co_await std::move(run);
  } catch (const boost::system::system_error& e) {
    // The time-out's cancellation stays a cancellation; the race then reports the time-out.
    if (e.code() == boost::asio::error::operation_aborted) throw;
    co_return fail(AppError::InternalError(
        fmt::format("Processor {} failed unexpectedly on job {}: {}", processor->name(), job_id, e.what())));
  } catch (const std::exception& e) {
    co_return fail(AppError::InternalError(
        fmt::format("Processor {} failed unexpectedly on job {}: {}", processor->name(), job_id, e.what())));
  }
}

// A status write before the run changed no row: the user canceled the job (it is not run), or its
// row is gone (NotFoundError).
runtime::Task<CycleOutcome> not_runnable(JobSystemPtr system, const BackgroundJobRepository& repo,
                                         std::string job_id) {
  (void)system->queue->reset_retry_count(job_id);
  auto read = repo.get_job_by_id(job_id);
  auto row = co_await std::move(read);
  if (!row) co_return fail(std::move(row).error());
  if (!*row) co_return fail(AppError::NotFoundError(fmt::format("Job {} not found", job_id)));
  logger()->info("Job {} was canceled before it ran; it is not processed", job_id);
  JobProcessResult canceled;
  canceled.job_id = job_id;
  canceled.status = JobStatus::Canceled;
  canceled.error = (*row)->error_message;
  co_return std::optional<JobProcessResult>(std::move(canceled));
}

// An error of the job's handling goes to the retry rules: none when a retry was scheduled, else
// the failed result.
runtime::Task<CycleOutcome> to_retry_rules(JobSystemPtr system, const BackgroundJobRepository& repo,
                                           std::string job_id, AppError error) {
  auto handling = handle_job_failure_or_retry(system, repo, job_id, std::move(error));
  auto handled = co_await std::move(handling);
  if (!handled) co_return fail(std::move(handled).error());
  if (!*handled) {
    logger()->info("Job {} is being retried after failure", job_id);
    co_return std::optional<JobProcessResult>();
  }
  logger()->error("Job {} permanently failed: {}", job_id, **handled);
  JobProcessResult failed;
  failed.job_id = job_id;
  failed.status = JobStatus::Failed;
  failed.error = **handled;
  co_return std::optional<JobProcessResult>(std::move(failed));
}

}  // namespace

runtime::Task<Result<JobProcessResult>> execute_job_with_processor(JobSystemPtr system,
                                                                   std::shared_ptr<JobProcessor> processor, Job job,
                                                                   framework::AppHandle app, std::string job_id) {
  auto run = run_guarded(processor, std::move(job), std::move(app));
  // The race returns only after the run has ended, also when the time-out cancelled it; a result
  // the run still produced after the bound passed is dropped, the time-out decides.
  std::optional<Result<JobProcessResult>> outcome;
  auto stored = runtime::detail::store_result(std::move(run), outcome);
  bool in_time = false;
  try {
    auto race = runtime::detail::race_timeout(system->limits.job_timeout, std::move(stored));
    in_time = co_await std::move(race);
  } catch (const std::exception& e) {
    co_return fail(AppError::InternalError(
        fmt::format("Processor {} failed unexpectedly on job {}: {}", processor->name(), job_id, e.what())));
  }
  if (in_time && outcome) {
    logger()->debug("Job {} completed within timeout ({} seconds)", job_id, limit_seconds(*system));
    co_return std::move(*outcome);
  }
  std::string message = fmt::format("Job {} timed out after {} seconds", job_id, limit_seconds(*system));
  logger()->error("Timeout occurred: {}", message);
  logger()->warn("Consider increasing timeout limit for processor: {}", processor->name());
  co_return fail(AppError::JobError(std::move(message)));
}

runtime::Task<Status> handle_job_success(const BackgroundJobRepository& repo, std::string job_id,
                                         const JobProcessResult& result) {
  switch (result.status) {
    case JobStatus::Completed: {
      logger()->info("Job {} completed successfully with status: {}", job_id, models::debug_name(result.status));
      auto read = repo.get_job_by_id(job_id);
      auto row = co_await std::move(read);
      if (!row) co_return fail(std::move(row).error());
      if (!*row) co_return fail(AppError::NotFoundError(fmt::format("Job {} not found", job_id)));
      JobCompletion completion;
      completion.response = response_text(result.response);
      // The result's metadata is merged into the stored document inside the completion's write.
      if (result.metadata) {
        completion.merge_metadata = *result.metadata;
        const nlohmann::json& meta = result.metadata->get();
        if (meta.is_object()) {
          auto model = meta.find("modelUsed");
          if (model != meta.end() && model->is_string()) completion.model_used = model->get<std::string>();
        }
      }
      completion.tokens_sent = result.tokens_sent;
      completion.tokens_received = result.tokens_received;
      completion.system_prompt_template = result.system_prompt_template;
      completion.actual_cost = result.actual_cost;
      completion.cache_write_tokens = result.cache_write_tokens;
      completion.cache_read_tokens = result.cache_read_tokens;
      auto write = repo.mark_job_completed(job_id, std::move(completion));
      co_return co_await std::move(write);
    }
    case JobStatus::Canceled: {
      auto write = repo.mark_job_canceled(job_id, result.error.value_or("Job canceled"));
      co_return co_await std::move(write);
    }
    case JobStatus::Failed: {
      std::string error = result.error.value_or("Unknown error");
      logger()->error("Job {} failed: {}", job_id, error);
      JobFailure failure;
      failure.error_message = std::move(error);
      if (result.metadata) {
        try {
          failure.metadata = result.metadata->get().dump();
        } catch (const std::exception&) {
          // Left out: the stored metadata stays.
        }
      }
      failure.actual_cost = result.actual_cost;
      auto write = repo.mark_job_failed(job_id, std::move(failure));
      co_return co_await std::move(write);
    }
    default:
      logger()->warn("Unexpected job status in handle_job_success: {}", models::debug_name(result.status));
      co_return Status{};
  }
}

runtime::Task<CycleOutcome> process_next_job(JobSystemPtr system, framework::AppHandle app) {
  auto acquire = system->queue->semaphore().acquire();
  auto permit = co_await std::move(acquire);
  auto next = system->queue->dequeue();
  std::optional<Job> job = co_await std::move(next);
  if (!job) co_return std::optional<JobProcessResult>();  // the permit goes back with `permit`

  const std::string job_id = job->id;
  const std::string task_type(models::to_string(job->task_type));
  logger()->info("Processing job {} with task type {}", job_id, task_type);

  auto repo = app.try_state<BackgroundJobRepository>();
  if (!repo)
    co_return fail(AppError::InitializationError(
        "BackgroundJobRepository not available in app state. App initialization may be incomplete."));

  // Each write before the run leaves a canceled row alone and says so (no row changed): such a
  // job is not run. A write that still fails after its retries on a busy database goes to the
  // retry rules, so the job is not lost from memory.
  auto preparing = repo->update_job_status(job_id, JobStatus::Preparing, std::string("Finding available processor..."));
  auto prepared = co_await std::move(preparing);
  if (!prepared || *prepared == 0) {
    auto stop = !prepared ? to_retry_rules(system, *repo, job_id, prepared.error()) : not_runnable(system, *repo, job_id);
    auto stopped = co_await std::move(stop);
    permit.release();
    co_return stopped;
  }

  auto lookup = system->registry->find_processor(*job);
  auto processor = co_await std::move(lookup);
  if (!processor) {
    logger()->error("Error finding processor for job {} (task type: {}): {}", job_id, task_type,
                    processor.error().display());
    std::string message =
        fmt::format("Error finding processor for task type '{}': {}", task_type, processor.error().display());
    auto handling = handle_job_failure_or_retry(system, *repo, job_id, AppError::JobError(message));
    auto handled = co_await std::move(handling);
    if (!handled) co_return fail(std::move(handled).error());
    permit.release();
    JobProcessResult failed;
    failed.job_id = job_id;
    failed.status = JobStatus::Failed;
    failed.error = std::move(message);
    co_return std::optional<JobProcessResult>(std::move(failed));
  }

  auto found = repo->update_job_status(job_id, JobStatus::Preparing, std::string("Processor found"));
  auto noted = co_await std::move(found);
  if (!noted || *noted == 0) {
    auto stop = !noted ? to_retry_rules(system, *repo, job_id, noted.error()) : not_runnable(system, *repo, job_id);
    auto stopped = co_await std::move(stop);
    permit.release();
    co_return stopped;
  }

  auto running = repo->mark_job_running(job_id);
  auto marked = co_await std::move(running);
  if (!marked || *marked == 0) {
    // The repository's text reads "Failed to mark job as running: {}".
    auto stop = !marked ? to_retry_rules(system, *repo, job_id, marked.error()) : not_runnable(system, *repo, job_id);
    auto stopped = co_await std::move(stop);
    permit.release();
    co_return stopped;
  }

  auto execution = execute_job_with_processor(system, *processor, std::move(*job), app, job_id);
  auto outcome = co_await std::move(execution);

  if (!outcome) {
    logger()->error("Job {} (task type: {}) failed during processing: {}", job_id, task_type,
                    outcome.error().display());
    auto handling = to_retry_rules(system, *repo, job_id, outcome.error());
    auto handled = co_await std::move(handling);
    permit.release();
    co_return handled;
  }

  logger()->info("Job {} completed successfully with status: {}", job_id, models::debug_name(outcome->status));
  if (auto reset = system->queue->reset_retry_count(job_id); !reset)
    logger()->error("Failed to reset retry count for job {}: {}", job_id, reset.error().display());
  auto success = handle_job_success(*repo, job_id, *outcome);
  if (auto r = co_await std::move(success); !r) {
    if (r.error().kind() == ErrorKind::NotFoundError) co_return fail(std::move(r).error());
    // The final write failed after its retries on a busy database: the retry rules decide, so
    // the job is not left running in the row and lost from memory.
    logger()->error("Failed to store the result of job {}: {}", job_id, r.error().display());
    auto handling = to_retry_rules(system, *repo, job_id, r.error());
    auto handled = co_await std::move(handling);
    permit.release();
    co_return handled;
  }
  permit.release();
  co_return std::optional<JobProcessResult>(std::move(*outcome));
}

runtime::Task<void> run_job_worker(std::weak_ptr<JobSystem> weak_system, framework::AppHandle app, std::size_t index) {
  worker_logger()->info("Background job worker {} started", index);
  for (;;) {
    auto system = weak_system.lock();
    if (!system) co_return;
    const JobSystemLimits limits = system->limits;
    // Read before the cycle asks the queue, so a job enqueued after this point ends the idle wait
    // at once. The wait holds the signal only, not the system: the queue's end closes it.
    std::shared_ptr<JobWorkSignal> signal = system->queue->work_signal();
    const std::uint64_t seen = signal->generation();
    CycleOutcome outcome;
    try {
      auto cycle = process_next_job(system, app);
      outcome = co_await std::move(cycle);
    } catch (const std::exception& e) {
      outcome = fail(AppError::InternalError(fmt::format("Job cycle ended unexpectedly: {}", e.what())));
    }
    system.reset();
    if (!outcome) {
      worker_logger()->error("Job worker {} encountered error: {}", index, outcome.error().display());
      co_await runtime::sleep_for(limits.error_sleep);
    } else if (!*outcome) {
      // Nothing due: wait for an enqueue or the earliest due time instead of asking again.
      auto idle = signal->wait(seen);
      co_await std::move(idle);
    } else {
      worker_logger()->debug("Job worker {} processed job: {} with status: {}", index, (*outcome)->job_id,
                             models::debug_name((*outcome)->status));
    }
  }
}

}  // namespace vantrel::jobs
