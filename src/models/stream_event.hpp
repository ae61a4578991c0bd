#pragma once
// One item of a streamed chat answer, handed from the task that reads the server's stream to the
// task that consumes it. A plain value; it has no JSON form, only a diagnostic text.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "models/chat.hpp"
#include "models/error_details.hpp"
#include "models/usage_update.hpp"

namespace vantrel::models {

struct StreamEvent {
  struct ContentChunk {
    OpenRouterStreamChunk chunk;
    friend bool operator==(const ContentChunk&, const ContentChunk&) = default;
  };
  struct UsageUpdate {
    models::UsageUpdate usage;
    friend bool operator==(const UsageUpdate&, const UsageUpdate&) = default;
  };
  struct StreamStarted {
    std::string request_id;
    friend bool operator==(const StreamStarted&, const StreamStarted&) = default;
  };
  struct StreamCancelled {
    std::string request_id;
    std::string reason;
    friend bool operator==(const StreamCancelled&, const StreamCancelled&) = default;
  };
  struct ErrorDetails {
    std::string request_id;
    models::ErrorDetails error;
    friend bool operator==(const ErrorDetails&, const ErrorDetails&) = default;
  };
  struct StreamCompleted {
    std::string request_id;
    double final_cost = 0;
    std::int64_t tokens_input = 0;
    std::int64_t tokens_output = 0;
    std::int64_t cache_read_tokens = 0;
    std::int64_t cache_write_tokens = 0;
    friend bool operator==(const StreamCompleted&, const StreamCompleted&) = default;
  };

  // The kinds in their declared order.
  using Kind = std::variant<ContentChunk, UsageUpdate, StreamStarted, StreamCancelled, ErrorDetails, StreamCompleted>;
  Kind kind;

  template <typename T>
  const T* get_if() const noexcept {
    return std::get_if<T>(&kind);
  }
  // "ContentChunk", "UsageUpdate", ...
  std::string_view kind_name() const noexcept;
  // ContentChunk(OpenRouterStreamChunk { .. }), StreamStarted { request_id: ".." }, ...
  std::string debug_string() const;

  friend bool operator==(const StreamEvent&, const StreamEvent&) = default;
};

}  // namespace vantrel::models
