/*
 * Ties the task type and job status enumerations to their stored text and diagnostic names. Each
 * table lists the expected pairs in declaration order, and one loop per type checks position, both
 * names and the way back from text to value. A last test shows that parsing accepts the exact text
 * alone.
 */
#include <gtest/gtest.h>

#include "models/task_type.hpp"

namespace vantrel::models {
namespace {

TEST(TaskType, TextAndDebugFormsInDeclarationOrder) {
  const std::pair<const char*, const char*> expected[] = {
      {"voice_transcription", "VoiceTranscription"}, {"text_improvement", "TextImprovement"},
      {"task_refinement", "TaskRefinement"},         {"generic_llm_stream", "GenericLlmStream"},
      {"streaming", "Streaming"},                    {"video_analysis", "VideoAnalysis"},
      {"unknown", "Unknown"},
  };
  // A value added to the list without a row here stops the test before the loop could read past
  // the table.
  ASSERT_EQ(std::size(expected), kAllTaskTypes.size());
  for (std::size_t i = 0; i < kAllTaskTypes.size(); ++i) {
    TaskType t = kAllTaskTypes[i];
    // The position in the list must equal the numeric value, so a value inserted in the middle
    // needs its place in both.
    EXPECT_EQ(static_cast<std::size_t>(t), i);
    EXPECT_EQ(to_string(t), expected[i].first);
    EXPECT_EQ(debug_name(t), expected[i].second);
    EXPECT_EQ(task_type_from_str(to_string(t)), t);
  }
}

TEST(JobStatus, TextAndDebugFormsInDeclarationOrder) {
  const std::pair<const char*, const char*> expected[] = {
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
  };
  ASSERT_EQ(std::size(expected), kAllJobStatuses.size());
  for (std::size_t i = 0; i < kAllJobStatuses.size(); ++i) {
    JobStatus s = kAllJobStatuses[i];
    EXPECT_EQ(static_cast<std::size_t>(s), i);
    EXPECT_EQ(to_string(s), expected[i].first);
    EXPECT_EQ(debug_name(s), expected[i].second);
    EXPECT_EQ(job_status_from_str(to_string(s)), s);
  }
}

TEST(TaskTypeAndJobStatus, ParsingIsExactAndFailsWithThePlainMessage) {
  EXPECT_EQ(task_type_from_str("unknown"), TaskType::Unknown);
  // Nothing is trimmed or folded to lower case, and the message repeats the input unchanged, so an
  // empty input leaves the bare prefix.
  for (const char* bad : {"", "Unknown", " streaming", "streaming ", "VideoAnalysis", "video-analysis"})
    EXPECT_EQ(task_type_from_str(bad).error(), std::string("Invalid task type: ") + bad);
  // The stored spelling is "canceled", so the form with a double l is refused.
  for (const char* bad : {"", "Queued", " queued", "queued\n", "cancelled", "completed_by_tag "})
    EXPECT_EQ(job_status_from_str(bad).error(), std::string("Invalid job status: ") + bad);
}

}  // namespace
}  // namespace vantrel::models
