#pragma once
// The answer of the video-analysis request: the analysis text and the token usage.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "error/app_error.hpp"

namespace vantrel::api_clients {

struct VideoAnalysisUsage {
  std::int32_t prompt_tokens = 0;              // "promptTokens"
  std::int32_t completion_tokens = 0;          // "completionTokens"
  std::int32_t total_tokens = 0;               // "totalTokens"
  std::optional<std::int32_t> cached_tokens;   // "cachedTokens": absent or null gives none

  friend bool operator==(const VideoAnalysisUsage&, const VideoAnalysisUsage&) = default;
  static Result<VideoAnalysisUsage> from_json(const nlohmann::json& value, std::string_view path = {});
};

struct VideoAnalysisResponse {
  std::string analysis;
  VideoAnalysisUsage usage;

  friend bool operator==(const VideoAnalysisResponse&, const VideoAnalysisResponse&) = default;
  static Result<VideoAnalysisResponse> from_json(const nlohmann::json& value, std::string_view path = {});
  static Result<VideoAnalysisResponse> parse(std::string_view body);
};

}  // namespace vantrel::api_clients
