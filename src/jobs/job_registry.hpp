#pragma once
// JobRegistry: the registered processors in registration order (duplicates allowed), behind an
// asynchronous mutex that is held only during a registration or a lookup, never while a processor
// runs.

#include <memory>
#include <vector>

#include "error/app_error.hpp"
#include "jobs/job_model.hpp"
#include "jobs/job_processor.hpp"
#include "runtime/sync.hpp"
#include "runtime/task.hpp"

namespace vantrel::jobs {

class JobRegistry {
 public:
  // Appends the processor (logged "Registering job processor: {}"). Never fails.
  runtime::Task<void> register_processor(std::shared_ptr<JobProcessor> processor);
  // The first processor whose can_handle accepts the job; JobError "No processor found for job
  // type: {}" with the job's task type in its debug form when none does.
  runtime::Task<Result<std::shared_ptr<JobProcessor>>> find_processor(const Job& job);
  runtime::Task<std::size_t> size();

 private:
  runtime::AsyncMutex mutex_;
  std::vector<std::shared_ptr<JobProcessor>> processors_;
};

// ---- the process-wide registry (JOB_REGISTRY) ----
// Creates an empty registry and stores it; JobError "Failed to initialize job registry" when one
// is already stored.
runtime::Task<Result<std::shared_ptr<JobRegistry>>> init_job_registry();
// The stored registry, created on first use (the same JobError when another task stored one at
// that moment; no waiting).
runtime::Task<Result<std::shared_ptr<JobRegistry>>> get_job_registry();

}  // namespace vantrel::jobs
