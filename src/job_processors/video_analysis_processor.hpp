#pragma once
// The job processor of "video_analysis" jobs. A video within the upload limit and not longer than
// the long-video threshold goes to the server whole; any other is cut into chunks that fit the
// limit (split again with shorter chunks while one is still too large), the chunks are analysed
// concurrently under a bound, and their analyses are joined in chunk order. Either way the result
// carries the analysis and the token usage, and the cost comes from the server's estimate.
//
// Abandoned work stops: when the run is cancelled (the dispatcher's time-out), the user cancels a
// long-video job while it runs, or a chunk fails, the other chunk requests are cancelled and
// awaited, the FFmpeg child of a split still running is killed, and the chunk folder is removed.
//
// Settings (read for every job): VIDEO_ANALYSIS_MAX_UPLOAD_MB, VIDEO_ANALYSIS_TARGET_CHUNK_MB,
// VIDEO_ANALYSIS_MIN_CHUNK_SECS, VIDEO_ANALYSIS_MAX_CHUNK_SECS, VIDEO_ANALYSIS_CHUNK_SPLIT_ATTEMPTS,
// VIDEO_ANALYSIS_CHUNK_CONCURRENCY, VIDEO_LONG_THRESHOLD_SECS.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api_clients/video_analysis.hpp"
#include "jobs/job_processor.hpp"

namespace vantrel::job_processors {

class VideoAnalysisProcessor final : public jobs::JobProcessor {
 public:
  std::string_view name() const override { return "VideoAnalysisProcessor"; }
  bool can_handle(const jobs::Job& job) const override;
  runtime::Task<Result<jobs::JobProcessResult>> process(jobs::Job job, framework::AppHandle app) override;
};

// The frame rate sent with a request: at least 1, rounded half away from zero, at most 20.
std::uint32_t request_frame_rate(float framerate);
// The frame rate a split re-encodes at: the recording's when it is above 0 and below 1.
std::optional<float> reencode_frame_rate(float framerate);
// VIDEO_ANALYSIS_CHUNK_CONCURRENCY, else 3 below 15 frames per second and 2 otherwise; a setting
// of 0 gives the default and a larger one than kMaxChunkConcurrency is bounded by it.
inline constexpr std::size_t kMaxChunkConcurrency = 32;
std::size_t chunk_concurrency(float framerate);

// The chunk folder of a job inside the temporary folder: "video_chunks_" and the job id, or the
// id's hash when it holds anything but A-Z a-z 0-9 "_" "-".
std::string chunk_folder_name(std::string_view job_id);

struct ChunkAnalysis {
  std::size_t index = 0;
  std::string analysis;
  api_clients::VideoAnalysisUsage usage;
};

struct MergedAnalysis {
  std::string analysis;  // the texts in chunk order, joined by "\n\n"
  std::int64_t prompt_tokens = 0;
  std::int64_t completion_tokens = 0;
  std::int64_t cached_tokens = 0;
  std::int64_t total_tokens = 0;  // prompt + completion
};
// Joins chunk analyses that may have finished in any order. The token counts are summed in 64
// bits; a sum that does not fit is refused with InvalidResponse "Token counts of the video
// analysis overflow".
Result<MergedAnalysis> merge_chunk_analyses(std::vector<ChunkAnalysis> chunks);

// The cost of an estimate answer: "estimatedCost" as a decimal text; none otherwise.
std::optional<double> cost_from_estimate(const nlohmann::json& answer);

// The processor as make_job_processors registers it.
std::shared_ptr<jobs::JobProcessor> make_video_analysis_processor();

}  // namespace vantrel::job_processors
