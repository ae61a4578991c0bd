#pragma once
// The job processors the start-up registers, in registration order (the first processor that
// accepts a job runs it).

#include <memory>
#include <vector>

#include "framework/app_handle.hpp"
#include "jobs/job_processor.hpp"

namespace vantrel::app_setup {

std::vector<std::shared_ptr<jobs::JobProcessor>> make_job_processors(const framework::AppHandle& app);

}  // namespace vantrel::app_setup
