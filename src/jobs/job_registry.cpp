/*
 * Keeps one registry per process in a mutex-guarded cell and finds the processor for a job by
 * asking the registered ones in turn. A std::mutex guards the cell's pointer, while each
 * registry's asynchronous mutex guards its own processor list. Once filled, the cell is not
 * replaced.
 */
#include "jobs/job_registry.hpp"

#include <mutex>

#include <fmt/format.h>

#include "runtime/log.hpp"

namespace vantrel::jobs {

namespace {

const log::Logger* logger() { return log::get("app::jobs::registry"); }

struct RegistryCell {
  std::mutex mutex;
  std::shared_ptr<JobRegistry> registry;
};
RegistryCell& registry_cell() {
  static RegistryCell cell;
  return cell;
}

// Stores `registry` when the cell is empty; false when it already holds one.
bool try_store(const std::shared_ptr<JobRegistry>& registry) {
  auto& cell = registry_cell();
  std::lock_guard lock(cell.mutex);
  if (cell.registry) return false;
  cell.registry = registry;
  return true;
}

}  // namespace

runtime::Task<void> JobRegistry::register_processor(std::shared_ptr<JobProcessor> processor) {
  // The name is read here because the push_back below moves the pointer away; processor must not
  // be null.
  logger()->debug("Registering job processor: {}", processor->name());
  auto guard = co_await mutex_.lock();
  processors_.push_back(std::move(processor));
}

runtime::Task<Result<std::shared_ptr<JobProcessor>>> JobRegistry::find_processor(const Job& job) {
  auto guard = co_await mutex_.lock();
  // When two processors accept a job, the earlier registration wins. can_handle runs under the
  // lock, so a slow one delays registrations and other lookups.
  for (const auto& processor : processors_)
    if (processor->can_handle(job)) co_return processor;
  co_return fail(AppError::JobError(fmt::format("No processor found for job type: {}", models::debug_name(job.task_type))));
}

runtime::Task<std::size_t> JobRegistry::size() {
  auto guard = co_await mutex_.lock();
  co_return processors_.size();
}

runtime::Task<Result<std::shared_ptr<JobRegistry>>> init_job_registry() {
  auto registry = std::make_shared<JobRegistry>();
  if (!try_store(registry)) co_return fail(AppError::JobError("Failed to initialize job registry"));
  co_return registry;
}

runtime::Task<Result<std::shared_ptr<JobRegistry>>> get_job_registry() {
  {
    // The inner scope releases the cell's mutex before init_job_registry, whose try_store locks it
    // again and would otherwise deadlock.
    auto& cell = registry_cell();
    std::lock_guard lock(cell.mutex);
    if (cell.registry) co_return cell.registry;
  }
  co_return co_await init_job_registry();
}

}  // namespace vantrel::jobs
