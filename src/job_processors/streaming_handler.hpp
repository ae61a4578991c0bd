#pragma once
// StreamedResponseHandler: one streamed model answer turned into the stored state of one job.
// It accumulates the text, writes the partial answer and a progress figure at most once per
// update interval, records the request id, the server's usage and error details, stops when the
// job is canceled, and returns the whole text with the usage. A connection that breaks after
// some text is not a failure: what arrived is stored and returned as partial.
//
// Beyond the bare event loop it keeps a stream alive where that is safe: an event that cannot be
// read is skipped with a warning, and a stream refused for authentication before any content
// (the token has been refreshed meanwhile) is opened once more.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "api_clients/api_client.hpp"
#include "error/app_error.hpp"
#include "framework/app_handle.hpp"
#include "models/chat.hpp"
#include "runtime/task.hpp"

namespace vantrel::jobs {
class BackgroundJobRepository;
}

namespace vantrel::job_processors {

inline constexpr std::uint64_t kDefaultStreamUpdateIntervalMs = 500;

struct StreamConfig {
  std::string system_prompt;
  std::string user_prompt;
  std::string model;
  std::uint64_t max_tokens = 0;
};

StreamConfig create_stream_config(std::string system_prompt, std::string user_prompt, std::string model,
                                  std::uint32_t max_tokens);

struct StreamResult {
  std::optional<models::OpenRouterUsage> usage;
  std::string accumulated_response;
  std::optional<std::string> request_id;
  bool is_partial = false;
};

// An HttpError whose message holds "Transport error", "error decoding response body",
// "connection" or "network" (case-sensitive).
bool is_transport_error(const AppError& error) noexcept;
// An item error for one event that could not be read (the stream itself goes on).
bool is_unreadable_event(const AppError& error) noexcept;
// The stream was refused with 401 and the token has since been refreshed.
bool is_refreshed_auth_failure(const AppError& error) noexcept;

// STREAM_UPDATE_INTERVAL_MS: digits with an optional leading "+"; 500 otherwise.
std::uint64_t stream_update_interval_ms();

class StreamedResponseHandler {
 public:
  using Opener = std::function<runtime::Task<Result<std::unique_ptr<api_clients::ChatStream>>>()>;

  StreamedResponseHandler(std::shared_ptr<jobs::BackgroundJobRepository> repository, std::string job_id,
                          std::string session_id, StreamConfig config, framework::AppHandle app,
                          std::optional<std::string> metadata = std::nullopt);

  // Consumes the stream. `reopen`, when given, opens the same request again; it is used at most
  // once, for an authentication failure before any content.
  runtime::Task<Result<StreamResult>> process_stream(std::unique_ptr<api_clients::ChatStream> stream,
                                                     Opener reopen = nullptr) const;
  runtime::Task<Result<StreamResult>> process_stream_from_client_with_messages(
      std::shared_ptr<api_clients::ApiClient> client, api_clients::ChatMessages messages,
      api_clients::ApiClientOptions options) const;

  const StreamConfig& config() const noexcept { return config_; }

 private:
  std::shared_ptr<jobs::BackgroundJobRepository> repository_;
  std::string job_id_;
  std::string session_id_;
  StreamConfig config_;
  framework::AppHandle app_;
  std::optional<std::string> metadata_;
};

}  // namespace vantrel::job_processors
