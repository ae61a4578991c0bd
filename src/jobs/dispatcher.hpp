#pragma once
// The dispatcher: one cycle takes a job permit and the next due job, marks the row preparing and
// running, runs the first accepting processor under the time-out and stores the outcome — the
// processor's result through handle_job_success, an error through the retry rules.
//
// The time-out cancels the processor's run and waits for it to end before the retry rules run,
// so a timed-out job never overlaps its own retry. A status write before the run that changes no
// row means the user canceled the job: it is not run (a missing row ends the cycle with
// NotFoundError). A status write or the final write that still fails after its retries on a busy
// database goes to the retry rules, so the job stays in memory. An exception escaping a processor becomes an
// InternalError that the retry rules handle; it never ends a worker.

#include <cstddef>
#include <optional>
#include <string>

#include "error/app_error.hpp"
#include "framework/app_handle.hpp"
#include "jobs/background_job_repository.hpp"
#include "jobs/job_context.hpp"
#include "jobs/job_model.hpp"
#include "jobs/job_processor.hpp"
#include "runtime/task.hpp"

namespace vantrel::jobs {

// Nothing to do (none), the result of the handled job, or an error.
using CycleOutcome = Result<std::optional<JobProcessResult>>;

runtime::Task<CycleOutcome> process_next_job(JobSystemPtr system, framework::AppHandle app);

// The processor's run under the system's time-out: its result or error, or JobError "Job {} timed
// out after {} seconds".
runtime::Task<Result<JobProcessResult>> execute_job_with_processor(JobSystemPtr system,
                                                                   std::shared_ptr<JobProcessor> processor, Job job,
                                                                   framework::AppHandle app, std::string job_id);

// Stores a processor's result: completed (response, merged metadata, tokens, model, cost),
// canceled (the reason), failed (the error; never retried). Any other status is logged and the
// row is left as it is.
runtime::Task<Status> handle_job_success(const BackgroundJobRepository& repo, std::string job_id,
                                         const JobProcessResult& result);

// One worker loop: cycles until the system is gone (the process-wide system lives until exit).
// After a cycle with nothing to do it waits on the queue's work signal (an enqueue, the earliest
// due time, or the queue's end) rather than on a timer; after a failed cycle it pauses for the
// error pause; after a handled job it goes on at once.
runtime::Task<void> run_job_worker(std::weak_ptr<JobSystem> system, framework::AppHandle app, std::size_t index);

}  // namespace vantrel::jobs
