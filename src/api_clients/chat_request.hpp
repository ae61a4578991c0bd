#pragma once
// The body of a chat request, shared by the whole and the streamed call.

#include <cstdint>
#include <string_view>

#include "api_clients/api_client.hpp"
#include "models/chat.hpp"

namespace vantrel::api_clients {

// model, messages, stream (as the options say), max_tokens, temperature and duration_ms always;
// request_id and task_type only when the options set them.
models::OpenRouterRequest build_chat_request(const ChatMessages& messages, const ApiClientOptions& options,
                                             std::int64_t duration_ms);

// One server-sent event of a streamed chat answer, decoded by its type: "usage_update",
// "error_details", "stream_started", "stream_cancelled", "stream_completed", and anything else
// as a content chunk. An event whose data does not decode gives an InvalidResponse item.
StreamItem decode_stream_event(std::string_view type, std::string_view data);

}  // namespace vantrel::api_clients
