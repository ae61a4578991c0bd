#pragma once
// Refinement of a transcript by a language model: one non-streamed chat completion on the
// maker's server with the refinement system prompt, one token renewal and resend after a 401,
// and the text of the answer (the input text when the answer holds none).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "error/app_error.hpp"
#include "framework/app_handle.hpp"
#include "runtime/task.hpp"

namespace vantrel::app_state {
class AppState;
}
namespace vantrel::auth {
class TokenManager;
}

namespace vantrel::dictation {

inline constexpr std::string_view kDefaultRefineInstruction =
    "Refine this transcript for clarity and readability while preserving intent and facts.";
inline constexpr std::string_view kDefaultRefineModel = "openai/gpt-5.2-codex";
inline constexpr std::string_view kRefinementTaskType = "transcript_refinement";
extern const std::string_view kBuiltInRefinementPrompt;

struct RefineArguments {
  std::string text;
  std::optional<std::string> instruction;
  std::optional<std::string> model;
  std::optional<float> temperature;
  std::optional<std::uint32_t> max_tokens;
};

runtime::Task<Result<std::string>> vantrel_refine_text_entry(framework::AppHandle app,
                                                             std::shared_ptr<app_state::AppState> state,
                                                             std::shared_ptr<auth::TokenManager> tokens,
                                                             RefineArguments args);

// The server's default prompt for "transcript_refinement" through the system prompt cache, or
// the built-in prompt (with a warning) when there is no cache, no prompt, an empty one or an error.
runtime::Task<std::string> load_transcript_refinement_system_prompt(framework::AppHandle app);

// The variable trimmed; none when unset, not UTF-8 or blank.
std::optional<std::string> env_string(const char* name);
// Compact JSON, cut to `max_chars` code points followed by "..." when longer.
std::string truncate_json_for_error(const nlohmann::json& value, std::size_t max_chars);
std::optional<std::string> extract_text_from_content_value(const nlohmann::json& value);
std::optional<std::string> extract_refined_text_from_response(const nlohmann::json& response);

}  // namespace vantrel::dictation
