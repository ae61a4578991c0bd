#pragma once
// What the model-calling processors share: loading and marking the job row, the task's model
// settings, the cancellation check, the chat client of the application state and the two chat
// messages, and the rules that turn a model task's outcome into the processor's result.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ai_config/config_resolver.hpp"
#include "api_clients/api_client.hpp"
#include "db_utils/session_repository.hpp"
#include "db_utils/settings_repository.hpp"
#include "error/app_error.hpp"
#include "framework/app_handle.hpp"
#include "jobs/background_job_repository.hpp"
#include "jobs/job_model.hpp"
#include "models/chat.hpp"
#include "models/session.hpp"
#include "runtime/task.hpp"

namespace vantrel::job_processors {

inline constexpr std::string_view kJobWasCanceled = "Job was canceled";

struct JobProcessingSetup {
  jobs::BackgroundJob row;  // as read before the job was marked running
  std::shared_ptr<jobs::BackgroundJobRepository> repository;
  std::shared_ptr<db_utils::SessionRepository> sessions;
  std::shared_ptr<db_utils::SettingsRepository> settings;
  // The row was already canceled when it was read: it was not marked running, and the
  // processor answers with a canceled result instead of doing the work.
  bool canceled = false;
};

// The three repositories from the application state, the job row, and the row marked running.
runtime::Task<Result<JobProcessingSetup>> setup_job_processing(std::string job_id, framework::AppHandle app);

// The model settings of the row's task type for the session's project.
runtime::Task<Result<ai_config::ModelSettings>> get_llm_task_config(const jobs::BackgroundJob& row, framework::AppHandle app,
                                                                    const models::Session& session);

// True only when the row exists and its status is canceled; a read error counts as false.
runtime::Task<Result<bool>> check_job_canceled(const jobs::BackgroundJobRepository& repository, std::string job_id);

// The chat client of the ApiClient slot (InternalError when the slot is not managed,
// InitializationError while it is empty).
runtime::Task<Result<std::shared_ptr<api_clients::ApiClient>>> get_api_client(const framework::AppHandle& app);

// Exactly two messages: "system" with the system prompt (also when it is empty), then "user".
api_clients::ChatMessages create_openrouter_messages(std::string system_prompt, std::string user_prompt);

runtime::Task<Result<models::OpenRouterResponse>> execute_llm_chat_completion(framework::AppHandle app,
                                                                              api_clients::ChatMessages messages,
                                                                              api_clients::ApiClientOptions options);

// An empty client slot: the job ran before the client set-up filled it. Such an error goes back
// to the retry rules instead of ending the job as a failed result.
bool is_client_not_ready(const AppError& error) noexcept;

// The session of the job row; JobError "Session {} not found" when there is none.
runtime::Task<Result<models::Session>> load_job_session(const db_utils::SessionRepository& sessions,
                                                        std::string session_id);

// The preamble of a processor that works on a job of a session: the setup, then, unless the row
// was already canceled (`canceled` holds the answer then), the job's session.
struct SessionJobSetup {
  JobProcessingSetup setup;
  models::Session session;
  std::optional<jobs::JobProcessResult> canceled;
};
runtime::Task<Result<SessionJobSetup>> setup_session_job(const jobs::Job& job, framework::AppHandle app);

// After a model task: the canceled result when the job was canceled meanwhile (whatever the task
// gave), else none.
runtime::Task<std::optional<jobs::JobProcessResult>> canceled_meanwhile(const jobs::BackgroundJobRepository& repository,
                                                                        std::string job_id);

// ---- results ----
jobs::JobProcessResult failed_result(std::string job_id, std::string error);
// The canceled result; its text is the row's own cancel reason when it has one.
runtime::Task<jobs::JobProcessResult> canceled_result(const jobs::BackgroundJobRepository& repository, std::string job_id);
// A completed result: tokens from the usage when it came; the cost only when the usage carries
// one (an unknown cost stays unknown rather than becoming 0.0).
jobs::JobProcessResult completed_result(std::string job_id, std::string response,
                                  const std::optional<models::OpenRouterUsage>& usage,
                                  std::string system_prompt_template, bool with_cache_tokens);

}  // namespace vantrel::job_processors
