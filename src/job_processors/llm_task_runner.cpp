/*
 * Runs one model call for one job, as a whole answer or as a stream taken in by
 * StreamedResponseHandler. Both ways compose the prompts from the job's session and the caller's
 * context, write the chosen template to the job row and then call the server. The streamed way
 * reads the job row before anything else, since its handler needs the session id and metadata
 * found there. An error ends the run at the step where it happens, except that a failed template
 * write is only logged.
 */
#include "job_processors/llm_task_runner.hpp"

#include <fmt/format.h>

#include "jobs/background_job_repository.hpp"
#include "job_processors/job_processor_utils.hpp"
#include "job_processors/streaming_handler.hpp"
#include "runtime/log.hpp"
#include "utils/text_utils.hpp"

namespace vantrel::job_processors {

namespace {

const log::Logger* logger() { return log::get("app::jobs::processors::llm_task_runner"); }

std::string usage_debug(const std::optional<models::OpenRouterUsage>& usage) {
  return usage ? "Some(" + usage->debug_string() + ")" : std::string("None");
}

// The lookup has two layers: the outer result tells whether the query worked, the inner optional
// whether the session exists. Both cases become errors here, so a caller that gets a value holds a
// real session.
runtime::Task<Result<models::Session>> session_of(const framework::AppHandle& app, const std::string& session_id) {
  auto sessions = app.try_state<db_utils::SessionRepository>();
  if (!sessions)
    co_return fail(AppError::InitializationError(
        "SessionRepository not available in app state. App initialization may be incomplete."));
  auto session = co_await sessions->get_session_by_id(session_id);
  if (!session) co_return fail(std::move(session).error());
  if (!*session) co_return fail(AppError::ConfigError(fmt::format("Session not found: {}", session_id)));
  co_return std::move(**session);
}

}  // namespace

LlmTaskRunner::LlmTaskRunner(jobs::Job job, framework::AppHandle app, std::string model, float temperature,
                             std::uint32_t max_tokens, bool stream)
    : job_(std::move(job)),
      app_(std::move(app)),
      model_(std::move(model)),
      temperature_(temperature),
      max_tokens_(max_tokens),
      stream_(stream) {}

// The override changes only the task type sent in the request options. The prompt template is
// still chosen by job_.task_type, in build_prompt.
std::string LlmTaskRunner::task_type_text() const {
  return task_type_override ? *task_type_override : std::string(models::to_string(job_.task_type));
}

// An empty description is logged but does not stop the task. The context is held by reference
// while this coroutine is suspended, so the caller must keep it, and the runner, alive until the
// task ends.
runtime::Task<Result<ComposedPrompt>> LlmTaskRunner::build_prompt(const LlmPromptContext& context) const {
  if (utils::trim_unicode_whitespace(context.task_description).empty())
    logger()->warn("LlmTaskRunner (job {}): Task description is empty, prompt quality may be poor", job_.id);
  // One read of the session gives both its name and its project folder.
  auto session = co_await session_of(app_, job_.session_id);
  if (!session) co_return fail(std::move(session).error());
  // Custom instructions and language are not set here, so process_template gets whatever defaults
  // the context type gives them.
  UnifiedPromptContext prompt_context;
  prompt_context.project_directory = session->project_directory;
  prompt_context.task_description = context.task_description;
  prompt_context.model_name = model_;
  prompt_context.session_name = session->name;
  prompt_context.file_contents = context.file_contents;
  prompt_context.directory_tree = context.directory_tree;
  prompt_context.task_type = job_.task_type;
  co_return co_await UnifiedPromptProcessor::compose_prompt(prompt_context, app_);
}

// Runs before the model call so that the row holds the template even when the call fails. It
// stores the unfilled text, not the system prompt made from it. A missing repository or a failed
// update does not stop the task.
runtime::Task<void> LlmTaskRunner::store_template_early(const ComposedPrompt& prompt) const {
  if (prompt.system_prompt_template.empty()) co_return;
  auto repository = app_.try_state<jobs::BackgroundJobRepository>();
  if (!repository) co_return;
  auto stored = co_await repository->update_system_prompt_template(job_.id, prompt.system_prompt_template);
  if (!stored)
    logger()->warn("Failed to store system prompt template early for job {}: {}", job_.id, stored.error().display());
}

api_clients::ApiClientOptions LlmTaskRunner::chat_options(bool stream) const {
  api_clients::ApiClientOptions options;
  options.model = model_;
  options.max_tokens = max_tokens_;
  options.temperature = temperature_;
  options.stream = stream;
  options.task_type = task_type_text();
  return options;
}

runtime::Task<Result<LlmTaskResult>> LlmTaskRunner::execute_llm_task(const LlmPromptContext& context) const {
  logger()->debug("Executing LLM task for job {}", job_.id);
  auto prompt = co_await build_prompt(context);
  if (!prompt) co_return fail(std::move(prompt).error());
  co_await store_template_early(*prompt);

  // Here the constructor's stream flag decides the option, while execute_streaming_llm_task passes
  // true whatever the flag says.
  auto options = chat_options(stream_);
  auto messages = create_openrouter_messages(prompt->system_prompt, prompt->user_prompt);
  auto response = co_await execute_llm_chat_completion(app_, std::move(messages), std::move(options));
  if (!response) co_return fail(std::move(response).error());

  logger()->debug("Server-authoritative usage data from non-streaming LLM response: {}", usage_debug(response->usage));
  LlmTaskResult out;
  // An answer without choices is still a success, with an empty response; of several choices the
  // first one counts.
  if (!response->choices.empty()) out.response = response->choices.front().message.content;
  logger()->debug("Non-streaming LLM response usage (server-calculated): {}", usage_debug(response->usage));
  out.usage = response->usage;
  out.system_prompt_source = prompt->system_prompt_source;
  out.system_prompt_template = prompt->system_prompt_template;
  co_return out;
}

runtime::Task<Result<LlmTaskResult>> LlmTaskRunner::execute_streaming_llm_task(
    const LlmPromptContext& context, std::shared_ptr<jobs::BackgroundJobRepository> repository) const {
  logger()->debug("Executing streaming LLM task for job {}", job_.id);
  // Reading the row first makes a missing job fail before a prompt is composed or the server is
  // called. The metadata handed to the handler is thus the state from before the template was
  // stored.
  auto row = co_await repository->get_job_by_id(job_.id);
  if (!row) co_return fail(std::move(row).error());
  if (!*row) co_return fail(AppError::JobError(fmt::format("Job {} not found for streaming metadata", job_.id)));

  auto prompt = co_await build_prompt(context);
  if (!prompt) co_return fail(std::move(prompt).error());
  co_await store_template_early(*prompt);

  auto options = chat_options(true);

  // The client is fetched after the template write, so the template can be on the row even when
  // this step fails.
  auto client = co_await get_api_client(app_);
  if (!client) co_return fail(std::move(client).error());
  auto messages = create_openrouter_messages(prompt->system_prompt, prompt->user_prompt);
  StreamedResponseHandler handler(repository, job_.id, (*row)->session_id,
                                  create_stream_config(prompt->system_prompt, prompt->user_prompt, model_, max_tokens_),
                                  app_, (*row)->metadata);
  auto streamed =
      co_await handler.process_stream_from_client_with_messages(*client, std::move(messages), std::move(options));
  if (!streamed) co_return fail(std::move(streamed).error());
  // A broken stream that left some text is not an error: the caller gets a success and must look
  // at is_partial. The size is logged here because the text is moved out below.
  if (streamed->is_partial)
    logger()->warn("LLM response for job {} is partial due to connection error - {} characters received", job_.id,
                   streamed->accumulated_response.size());
  logger()->debug("Server-authoritative usage data from streaming LLM response: {}", usage_debug(streamed->usage));

  LlmTaskResult out;
  out.usage = streamed->usage;
  out.response = std::move(streamed->accumulated_response);
  out.system_prompt_source = prompt->system_prompt_source;
  out.system_prompt_template = prompt->system_prompt_template;
  // Set only on the streamed path; execute_llm_task leaves the request id empty.
  out.request_id = streamed->request_id;
  out.is_partial = streamed->is_partial;
  co_return out;
}

}  // namespace vantrel::job_processors
