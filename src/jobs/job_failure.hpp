#pragma once
// What happens when a job's processing ends in an error (the processor's error, the dispatcher's
// time-out, no processor for the job): a retry after 2, 4 and 8 seconds, or a final failure with
// a short message for the user.
//
// The retry count is the larger of the one stored in the job's metadata ("taskData"."retryCount",
// which survives a restart) and the queue's in-memory count (which keeps counting when the
// metadata write fails), so a job runs at most four times: the first run and three retries.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "error/app_error.hpp"
#include "jobs/background_job.hpp"
#include "jobs/background_job_repository.hpp"
#include "jobs/job_context.hpp"
#include "runtime/task.hpp"

namespace vantrel::jobs {

inline constexpr std::uint32_t kMaxJobRetries = 3;
inline constexpr std::uint32_t kMaxRetryDelaySecs = 60;
inline constexpr std::size_t kRetryNoteCut = 100;
inline constexpr std::size_t kUserTextCut = 150;

// ConfigError, ValidationError and SerializationError are never retried.
bool is_retryable(const AppError& error) noexcept;
// min(60, 2^(n+1) + round(0.1 × n)): 2, 4, 8 for the counts 0, 1, 2.
std::uint32_t retry_delay_secs(std::uint32_t retry_count) noexcept;

// The user sentence of an error ("Network connection issue. ...").
std::string format_user_friendly_error(const AppError& error);
// The message stored with a job that failed for good: the sentence, with "(Error code: {})" for an
// HttpError with a status code, alone for other HttpErrors and InternalError, and with
// "(Type: AppError)" for every other kind.
std::string format_user_error(const AppError& error);
// The digits after the first "status " (not running to the end of the text), as a 16-bit number.
std::optional<std::uint16_t> extract_http_status_code(std::string_view text);
// The text unchanged when it fits `limit` bytes; otherwise its first limit − 3 bytes and "...",
// the cut moved back to the start of a multi-byte UTF-8 character it would split.
std::string truncate_error_for_display(std::string_view text, std::size_t limit);
// The row's actual_cost, else the metadata's numeric "taskData"."actualCost".
std::optional<double> extract_job_cost_data(const BackgroundJob& row);
void log_job_metadata_context(const std::string& job_id, const std::optional<std::string>& metadata);
void log_retry_history_context(const std::string& job_id, const std::optional<std::string>& metadata);

// The metadata a retried job keeps: "taskData" gains "retryCount" (new_count) and "retryInfo"
// (errorType, errorMessage, lastRetryAt); a "taskData" that is not an object is replaced; only the
// three typed members are written. JobError "Job metadata is missing", JobError "Failed to parse
// JobUIMetadata: {}", SerializationError "Failed to serialize retry metadata: {}".
Result<std::string> prepare_retry_metadata(const std::optional<std::string>& stored, std::uint32_t new_count,
                                           const AppError& error, const std::string& last_retry_at);

// None when a retry was scheduled, otherwise the reason the job failed for good. Never returns an
// error: every failure inside becomes a log line or a reason.
runtime::Task<Result<std::optional<std::string>>> handle_job_failure_or_retry(JobSystemPtr system,
                                                                               const BackgroundJobRepository& repo,
                                                                               std::string job_id, AppError error);

// Puts the stored job back into the queue with priority Normal after delay_secs.
runtime::Task<Status> re_queue_job_with_delay(JobSystemPtr system, const BackgroundJob& row, std::uint32_t delay_secs);

}  // namespace vantrel::jobs
