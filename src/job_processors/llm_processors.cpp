/*
 * Runs three kinds of model jobs: text improvement, task refinement and a streamed prompt. Each
 * process() takes the payload, sets up the job with its session, resolves the model settings, runs
 * an LlmTaskRunner, looks for a cancel and then builds the result. The order matters: the session
 * is filled only when the early cancel is ruled out, and a late cancel outranks both success and
 * failure. Model failures become failed results, while set-up errors and an empty client slot are
 * returned as errors.
 */
#include "job_processors/llm_processors.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "job_processors/job_processor_utils.hpp"
#include "job_processors/llm_task_runner.hpp"
#include "runtime/log.hpp"
#include "utils/text_utils.hpp"

namespace vantrel::job_processors {

namespace {

const log::Logger* refinement_logger() { return log::get("app::jobs::processors::task_refinement_processor"); }
const log::Logger* improvement_logger() { return log::get("app::jobs::processors::text_improvement_processor"); }
const log::Logger* stream_logger() { return log::get("app::jobs::processors::generic_llm_stream_processor"); }

}  // namespace

// ---- text improvement ----

bool TextImprovementProcessor::can_handle(const jobs::Job& job) const {
  return std::holds_alternative<jobs::TextImprovementPayload>(job.payload);
}

runtime::Task<Result<jobs::JobProcessResult>> TextImprovementProcessor::process(jobs::Job job, framework::AppHandle app) {
  // Points into `job`, which the coroutine owns as a by-value parameter; `job` must not be moved
  // from while the payload is in use.
  const auto* payload = std::get_if<jobs::TextImprovementPayload>(&job.payload);
  if (!payload) co_return fail(AppError::JobError("Invalid payload type"));
  auto prepared = co_await setup_session_job(job, app);
  if (!prepared) co_return fail(std::move(prepared).error());
  if (prepared->canceled) co_return std::move(*prepared->canceled);
  const JobProcessingSetup& setup = prepared->setup;
  const models::Session& session = prepared->session;
  auto settings = co_await get_llm_task_config(setup.row, app, session);
  if (!settings) co_return fail(std::move(settings).error());

  LlmPromptContext context;
  // Puts the text on its own lines between an opening and a closing tag, which mark where it
  // starts and ends: "helo wrld" becomes three lines with the text in the middle.
  context.task_description = "<text_to_improve>\n" + payload->text_to_improve + "\n</text_to_improve>";
  LlmTaskRunner runner(job, app, settings->model, settings->temperature, settings->max_tokens, false);
  improvement_logger()->debug("Sending text improvement request to LLM with model: {}", settings->model);
  auto result = co_await runner.execute_llm_task(context);
  // Comes before the test of `result`: if the model call failed as well, the job still ends as
  // canceled, and an answer that arrived despite the cancel is dropped.
  if (auto canceled = co_await canceled_meanwhile(*setup.repository, job.id)) co_return std::move(*canceled);
  if (!result) {
    // Handed back as an error so that the job can be retried; the other model errors become a
    // Failed result that carries their text.
    if (is_client_not_ready(result.error())) co_return fail(std::move(result).error());
    std::string text = fmt::format("Text improvement failed: {}", result.error().display());
    improvement_logger()->error("{}", text);
    co_return failed_result(job.id, std::move(text));
  }
  co_return completed_result(job.id, std::move(result->response), result->usage, result->system_prompt_template, false);
}

// ---- task refinement ----

bool TaskRefinementProcessor::can_handle(const jobs::Job& job) const {
  // Needs both the task type and the payload to match, whereas the other two processors go by the
  // payload alone.
  return models::to_string(job.task_type) == models::to_string(models::TaskType::TaskRefinement) &&
         std::holds_alternative<jobs::TaskRefinementPayload>(job.payload);
}

runtime::Task<Result<jobs::JobProcessResult>> TaskRefinementProcessor::process(jobs::Job job, framework::AppHandle app) {
  const auto* payload = std::get_if<jobs::TaskRefinementPayload>(&job.payload);
  if (!payload) co_return fail(AppError::JobError(fmt::format("Invalid payload for Task Refinement job {}", job.id)));
  auto prepared = co_await setup_session_job(job, app);
  if (!prepared) co_return fail(std::move(prepared).error());
  if (prepared->canceled) co_return std::move(*prepared->canceled);
  const JobProcessingSetup& setup = prepared->setup;
  const models::Session& session = prepared->session;
  auto settings = co_await ai_config::resolve_model_settings(app, session.project_directory, job.task_type,
                                                             std::nullopt, std::nullopt, std::nullopt);
  if (!settings) co_return fail(std::move(settings).error());
  if (!*settings)
    co_return fail(AppError::ConfigError(
        fmt::format("Task {} requires LLM configuration", models::debug_name(job.task_type))));
  const ai_config::ModelSettings model = **settings;
  refinement_logger()->info("Processing {} job {}", "task refinement", job.id);

  // Reading happens after the job was marked running; process() itself looks for a cancel again
  // only after the model task.
  FileContents files = co_await read_project_files(session.project_directory, payload->relevant_files, limits_);
  refinement_logger()->debug("Using model: {} for Task Refinement", model.model);

  LlmPromptContext context;
  context.task_description = payload->task_description;
  context.file_contents = std::move(files);
  LlmTaskRunner runner(job, app, model.model, model.temperature, model.max_tokens, false);
  auto result = co_await runner.execute_llm_task(context);
  if (auto canceled = co_await canceled_meanwhile(*setup.repository, job.id)) co_return std::move(*canceled);
  if (!result) {
    if (is_client_not_ready(result.error())) co_return fail(std::move(result).error());
    refinement_logger()->error("Task Refinement LLM task execution failed: {}", result.error().display());
    co_return failed_result(job.id, fmt::format("LLM task execution failed: {}", result.error().display()));
  }
  // Makes an owned string of the trimmed text: "  Fix login " is stored as "Fix login". The other
  // two processors store the response untrimmed.
  std::string answer(utils::trim_unicode_whitespace(result->response));
  co_return completed_result(job.id, std::move(answer), result->usage, result->system_prompt_template, false);
}

// ---- generic streamed ----

bool GenericLlmStreamProcessor::can_handle(const jobs::Job& job) const {
  return std::holds_alternative<jobs::GenericLlmStreamPayload>(job.payload);
}

runtime::Task<Result<jobs::JobProcessResult>> GenericLlmStreamProcessor::process(jobs::Job job, framework::AppHandle app) {
  const auto* payload = std::get_if<jobs::GenericLlmStreamPayload>(&job.payload);
  if (!payload) co_return fail(AppError::JobError("Invalid payload type"));
  auto prepared = co_await setup_session_job(job, app);
  if (!prepared) co_return fail(std::move(prepared).error());
  if (prepared->canceled) co_return std::move(*prepared->canceled);
  const JobProcessingSetup& setup = prepared->setup;
  const models::Session& session = prepared->session;
  auto settings = co_await get_llm_task_config(setup.row, app, session);
  if (!settings) co_return fail(std::move(settings).error());
  stream_logger()->info("Processing {} job {}", "generic LLM stream", job.id);

  LlmPromptContext context;
  context.task_description = payload->prompt_text;
  // The last argument is true here and false in the other two processors, in step with the
  // streaming call below, which also takes the job repository.
  LlmTaskRunner runner(job, app, settings->model, settings->temperature, settings->max_tokens, true);
  auto result = co_await runner.execute_streaming_llm_task(context, setup.repository);
  if (auto canceled = co_await canceled_meanwhile(*setup.repository, job.id)) co_return std::move(*canceled);
  if (!result) {
    if (is_client_not_ready(result.error())) co_return fail(std::move(result).error());
    stream_logger()->error("Generic LLM Stream task execution failed: {}", result.error().display());
    co_return failed_result(job.id, fmt::format("Streaming LLM task execution failed: {}", result.error().display()));
  }
  // A stream can end without an error and still bring nothing, which is stored as a failure. The
  // test is on the raw text, so a lone line break counts as content.
  if (result->response.empty()) {
    stream_logger()->error("Generic stream job {} failed: {}", job.id, "No content received from LLM stream");
    co_return failed_result(job.id, "No content received from LLM stream");
  }
  // Asks for the cache token counts, which the other processors leave out. A partial answer also
  // gets the status Completed, so the isPartial metadata is what tells it apart; a whole answer
  // gets no metadata here.
  jobs::JobProcessResult out =
      completed_result(job.id, std::move(result->response), result->usage, result->system_prompt_template, true);
  // A cut answer is stored as what it is.
  if (result->is_partial) out.metadata = jobs::JsonValue(nlohmann::json{{"isPartial", true}});
  co_return out;
}

// At most one of the three accepts a given job, because each can_handle asks for a different
// payload alternative; their order in the list does not decide who can run it.
std::vector<std::shared_ptr<jobs::JobProcessor>> make_llm_job_processors() {
  return {std::make_shared<TaskRefinementProcessor>(), std::make_shared<TextImprovementProcessor>(),
          std::make_shared<GenericLlmStreamProcessor>()};
}

}  // namespace vantrel::job_processors
