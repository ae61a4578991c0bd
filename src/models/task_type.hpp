#pragma once
// TaskType and JobStatus: the kind of work a job or a model call does, and the state of a job.
// Their text forms are stored in the database and key the per-task settings; where JSON carries
// one, it is that text as a string.

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace vantrel::models {

enum class TaskType : std::uint8_t {
  VoiceTranscription,
  TextImprovement,
  TaskRefinement,
  GenericLlmStream,
  Streaming,
  VideoAnalysis,
  Unknown,
};

inline constexpr std::array<TaskType, 7> kAllTaskTypes{
    TaskType::VoiceTranscription, TaskType::TextImprovement, TaskType::TaskRefinement, TaskType::GenericLlmStream,
    TaskType::Streaming,          TaskType::VideoAnalysis,   TaskType::Unknown,
};

// "voice_transcription", ...
std::string_view to_string(TaskType t) noexcept;
// "VoiceTranscription", ... (for log lines)
std::string_view debug_name(TaskType t) noexcept;
// The value whose text form is exactly `text` (case-sensitive, untrimmed); otherwise the plain
// message "Invalid task type: <text>".
std::expected<TaskType, std::string> task_type_from_str(std::string_view text);

enum class JobStatus : std::uint8_t {
  Idle,
  Created,
  Queued,
  AcknowledgedByWorker,
  Preparing,
  PreparingInput,
  GeneratingStream,
  ProcessingStream,
  Running,
  CompletedByTag,
  Completed,
  Failed,
  Canceled,
};

inline constexpr std::array<JobStatus, 13> kAllJobStatuses{
    JobStatus::Idle,           JobStatus::Created,          JobStatus::Queued,         JobStatus::AcknowledgedByWorker,
    JobStatus::Preparing,      JobStatus::PreparingInput,   JobStatus::GeneratingStream, JobStatus::ProcessingStream,
    JobStatus::Running,        JobStatus::CompletedByTag,   JobStatus::Completed,      JobStatus::Failed,
    JobStatus::Canceled,
};

// "acknowledged_by_worker", ...
std::string_view to_string(JobStatus s) noexcept;
// "AcknowledgedByWorker", ...
std::string_view debug_name(JobStatus s) noexcept;
// Exact match or the plain message "Invalid job status: <text>".
std::expected<JobStatus, std::string> job_status_from_str(std::string_view text);

}  // namespace vantrel::models
