// The processors of the job system, in registration order: task refinement, text improvement,
// generic streamed model calls.

#include "app_setup/job_processors.hpp"

#include "jobs/processors/llm_processors.hpp"

namespace vantrel::app_setup {

std::vector<std::shared_ptr<jobs::JobProcessor>> make_job_processors(const framework::AppHandle& app) {
  (void)app;  // the processors are stateless: everything they use is read from the state per job
  return jobs::processors::make_llm_job_processors();
}

}  // namespace vantrel::app_setup
