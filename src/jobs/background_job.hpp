#pragma once
// BackgroundJob: one row of background_jobs as the repository reads it. It has no JSON form.

#include <cstdint>
#include <optional>
#include <string>

#include "models/error_details.hpp"

namespace vantrel::jobs {

struct BackgroundJob {
  std::string id;
  std::string session_id;
  std::string task_type;  // as stored, not parsed
  std::string status;     // as stored, also when it is not a JobStatus text
  std::string prompt;
  std::int64_t created_at = 0;  // as stored: Unix milliseconds, or seconds for rows with the schema default
  std::optional<std::string> response;
  std::optional<std::string> error_message;
  std::optional<std::int32_t> tokens_sent;
  std::optional<std::int32_t> tokens_received;
  std::optional<std::int64_t> cache_write_tokens;
  std::optional<std::int64_t> cache_read_tokens;
  std::optional<std::string> model_used;
  std::optional<std::string> metadata;  // JSON text
  std::optional<std::string> system_prompt_template;
  std::optional<std::int64_t> updated_at;
  std::optional<std::int64_t> start_time;
  std::optional<std::int64_t> end_time;
  std::optional<double> actual_cost;
  std::optional<bool> is_finalized;
  std::optional<models::ErrorDetails> error_details;  // the metadata's "errorDetails", when readable

  friend bool operator==(const BackgroundJob&, const BackgroundJob&) = default;
};

// created_at in Unix milliseconds: values below 10^11 (before 1973 as milliseconds, but every
// present-day time in seconds) are stored in seconds by the schema's default and are scaled.
inline constexpr std::int64_t kSecondsCreatedAtBelow = 100'000'000'000;
constexpr std::int64_t created_at_millis(std::int64_t stored) noexcept {
  return (stored >= 0 && stored < kSecondsCreatedAtBelow) ? stored * 1000 : stored;
}

}  // namespace vantrel::jobs
