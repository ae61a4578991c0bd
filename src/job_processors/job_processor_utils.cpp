/*
 * Supplies the steps around a model call: readying a job, resolving its model settings, finding
 * the chat client and shaping the outcome into a JobProcessResult. setup_session_job chains
 * setup_job_processing and load_job_session, and stops early with an answer when the row is
 * already canceled. After the model call, canceled_meanwhile reads the row again, so a cancel is
 * found through the stored status. Failed and canceled outcomes are ordinary values, while errors
 * travel in Result.
 */
#include "job_processors/job_processor_utils.hpp"

#include <fmt/format.h>

#include "api_clients/client_slots.hpp"
#include "runtime/log.hpp"

namespace vantrel::job_processors {

namespace {
const log::Logger* logger() { return log::get("app::jobs::job_processor_utils"); }
}  // namespace

// Gathers the repositories first, so a missing one ends the task before the row is read or
// changed. Marking the row running comes last: an error in an earlier step leaves the stored
// status as it was.
runtime::Task<Result<JobProcessingSetup>> setup_job_processing(std::string job_id, framework::AppHandle app) {
  JobProcessingSetup setup;
  setup.repository = app.try_state<jobs::BackgroundJobRepository>();
  if (!setup.repository)
    co_return fail(AppError::InitializationError(
        "BackgroundJobRepository not available in app state. App initialization may be incomplete."));
  setup.sessions = app.try_state<db_utils::SessionRepository>();
  if (!setup.sessions)
    co_return fail(AppError::InitializationError(
        "SessionRepository not available in app state. App initialization may be incomplete."));
  setup.settings = app.try_state<db_utils::SettingsRepository>();
  if (!setup.settings)
    co_return fail(AppError::InitializationError(
        "SettingsRepository not available in app state. App initialization may be incomplete."));

  auto row = co_await setup.repository->get_job_by_id(job_id);
  if (!row) co_return fail(std::move(row).error());
  if (!*row) co_return fail(AppError::JobError(fmt::format("Background job {} not found", job_id)));
  setup.row = std::move(**row);

  // A job the user canceled before it got here is not marked running again: that would undo
  // the cancel.
  auto status = models::job_status_from_str(setup.row.status);
  // A status text that job_status_from_str does not know leaves `status` empty, which counts as
  // not canceled, so the job goes on to be marked running.
  if (status && *status == models::JobStatus::Canceled) {
    logger()->info("Job {} was canceled before processing started", job_id);
    setup.canceled = true;
    co_return setup;
  }
  auto running = co_await setup.repository->mark_job_running(job_id);
  if (!running) co_return fail(std::move(running).error());
  co_return setup;
}

runtime::Task<Result<ai_config::ModelSettings>> get_llm_task_config(const jobs::BackgroundJob& row, framework::AppHandle app,
                                                                    const models::Session& session) {
  auto task_type = models::task_type_from_str(row.task_type);
  if (!task_type) co_return fail(AppError::ValidationError(fmt::format("Invalid task type: {}", row.task_type)));
  auto settings =
      co_await ai_config::resolve_model_settings(app, session.project_directory, *task_type, std::nullopt, std::nullopt,
                                                 std::nullopt);
  if (!settings) co_return fail(std::move(settings).error());
  // The lookup can succeed and still give no settings, for a task that uses no model. Callers need
  // a model name to go on, so this ends in an error instead of an empty value.
  if (!*settings)
    co_return fail(AppError::ConfigError(
        fmt::format("Task {} does not require LLM configuration", models::debug_name(*task_type))));
  co_return std::move(**settings);
}

runtime::Task<Result<bool>> check_job_canceled(const jobs::BackgroundJobRepository& repository, std::string job_id) {
  auto row = co_await repository.get_job_by_id(std::move(job_id));
  // A failed read and a missing row both answer false, so a model answer already received is not
  // thrown away over a read error.
  if (!row || !*row) co_return false;
  auto status = models::job_status_from_str((*row)->status);
  co_return status && *status == models::JobStatus::Canceled;
}

runtime::Task<Result<std::shared_ptr<api_clients::ApiClient>>> get_api_client(const framework::AppHandle& app) {
  auto slot = app.try_state<api_clients::ApiClientSlot>();
  co_return co_await api_clients::get_api_client(slot.get());
}

api_clients::ChatMessages create_openrouter_messages(std::string system_prompt, std::string user_prompt) {
  api_clients::ChatMessages messages;
  messages.push_back({"system", {models::OpenRouterContent::text_part(std::move(system_prompt))}});
  messages.push_back({"user", {models::OpenRouterContent::text_part(std::move(user_prompt))}});
  return messages;
}

runtime::Task<Result<models::OpenRouterResponse>> execute_llm_chat_completion(framework::AppHandle app,
                                                                              api_clients::ChatMessages messages,
                                                                              api_clients::ApiClientOptions options) {
  // `client` shares ownership in this frame, so the client lives until the request is done even if
  // the slot is given another one meanwhile.
  auto client = co_await get_api_client(app);
  if (!client) co_return fail(std::move(client).error());
  co_return co_await (*client)->chat_completion(std::move(messages), std::move(options));
}

bool is_client_not_ready(const AppError& error) noexcept {
  // The kind alone is not enough, because setup_job_processing reports missing repositories with
  // the same kind. The message must match exactly: an error wrapped with a prefix would no longer
  // be recognized.
  return error.kind() == ErrorKind::InitializationError && error.message() == api_clients::kClientNotInitialized;
}

runtime::Task<Result<models::Session>> load_job_session(const db_utils::SessionRepository& sessions,
                                                        std::string session_id) {
  auto session = co_await sessions.get_session_by_id(session_id);
  if (!session) co_return fail(std::move(session).error());
  if (!*session) co_return fail(AppError::JobError(fmt::format("Session {} not found", session_id)));
  co_return std::move(**session);
}

// `job` is held by reference across the awaits, so the caller must keep it alive until this task
// is done.
runtime::Task<Result<SessionJobSetup>> setup_session_job(const jobs::Job& job, framework::AppHandle app) {
  auto setup = co_await setup_job_processing(job.id, app);
  if (!setup) co_return fail(std::move(setup).error());
  SessionJobSetup out;
  out.setup = std::move(*setup);
  // On this path `session` stays default-constructed, so callers must test `canceled` before they
  // use it. The repository is already set, which canceled_result needs.
  if (out.setup.canceled) {
    out.canceled = co_await canceled_result(*out.setup.repository, job.id);
    co_return out;
  }
  auto session = co_await load_job_session(*out.setup.sessions, job.session_id);
  if (!session) co_return fail(std::move(session).error());
  out.session = std::move(*session);
  co_return out;
}

runtime::Task<std::optional<jobs::JobProcessResult>> canceled_meanwhile(const jobs::BackgroundJobRepository& repository,
                                                                        std::string job_id) {
  auto canceled = co_await check_job_canceled(repository, job_id);
  if (!canceled || !*canceled) co_return std::nullopt;
  co_return co_await canceled_result(repository, std::move(job_id));
}

jobs::JobProcessResult failed_result(std::string job_id, std::string error) {
  jobs::JobProcessResult out;
  out.job_id = std::move(job_id);
  out.status = models::JobStatus::Failed;
  out.error = std::move(error);
  return out;
}

runtime::Task<jobs::JobProcessResult> canceled_result(const jobs::BackgroundJobRepository& repository, std::string job_id) {
  jobs::JobProcessResult out;
  out.job_id = job_id;
  out.status = models::JobStatus::Canceled;
  out.error = std::string(kJobWasCanceled);
  // The final write stores this text; keep the reason the cancel already stored.
  auto row = co_await repository.get_job_by_id(job_id);
  // A row storing "Stopped by user" gives that text instead of "Job was canceled". A failed read,
  // a missing row or an empty reason keeps the default set above, so a read error does not change
  // the canceled outcome.
  if (row && *row && (*row)->error_message && !(*row)->error_message->empty()) out.error = *(*row)->error_message;
  co_return out;
}

jobs::JobProcessResult completed_result(std::string job_id, std::string response,
                                  const std::optional<models::OpenRouterUsage>& usage,
                                  std::string system_prompt_template, bool with_cache_tokens) {
  jobs::JobProcessResult out;
  out.job_id = std::move(job_id);
  out.status = models::JobStatus::Completed;
  out.response = jobs::JobResultData(std::in_place_index<0>, std::move(response));
  // Without usage the token counts and the cost keep their defaults. With 120 prompt and 30
  // completion tokens, tokens_sent is 120 and tokens_received 30; the cache counts are copied only
  // if the caller asks for them.
  if (usage) {
    out.tokens_sent = usage->prompt_tokens;
    out.tokens_received = usage->completion_tokens;
    out.actual_cost = usage->cost;
    if (with_cache_tokens) {
      out.cache_write_tokens = usage->cache_write_tokens;
      out.cache_read_tokens = usage->cache_read_tokens;
    }
  }
  out.system_prompt_template = std::move(system_prompt_template);
  return out;
}

}  // namespace vantrel::job_processors
