#pragma once
// JobSystem: what the dispatcher, the workers, the retry rules and recovery share — the queue,
// the processor registry and the limits. Start-up builds one for the process from the
// process-wide queue and registry; tests build fresh ones.

#include <chrono>
#include <cstdint>
#include <memory>

#include "jobs/job_queue.hpp"
#include "jobs/job_registry.hpp"
#include "runtime/runtime.hpp"

namespace vantrel::jobs {

struct JobSystemLimits {
  // The bound of one processor run.
  runtime::Duration job_timeout = std::chrono::seconds(3600);
  // A worker's pause after a cycle that failed. (After a cycle with nothing to do it waits on the
  // queue's work signal.)
  runtime::Duration error_sleep = std::chrono::seconds(1);
  // wait_for_core_services: a look every poll interval, a progress line every progress interval,
  // giving up after the maximum (all counted in waited time, not read from a clock).
  std::uint64_t core_poll_ms = 100;
  std::uint64_t core_progress_ms = 5000;
  std::uint64_t core_max_wait_ms = 30'000;
};

struct JobSystem {
  std::shared_ptr<JobQueue> queue;
  std::shared_ptr<JobRegistry> registry;
  JobSystemLimits limits;
};

using JobSystemPtr = std::shared_ptr<JobSystem>;

}  // namespace vantrel::jobs
