#pragma once
// JobProcessor: the piece that knows how to carry out one kind of job. The registry keeps the
// processors in registration order; a job goes to the first one that accepts it.
//
// What every processor keeps:
// - name() returns the same text on every call (used in log lines).
// - can_handle() only looks at the job and never waits: it runs under the registry's lock.
// - process() does the whole job. One instance serves every worker at once, so it holds no state
//   of its own. Every wait inside it must honour cancellation: the dispatcher's time-out cancels
//   the run and waits for it to end before the job's retry rules run.
// - A failure of the work itself (the model call, a canceled job) is a JobProcessResult with
//   status failed or canceled, which is final; a failure before the work is an AppError, which
//   the retry rules handle.

#include <string_view>

#include "error/app_error.hpp"
#include "framework/app_handle.hpp"
#include "jobs/job_model.hpp"
#include "runtime/task.hpp"

namespace vantrel::jobs {

class JobProcessor {
 public:
  virtual ~JobProcessor() = default;
  virtual std::string_view name() const = 0;
  virtual bool can_handle(const Job& job) const = 0;
  virtual runtime::Task<Result<JobProcessResult>> process(Job job, framework::AppHandle app) = 0;
};

}  // namespace vantrel::jobs
