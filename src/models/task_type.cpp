/*
 * Maps TaskType and JobStatus to their text forms and back. One table per enum holds both names of
 * each value; to_string and debug_name index it directly, and the parsing functions search it
 * through to_string, so both directions share one spelling.
 */
#include "models/task_type.hpp"

namespace vantrel::models {
namespace {

struct Names {
  std::string_view text;
  std::string_view debug;
};

// Row order must equal the enumerator order, because the enum's number is the row index:
// VideoAnalysis is 5 and reads the sixth row. The size comes from kAllTaskTypes, so a forgotten
// last row would compile and leave empty names.
constexpr std::array<Names, kAllTaskTypes.size()> kTaskTypeNames{{
    {"voice_transcription", "VoiceTranscription"},
    {"text_improvement", "TextImprovement"},
    {"task_refinement", "TaskRefinement"},
    {"generic_llm_stream", "GenericLlmStream"},
    {"streaming", "Streaming"},
    {"video_analysis", "VideoAnalysis"},
    {"unknown", "Unknown"},
}};

constexpr std::array<Names, kAllJobStatuses.size()> kJobStatusNames{{
    {"idle", "Idle"},
    {"created", "Created"},
    {"queued", "Queued"},
    {"acknowledged_by_worker", "AcknowledgedByWorker"},
    {"preparing", "Preparing"},
    {"preparing_input", "PreparingInput"},
    {"generating_stream", "GeneratingStream"},
    {"processing_stream", "ProcessingStream"},
    {"running", "Running"},
    {"completed_by_tag", "CompletedByTag"},
    {"completed", "Completed"},
    {"failed", "Failed"},
    {"canceled", "Canceled"},
}};

}  // namespace

std::string_view to_string(TaskType t) noexcept { return kTaskTypeNames[static_cast<std::size_t>(t)].text; }
std::string_view debug_name(TaskType t) noexcept { return kTaskTypeNames[static_cast<std::size_t>(t)].debug; }

// The text "unknown" succeeds and gives TaskType::Unknown; unrecognised text is an error and does
// not fall back to that value.
std::expected<TaskType, std::string> task_type_from_str(std::string_view text) {
  for (TaskType t : kAllTaskTypes)
    if (to_string(t) == text) return t;
  return std::unexpected("Invalid task type: " + std::string(text));
}

std::string_view to_string(JobStatus s) noexcept { return kJobStatusNames[static_cast<std::size_t>(s)].text; }
std::string_view debug_name(JobStatus s) noexcept { return kJobStatusNames[static_cast<std::size_t>(s)].debug; }

std::expected<JobStatus, std::string> job_status_from_str(std::string_view text) {
  for (JobStatus s : kAllJobStatuses)
    if (to_string(s) == text) return s;
  return std::unexpected("Invalid job status: " + std::string(text));
}

}  // namespace vantrel::models
