#pragma once
// The video analysis command: the recorded video goes to the server's analysis endpoint in one
// multipart upload, or, when it is larger than the upload limit (or chunking is forced), it is cut
// into chunks that are uploaded one after another and whose analyses are joined in order.
//
// Settings (read at every call): VIDEO_ANALYSIS_MAX_UPLOAD_MB, VIDEO_ANALYSIS_TARGET_CHUNK_MB,
// VIDEO_ANALYSIS_MIN_CHUNK_SECS, VIDEO_ANALYSIS_MAX_CHUNK_SECS, VANTREL_FORCE_CHUNKING,
// VANTREL_SERVER_URL, SERVER_API_URL, VANTREL_SERVER_VIDEO_ANALYZE_PATH, VANTREL_MODEL.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "error/app_error.hpp"
#include "framework/app_handle.hpp"
#include "runtime/json.hpp"
#include "runtime/task.hpp"

namespace vantrel::app_state {
class AppState;
}
namespace vantrel::auth {
class TokenManager;
}

namespace vantrel::video {

inline constexpr std::string_view kDefaultVideoModel = "google/gemini-3-pro-preview";
inline constexpr std::string_view kDefaultAnalyzePath = "/api/llm/video/analyze";
inline constexpr float kDefaultVideoTemperature = 0.4f;

struct VideoAnalysisCall {
  framework::AppHandle app;
  std::shared_ptr<app_state::AppState> state;
  std::shared_ptr<auth::TokenManager> tokens;
  std::string video_path;
  std::string prompt;
  std::int64_t duration_ms = 0;
  std::uint32_t framerate = 0;
  std::optional<std::string> model;
  std::optional<float> temperature;
  std::optional<std::string> system_prompt;
};

// The whole command: one upload or the chunked road. The chunked result is
// {"analysis": the texts joined by "\n\n", "chunks": [{"endMs","filename","index","startMs"}...]}.
runtime::Task<Result<runtime::json::Value>> vantrel_analyze_video_entry(VideoAnalysisCall call);

// One upload of `call.video_path` with `call.system_prompt` as given (at most two sends: a 401 to
// the first renews the token once).
runtime::Task<Result<runtime::json::Value>> vantrel_analyze_video_single(VideoAnalysisCall call);

// The command as the page calls it: the result, or the error's display text (also logged as a
// warning).
runtime::Task<std::expected<runtime::json::Value, std::string>> vantrel_analyze_video_command(
    framework::AppHandle app, std::shared_ptr<app_state::AppState> state, std::shared_ptr<auth::TokenManager> tokens,
    std::string video_path, std::string prompt, std::int64_t duration_ms, std::uint32_t framerate,
    std::optional<std::string> model, std::optional<float> temperature, std::optional<std::string> system_prompt);

}  // namespace vantrel::video
