/*
 * Gives a streamed chat event its diagnostic texts. Both methods work from the variant in kind:
 * kind_name uses its index to pick a name, while debug_string visits the held alternative and
 * prints its contents.
 */
#include "models/stream_event.hpp"

#include <array>

#include "models/debug_text.hpp"

namespace vantrel::models {

std::string_view StreamEvent::kind_name() const noexcept {
  // Must follow the order of the alternatives in Kind: StreamCancelled is the fourth, so its index
  // 3 picks the fourth name. Reordering Kind alone would mislabel events without a compile error.
  static constexpr std::array<std::string_view, std::variant_size_v<Kind>> kNames{
      "ContentChunk", "UsageUpdate", "StreamStarted", "StreamCancelled", "ErrorDetails", "StreamCompleted"};
  return kNames[kind.index()];
}

std::string StreamEvent::debug_string() const {
  // One overload for each alternative of Kind; std::visit does not compile if a new alternative
  // has none.
  struct Visitor {
    std::string operator()(const ContentChunk& e) const { return "ContentChunk(" + e.chunk.debug_string() + ")"; }
    std::string operator()(const UsageUpdate& e) const { return "UsageUpdate(" + e.usage.debug_string() + ")"; }
    std::string operator()(const StreamStarted& e) const {
      return debug::Struct("StreamStarted").field("request_id", e.request_id).finish();
    }
    std::string operator()(const StreamCancelled& e) const {
      return debug::Struct("StreamCancelled").field("request_id", e.request_id).field("reason", e.reason).finish();
    }
    std::string operator()(const ErrorDetails& e) const {
      return debug::Struct("ErrorDetails").field("request_id", e.request_id).field("error", e.error).finish();
    }
    std::string operator()(const StreamCompleted& e) const {
      return debug::Struct("StreamCompleted")
          .field("request_id", e.request_id)
          .field("final_cost", e.final_cost)
          .field("tokens_input", e.tokens_input)
          .field("tokens_output", e.tokens_output)
          .field("cache_read_tokens", e.cache_read_tokens)
          .field("cache_write_tokens", e.cache_write_tokens)
          .finish();
    }
  };
  return std::visit(Visitor{}, kind);
}

}  // namespace vantrel::models
