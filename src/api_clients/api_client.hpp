#pragma once
// The interfaces through which other parts reach the server-proxy client: ApiClient for chat,
// TranscriptionClient for audio, and RoutedApiClient, the object stored behind ApiClient.
// The chat and transcription operations are added with the chat and transcription requests;
// callers recover the concrete client with dynamic_cast.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "models/chat.hpp"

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

class ApiClient {
 public:
  virtual ~ApiClient() = default;
  // The usage's cost, or 0.0 when the response has no usage or the usage no cost.
  static double extract_cost_from_response(const models::OpenRouterResponse& response) {
    return response.usage && response.usage->cost ? *response.usage->cost : 0.0;
  }
};

class TranscriptionClient {
 public:
  virtual ~TranscriptionClient() = default;
};

// Holds one reference to a ServerProxyClient and hands every operation to it unchanged.
class RoutedApiClient final : public ApiClient {
 public:
  explicit RoutedApiClient(std::shared_ptr<ServerProxyClient> client) : client_(std::move(client)) {}
  const std::shared_ptr<ServerProxyClient>& server_proxy_client() const noexcept { return client_; }

 private:
  std::shared_ptr<ServerProxyClient> client_;
};

}  // namespace vantrel::api_clients
