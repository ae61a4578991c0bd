#pragma once
// The events that tell the pages about every change of a job. Each payload is written as one JSON
// object with every key of its record in the order below, always all of them: an absent value and
// a float that is not finite are written as null. Times are Unix milliseconds.
//
// The emitters broadcast to every window and native listener and never fail towards the caller:
// a failure is logged as a warning and the payload dropped.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "framework/app_handle.hpp"
#include "models/error_details.hpp"

namespace vantrel::events {

inline constexpr std::string_view kJobStatusChanged = "job:status-changed";
inline constexpr std::string_view kJobFinalized = "job:finalized";
inline constexpr std::string_view kJobCostUpdated = "job:cost-updated";
inline constexpr std::string_view kJobErrorDetails = "job:error-details";
inline constexpr std::string_view kJobTokensUpdated = "job:tokens-updated";
inline constexpr std::string_view kJobStreamProgress = "job:stream-progress";
inline constexpr std::string_view kJobResponseAppended = "job:response-appended";
inline constexpr std::string_view kJobsInitialized = "jobs:initialized";

// "job:status-changed": {jobId, sessionId, status, startTime, endTime, subStatusMessage}
struct JobStatusChangedEvent {
  std::string job_id;
  std::string session_id;
  std::string status;
  std::optional<std::int64_t> start_time;
  std::optional<std::int64_t> end_time;
  std::optional<std::string> sub_status_message;
  nlohmann::ordered_json to_json() const;
};

// "job:finalized": {jobId, sessionId, status, response, actualCost, tokensSent, tokensReceived,
// cacheReadTokens, cacheWriteTokens}
struct JobFinalizedEvent {
  std::string job_id;
  std::string session_id;
  std::string status;
  std::optional<std::string> response;
  double actual_cost = 0;
  std::optional<std::int32_t> tokens_sent;
  std::optional<std::int32_t> tokens_received;
  std::optional<std::int32_t> cache_read_tokens;
  std::optional<std::int32_t> cache_write_tokens;
  nlohmann::ordered_json to_json() const;
};

// "job:cost-updated": {jobId, sessionId, actualCost, isFinalized}
struct JobCostUpdatedEvent {
  std::string job_id;
  std::string session_id;
  double actual_cost = 0;
  std::optional<bool> is_finalized;
  nlohmann::ordered_json to_json() const;
};

// "job:error-details": {jobId, sessionId, errorDetails}
struct JobErrorDetailsEvent {
  std::string job_id;
  std::string session_id;
  models::ErrorDetails error_details;
  nlohmann::ordered_json to_json() const;
};

// "job:tokens-updated": {jobId, sessionId, tokensSent, tokensReceived, cacheReadTokens, cacheWriteTokens}
struct JobTokensUpdatedEvent {
  std::string job_id;
  std::string session_id;
  std::optional<std::int32_t> tokens_sent;
  std::optional<std::int32_t> tokens_received;
  std::optional<std::int32_t> cache_read_tokens;
  std::optional<std::int32_t> cache_write_tokens;
  nlohmann::ordered_json to_json() const;
};

// "job:stream-progress": {jobId, sessionId, progress, responseLength, lastStreamUpdateTime}
struct JobStreamProgressEvent {
  std::string job_id;
  std::string session_id;
  std::optional<float> progress;
  std::optional<std::uint64_t> response_length;
  std::optional<std::int64_t> last_stream_update_time;
  nlohmann::ordered_json to_json() const;
};

// "job:response-appended": {jobId, sessionId, chunk, accumulatedLength}
struct JobResponseAppendedEvent {
  std::string job_id;
  std::string session_id;
  std::string chunk;
  std::uint64_t accumulated_length = 0;
  nlohmann::ordered_json to_json() const;
};

void emit_job_status_changed(const framework::AppHandle& app, JobStatusChangedEvent event);
void emit_job_finalized(const framework::AppHandle& app, JobFinalizedEvent event);
void emit_job_cost_updated(const framework::AppHandle& app, JobCostUpdatedEvent event);
void emit_job_error_details(const framework::AppHandle& app, JobErrorDetailsEvent event);
void emit_job_tokens_updated(const framework::AppHandle& app, JobTokensUpdatedEvent event);
void emit_job_stream_progress(const framework::AppHandle& app, JobStreamProgressEvent event);
void emit_job_response_appended(const framework::AppHandle& app, JobResponseAppendedEvent event);

// "jobs:initialized": {"status":"ready","ts":<UTC now, RFC 3339>}; a failure to send is dropped
// without a log line.
void emit_jobs_initialized(const framework::AppHandle& app);

}  // namespace vantrel::events
