#pragma once
// The interfaces through which other parts reach the server-proxy client: ApiClient for chat,
// TranscriptionClient for audio, and RoutedApiClient, the object stored behind ApiClient.
// Callers that need more than these operations recover the concrete client with dynamic_cast.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/app_error.hpp"
#include "models/chat.hpp"
#include "models/stream_event.hpp"
#include "runtime/task.hpp"

namespace vantrel::api_clients {

class ServerProxyClient;

// Per-call options of a chat request.
struct ApiClientOptions {
  std::string model;
  std::uint32_t max_tokens = 0;
  float temperature = 0.0f;
  bool stream = false;
  std::optional<std::string> request_id;
  std::optional<std::string> task_type;

  // "ApiClientOptions { model: \"m\", max_tokens: 1, temperature: 0.7, stream: false, request_id: None, task_type: None }"
  std::string debug_string() const;
};

// One item of a streamed chat answer: an event, or an error that does not end the stream by
// itself (the stream ends when `next` gives none).
using StreamItem = Result<models::StreamEvent>;

// A streamed chat answer, pulled one item at a time by one task at a time. Destroying it closes
// the connection.
class ChatStream {
 public:
  virtual ~ChatStream() = default;
  // The next item, or none once the stream has ended.
  virtual runtime::Task<std::optional<StreamItem>> next() = 0;
};

using ChatMessages = std::vector<models::OpenRouterRequestMessage>;

class ApiClient {
 public:
  virtual ~ApiClient() = default;
  // One model call answered whole.
  virtual runtime::Task<Result<models::OpenRouterResponse>> chat_completion(ChatMessages messages,
                                                                           ApiClientOptions options) = 0;
  // One model call answered as server-sent events; the request goes out on the first pull.
  virtual runtime::Task<Result<std::unique_ptr<ChatStream>>> chat_completion_stream(ChatMessages messages,
                                                                                   ApiClientOptions options) = 0;

  // The usage's cost, or 0.0 when the response has no usage or the usage no cost.
  static double extract_cost_from_response(const models::OpenRouterResponse& response) {
    return response.usage && response.usage->cost ? *response.usage->cost : 0.0;
  }
};

class TranscriptionClient {
 public:
  virtual ~TranscriptionClient() = default;
  // The transcript of the audio bytes; the file name gives the upload's name and MIME type.
  virtual runtime::Task<Result<std::string>> transcribe(std::string_view audio, std::string filename,
                                                        std::string model, std::int64_t duration_ms,
                                                        std::optional<std::string> language) = 0;
};

// Holds one reference to a ServerProxyClient and hands every operation to it unchanged.
class RoutedApiClient final : public ApiClient {
 public:
  explicit RoutedApiClient(std::shared_ptr<ServerProxyClient> client) : client_(std::move(client)) {}
  const std::shared_ptr<ServerProxyClient>& server_proxy_client() const noexcept { return client_; }

  runtime::Task<Result<models::OpenRouterResponse>> chat_completion(ChatMessages messages,
                                                                   ApiClientOptions options) override;
  runtime::Task<Result<std::unique_ptr<ChatStream>>> chat_completion_stream(ChatMessages messages,
                                                                           ApiClientOptions options) override;

 private:
  std::shared_ptr<ServerProxyClient> client_;
};

}  // namespace vantrel::api_clients
