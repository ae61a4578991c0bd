#pragma once
// Composition of the two prompts of a model task: the system prompt from the project's own
// template (table project_system_prompts) or the server's default for the task type, filled
// from the context; the user prompt wrapping the task text; token estimates of both.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "error/app_error.hpp"
#include "framework/app_handle.hpp"
#include "job_processors/prompt_template.hpp"
#include "runtime/task.hpp"

namespace vantrel::job_processors {

inline constexpr std::string_view kDefaultSystemPromptsEndpoint = "/api/system-prompts/defaults/";

struct ComposedPrompt {
  std::string system_prompt;
  std::string user_prompt;
  std::string system_prompt_template;  // as chosen, before filling
  std::string system_prompt_source;    // "custom" or "default"
  std::vector<std::string> context_sections;
  std::optional<std::uint32_t> estimated_total_tokens;
  std::optional<std::uint32_t> estimated_system_tokens;
  std::optional<std::uint32_t> estimated_user_tokens;
};

// The template and its source ("custom" or "default").
runtime::Task<Result<std::pair<std::string, std::string>>> get_effective_system_prompt(
    const UnifiedPromptContext& context, framework::AppHandle app);

class UnifiedPromptProcessor {
 public:
  static runtime::Task<Result<ComposedPrompt>> compose_prompt(const UnifiedPromptContext& context,
                                                             framework::AppHandle app);
};

// "<task>\n{}\n</task>"
std::string build_user_prompt(const std::string& task_description);

}  // namespace vantrel::job_processors
