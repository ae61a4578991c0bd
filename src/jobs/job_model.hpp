#pragma once
// The values the job system passes around and the JSON formats in which a job is stored: the
// payload variants, the in-memory Job, the typed view of the stored metadata document
// (JobUIMetadata) and what a processor returns (JobProcessResult).
//
// Reading is strict in the way stored jobs rely on: unknown keys are skipped, a key given twice,
// a missing required key, a value of the wrong type or out of range fail with a message that ends
// with the position in the text ("missing field `taskData` at line 1 column 57"). Records may also
// be given as arrays of their values in key order. Writing is compact; records keep their key
// order, free JSON values ("taskData", result metadata) are written with sorted keys.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "error/app_error.hpp"
#include "jobs/background_job.hpp"
#include "jobs/json_value.hpp"
#include "models/task_type.hpp"

namespace vantrel::jobs {

struct OpenRouterLlmPayload {
  std::string prompt;
  std::string model;
  std::optional<std::uint32_t> max_tokens;
  std::optional<float> temperature;
  bool stream = false;
  friend bool operator==(const OpenRouterLlmPayload&, const OpenRouterLlmPayload&) = default;
};

struct TaskRefinementPayload {
  std::string task_description;
  std::vector<std::string> relevant_files;
  friend bool operator==(const TaskRefinementPayload&, const TaskRefinementPayload&) = default;
};

struct TextImprovementPayload {
  std::string text_to_improve;
  std::optional<std::string> original_transcription_job_id;
  friend bool operator==(const TextImprovementPayload&, const TextImprovementPayload&) = default;
};

struct GenericLlmStreamPayload {
  std::string prompt_text;
  std::optional<std::string> system_prompt;
  std::optional<JsonValue> metadata;  // any JSON value; null reads as absent
  friend bool operator==(const GenericLlmStreamPayload&, const GenericLlmStreamPayload&) = default;
};

struct VideoAnalysisPayload {
  std::string video_path;
  std::string prompt;
  std::string model;
  float temperature = 0;
  std::optional<std::string> system_prompt;
  std::int64_t duration_ms = 0;
  float framerate = 0;
  friend bool operator==(const VideoAnalysisPayload&, const VideoAnalysisPayload&) = default;
  // VideoAnalysisPayload { video_path: "…", prompt: "…", model: "…", temperature: 0.7,
  // system_prompt: Some("…") | None, duration_ms: 1000, framerate: 29.97 }
  std::string debug_string() const;
};

// Variant order is the tag order: OpenRouterLlm, TaskRefinement, TextImprovement,
// GenericLlmStream, VideoAnalysis.
using JobPayload = std::variant<OpenRouterLlmPayload, TaskRefinementPayload, TextImprovementPayload,
                                GenericLlmStreamPayload, VideoAnalysisPayload>;

// "OpenRouterLlm", "TaskRefinement", ...
std::string_view payload_tag(const JobPayload& payload) noexcept;

struct Job {
  std::string id;
  std::string session_id;
  models::TaskType task_type = models::TaskType::Unknown;
  JobPayload payload;
  std::int64_t created_at = 0;                // Unix milliseconds
  std::optional<std::int64_t> process_after;  // Unix milliseconds; set by the queue for delayed jobs
  friend bool operator==(const Job&, const Job&) = default;
};

// The typed view of the stored metadata document.
struct JobUIMetadata {
  JobPayload job_payload_for_worker;
  JsonValue task_data;  // any JSON value (null accepted)
  std::optional<std::string> display_name;
  friend bool operator==(const JobUIMetadata&, const JobUIMetadata&) = default;

  // Reads a whole document; anything but white space after it fails.
  static Result<JobUIMetadata> parse(std::string_view text);
  // {"jobPayloadForWorker":…,"taskData":…,"displayName":…} compact, displayName left out when absent.
  std::string to_json_string() const;
};

// Reading and writing one payload on its own ({"type": tag, "data": record}).
Result<JobPayload> parse_job_payload(std::string_view text);
nlohmann::ordered_json job_payload_to_json(const JobPayload& payload);

// What a processor's run produced, as far as the response column goes.
using JobResultData = std::variant<std::string, JsonValue>;  // Text, Json

struct JobProcessResult {
  std::string job_id;
  models::JobStatus status = models::JobStatus::Completed;
  std::optional<JobResultData> response;
  std::optional<std::string> error;
  std::optional<std::int32_t> tokens_sent;
  std::optional<std::int32_t> tokens_received;
  std::optional<std::int64_t> cache_read_tokens;
  std::optional<std::int64_t> cache_write_tokens;
  std::optional<double> actual_cost;
  std::optional<std::string> system_prompt_template;
  std::optional<JsonValue> metadata;
  friend bool operator==(const JobProcessResult&, const JobProcessResult&) = default;
};

// The response column's text: a text as it is, JSON as compact text, none as "No response content".
std::string response_text(const std::optional<JobResultData>& response);

// A stored row as a Job. Failures (JobError): "Job metadata is missing",
// "Failed to parse JobUIMetadata: {}", "Failed to parse task type '{}': {}".
// created_at is taken as Unix milliseconds (seconds below 10^11 are scaled).
Result<Job> convert_db_job_to_job(const BackgroundJob& row);

// The metadata's taskData.retryCount when it is a non-negative integer that fits 32 bits and the
// whole document reads as JobUIMetadata; otherwise none. Never fails.
std::optional<std::uint32_t> get_retry_count_from_job(const BackgroundJob& row);

}  // namespace vantrel::jobs
