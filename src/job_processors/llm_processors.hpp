#pragma once
// The three model-calling job processors: task refinement and text improvement (one whole answer
// each) and the generic streamed processor (the answer stored while it arrives). Each is
// stateless; one shared instance serves every worker.
//
// Common rules: an error before the model task goes back to the retry rules, and so does a model
// task that found no server client yet (the client set-up has not filled its slot); any other
// failure of the model task is a failed result; a job found canceled ends with a canceled
// result, never a failed one.

#include <memory>
#include <string_view>
#include <vector>

#include "jobs/job_processor.hpp"
#include "job_processors/project_files.hpp"

namespace vantrel::job_processors {

class TaskRefinementProcessor final : public jobs::JobProcessor {
 public:
  explicit TaskRefinementProcessor(ProjectFileLimits limits = {}) : limits_(limits) {}
  std::string_view name() const override { return "TaskRefinementProcessor"; }
  bool can_handle(const jobs::Job& job) const override;
  runtime::Task<Result<jobs::JobProcessResult>> process(jobs::Job job, framework::AppHandle app) override;

 private:
  ProjectFileLimits limits_;
};

class TextImprovementProcessor final : public jobs::JobProcessor {
 public:
  std::string_view name() const override { return "TextImprovementProcessor"; }
  bool can_handle(const jobs::Job& job) const override;
  runtime::Task<Result<jobs::JobProcessResult>> process(jobs::Job job, framework::AppHandle app) override;
};

class GenericLlmStreamProcessor final : public jobs::JobProcessor {
 public:
  std::string_view name() const override { return "GenericLlmStreamProcessor"; }
  bool can_handle(const jobs::Job& job) const override;
  runtime::Task<Result<jobs::JobProcessResult>> process(jobs::Job job, framework::AppHandle app) override;
};

// The three in registration order: task refinement, text improvement, generic streamed.
std::vector<std::shared_ptr<jobs::JobProcessor>> make_llm_job_processors();

}  // namespace vantrel::job_processors
