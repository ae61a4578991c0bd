#pragma once
// Small helpers shared by the files of this folder.

#include <array>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ai_config/config_cache.hpp"
#include "framework/app_handle.hpp"
#include "models/runtime_ai_config.hpp"

namespace vantrel::ai_config {

// The task types in the order the configuration checks walk them.
inline constexpr std::array<std::string_view, 7> kCheckedTaskTypes{
    "voice_transcription", "text_improvement", "task_refinement", "generic_llm_stream",
    "video_analysis",      "streaming",        "unknown",
};
inline constexpr std::string_view kRequiredTaskType = "video_analysis";

// True when the text is the text form of a task type (exact comparison).
bool is_task_type_text(std::string_view key) noexcept;

// The shortest decimal that reads back as the same 32-bit value, whole numbers without ".0".
std::string temperature_text(float t);
bool temperature_in_range(float t) noexcept;

// The text without leading and trailing white space.
std::string_view trim(std::string_view text) noexcept;
std::string join(const std::vector<std::string>& items, std::string_view separator);

std::size_t total_models(const models::RuntimeAIConfig& config) noexcept;
// Whether some model of some provider has exactly this id.
bool model_offered(const models::RuntimeAIConfig& config, std::string_view id) noexcept;
std::vector<std::string> all_model_ids(const models::RuntimeAIConfig& config);

// The registered configuration cache, or null.
std::shared_ptr<ConfigCache> cache_of(const framework::AppHandle& app);

// The configuration held under runtime_ai_config, copied and decoded under the cache's mutex.
struct CachedConfig {
  enum class State { ok, no_cache, poisoned, absent, corrupt };
  State state = State::ok;
  std::string error;  // poisoned: the lock's text; corrupt: the parser's message
  models::RuntimeAIConfig config;
};
CachedConfig read_cached_config(const framework::AppHandle& app);

// Unix seconds of the wall clock (runtime::system_now), 0 before the epoch.
std::uint64_t unix_seconds() noexcept;

}  // namespace vantrel::ai_config
