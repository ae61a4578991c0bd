#pragma once
// BackgroundJobRepository: the only reader and writer of background_jobs. It never inserts or
// deletes rows. Every write stamps its times in Unix milliseconds (one "now" per write) and, when
// the repository holds an application handle, sends the matching "job:" events after the write
// succeeded. One instance is shared by reference (it has no mutable state).
//
// Rules every write keeps:
// - No status write but mark_job_canceled changes a row the user canceled: the status writes
//   return the number of rows they changed (0 for a canceled or missing row, and then no event);
//   the final writes (mark_job_completed, mark_job_failed) log a warning and succeed.
// - A status write that finds the database locked or busy is tried again (detail::retry_when_busy);
//   only a lasting failure is returned.
// - A read-modify-write of a row's metadata runs in one BEGIN IMMEDIATE transaction on one
//   connection (no other writer can slip in between).
// - Metadata written is valid JSON or NULL.
// - A cost that is not given (or not finite) stays unknown: no actual_cost, not finalized, no
//   "job:finalized".

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <SQLiteCpp/Statement.h>

#include "db_utils/pool.hpp"
#include "error/app_error.hpp"
#include "framework/app_handle.hpp"
#include "jobs/background_job.hpp"
#include "jobs/json_value.hpp"
#include "models/chat.hpp"
#include "models/error_details.hpp"
#include "models/task_type.hpp"
#include "models/usage_update.hpp"
#include "runtime/task.hpp"

namespace vantrel::jobs {

// The values of a completed job. `metadata` is stored as given (text that is not JSON is left
// out with a warning, and the stored document stays). `merge_metadata` instead merges a
// processor's result metadata into the stored document within the completion's transaction
// (see merge_result_metadata); give at most one of the two.
struct JobCompletion {
  std::string response;
  std::optional<std::string> metadata;
  std::optional<JsonValue> merge_metadata;
  std::optional<std::int32_t> tokens_sent;
  std::optional<std::int32_t> tokens_received;
  std::optional<std::string> model_used;
  std::optional<std::string> system_prompt_template;
  std::optional<double> actual_cost;
  std::optional<std::int64_t> cache_write_tokens;
  std::optional<std::int64_t> cache_read_tokens;
};

// The values of a failed job; `metadata` as in JobCompletion.
struct JobFailure {
  std::string error_message;
  std::optional<std::string> metadata;
  std::optional<std::int32_t> tokens_sent;
  std::optional<std::int32_t> tokens_received;
  std::optional<std::string> model_used;
  std::optional<double> actual_cost;
};

// Computes a new metadata text from the stored one (none for NULL) inside the write's
// transaction. It must not wait on anything: it runs while the database's write lock is held.
using MetadataTransform = std::function<Result<std::string>(const std::optional<std::string>& stored)>;

class BackgroundJobRepository {
 public:
  BackgroundJobRepository(std::optional<framework::AppHandle> app, db_utils::DbPoolPtr pool);

  // ---- reads ----
  // One row of "SELECT * FROM background_jobs": the six required columns must read (SqlError
  // otherwise); an optional column that cannot be read gives none.
  static Result<BackgroundJob> row_to_job(SQLite::Statement& row);
  runtime::Task<Result<std::optional<BackgroundJob>>> get_job_by_id(std::string job_id) const;
  // Rows in status queued or running, oldest first (created_at taken as milliseconds, seconds
  // below 10^11 scaled).
  runtime::Task<Result<std::vector<BackgroundJob>>> get_active_jobs() const;

  // ---- status writes (the number of rows changed) ----
  runtime::Task<Result<int>> update_job_status(std::string job_id, models::JobStatus status,
                                               std::optional<std::string> message) const;
  runtime::Task<Result<int>> mark_job_running(std::string job_id) const;
  // Replaces the metadata with `metadata` (ValidationError, nothing written, when it is not JSON).
  runtime::Task<Result<int>> update_job_status_with_metadata(std::string job_id, models::JobStatus status,
                                                             std::optional<std::string> sub_status_message,
                                                             std::string metadata) const;
  // The same with the metadata computed from the stored one in the write's transaction (the
  // retry path): NotFoundError "Job {} not found" for no row; 0 without calling `transform` when
  // the stored row is canceled; an error of `transform` is returned as it is, and nothing is
  // written.
  runtime::Task<Result<int>> update_job_status_with_transformed_metadata(std::string job_id, models::JobStatus status,
                                                                         std::optional<std::string> sub_status_message,
                                                                         MetadataTransform transform) const;
  runtime::Task<Status> mark_job_completed(std::string job_id, JobCompletion completion) const;
  runtime::Task<Status> mark_job_canceled(std::string job_id, std::string reason) const;
  runtime::Task<Status> mark_job_failed(std::string job_id, JobFailure failure) const;

  // ---- metadata and streaming writes ----
  runtime::Task<Status> update_system_prompt_template(std::string job_id, std::string template_text) const;
  // Deep-merges every entry of `updates` into the stored document (an object, or {} for none or
  // text that is not JSON); when either is not an object the stored value is written back.
  runtime::Task<Status> update_job_metadata(std::string job_id, JsonValue updates) const;
  runtime::Task<Status> update_job_request_id(std::string job_id, std::string request_id) const;
  runtime::Task<Status> update_job_error_details(std::string job_id, models::ErrorDetails details) const;
  // Streaming writes: retried on a locked or busy database; a missing row changes nothing and
  // the events are still sent.
  runtime::Task<Status> update_job_stream_usage(std::string job_id, std::string session_id,
                                                models::UsageUpdate usage) const;
  runtime::Task<Status> update_job_stream_state(std::string job_id, std::string session_id, std::string response,
                                                std::optional<float> progress,
                                                std::optional<models::OpenRouterUsage> usage) const;

  const db_utils::DbPoolPtr& pool() const noexcept { return pool_; }
  const std::optional<framework::AppHandle>& app_handle() const noexcept { return app_; }

 private:
  // Reads the job back after a status write and sends "job:status-changed"; a missing or
  // unreadable row sends nothing.
  runtime::Task<void> announce_status(const std::string& job_id, std::string status,
                                      std::optional<std::int64_t> start_time, std::optional<std::int64_t> end_time,
                                      std::optional<std::string> sub_status_message) const;

  std::optional<framework::AppHandle> app_;
  db_utils::DbPoolPtr pool_;
};

}  // namespace vantrel::jobs
