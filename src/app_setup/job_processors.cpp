// The processors of the job system, in registration order: task refinement, text improvement,
// generic streamed model calls, video analysis.

#include "app_setup/job_processors.hpp"

#include "job_processors/llm_processors.hpp"
#include "job_processors/video_analysis_processor.hpp"

namespace vantrel::app_setup {

std::vector<std::shared_ptr<jobs::JobProcessor>> make_job_processors(const framework::AppHandle& app) {
  (void)app;  // the processors are stateless: everything they use is read from the state per job
  auto processors = job_processors::make_llm_job_processors();
  processors.push_back(job_processors::make_video_analysis_processor());
  return processors;
}

}  // namespace vantrel::app_setup
