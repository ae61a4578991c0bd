#pragma once
// One model task of one job: compose the prompts, store the template on the row before the call,
// call the server (whole or streamed) and hand back the answer with its usage.

#include <cstdint>
#include <optional>
#include <string>

#include "error/app_error.hpp"
#include "framework/app_handle.hpp"
#include "jobs/job_model.hpp"
#include "job_processors/prompt_composition.hpp"
#include "models/chat.hpp"
#include "runtime/task.hpp"

namespace vantrel::api_clients {
struct ApiClientOptions;
}

namespace vantrel::jobs {
class BackgroundJobRepository;
}

namespace vantrel::job_processors {

struct LlmPromptContext {
  std::string task_description;
  std::optional<std::string> directory_tree;
  std::optional<FileContents> file_contents;
};

struct LlmTaskResult {
  std::optional<models::OpenRouterUsage> usage;
  std::string response;
  std::string system_prompt_source;
  std::string system_prompt_template;
  std::optional<std::string> request_id;
  // The stream broke after some text: `response` holds what arrived.
  bool is_partial = false;
};

class LlmTaskRunner {
 public:
  LlmTaskRunner(jobs::Job job, framework::AppHandle app, std::string model, float temperature, std::uint32_t max_tokens,
                bool stream);

  runtime::Task<Result<ComposedPrompt>> build_prompt(const LlmPromptContext& context) const;
  runtime::Task<Result<LlmTaskResult>> execute_llm_task(const LlmPromptContext& context) const;
  // `repository` is the one of setup_job_processing.
  runtime::Task<Result<LlmTaskResult>> execute_streaming_llm_task(const LlmPromptContext& context,
                                                                  std::shared_ptr<jobs::BackgroundJobRepository> repository) const;

  const jobs::Job& job() const noexcept { return job_; }
  const std::string& model() const noexcept { return model_; }

  std::optional<std::string> task_type_override;

 private:
  runtime::Task<void> store_template_early(const ComposedPrompt& prompt) const;
  std::string task_type_text() const;
  // The request options of this task's model call.
  api_clients::ApiClientOptions chat_options(bool stream) const;

  jobs::Job job_;
  framework::AppHandle app_;
  std::string model_;
  float temperature_;
  std::uint32_t max_tokens_;
  bool stream_;
};

}  // namespace vantrel::job_processors
