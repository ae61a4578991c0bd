#pragma once
// The client of the maker's server for one base URL. It never changes after construction: a new
// server URL means a new client (and new contents of the client slots).
//
// Every request carries the signed-in user's token and goes through send_renewing_once
// (renewing_send.hpp): a token that expires within 300 s is renewed before the first send; a 401
// answer to the first send renews the token once and sends once more with the new token; a 401 to
// that second send is the caller's error. Every send builds its request anew, so a multipart
// upload is whole on the second send.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "api_clients/api_client.hpp"
#include "api_clients/http_client.hpp"
#include "api_clients/renewing_send.hpp"
#include "api_clients/video_analysis.hpp"
#include "auth/token_manager.hpp"
#include "auth/token_refresh.hpp"
#include "error/app_error.hpp"
#include "models/user.hpp"
#include "runtime/task.hpp"

namespace vantrel::api_clients {

// The project's public web page (the build configuration's value), sent as HTTP-Referer.
extern const std::string_view kHttpReferer;
inline constexpr std::string_view kXTitle = "Vantrel Desktop";

inline constexpr std::string_view kRuntimeConfigEndpoint = "/api/config/desktop-runtime-config";
inline constexpr std::string_view kEstimateCostEndpoint = "/api/models/estimate-cost";
inline constexpr std::string_view kUserInfoEndpoint = "/api/auth/userinfo";
inline constexpr std::string_view kChatCompletionsEndpoint = "/api/llm/chat/completions";
inline constexpr std::string_view kTranscriptionEndpoint = "/api/audio/transcriptions";
inline constexpr std::string_view kVideoAnalysisEndpoint = "/api/llm/video/analyze";

inline constexpr std::string_view kAuthRequiredMessage = "Authentication required. Token may need refresh.";

// A new HTTP client with the settings every server client uses (HttpClientSettings::server()).
std::shared_ptr<HttpClient> create_http_client();

// Adds, in this order, Content-Type "application/json" (for JSON bodies), Authorization
// "Bearer {token}", HTTP-Referer and X-Title.
HttpRequest& with_server_headers(HttpRequest& request, std::string_view token, bool json_body);
// Adds Authorization "Bearer {token}" and nothing else.
HttpRequest& apply_auth_headers(HttpRequest& request, std::string_view token);

// The duration hint of a chat request in milliseconds: 2000, 5000 or 10000 by the bytes of text
// (an image part counts 100), times 1.5 for model ids containing "gpt-4" or "claude".
std::int64_t estimate_request_duration(const ChatMessages& messages, std::string_view model);

// The extension of a file name's last path component, lower-cased; none when the component has
// no "." after its first character, ends in ".", or the extension is not UTF-8.
std::optional<std::string> file_extension_lower(std::string_view filename);
// The MIME type of an audio upload (ValidationError for a missing or unknown extension).
Result<std::string> audio_mime_type_from_filename(std::string_view filename);

class ServerProxyClient final : public ApiClient, public TranscriptionClient {
 public:
  // `auth` carries the shared TokenManager and what the token refresh needs of the application.
  ServerProxyClient(std::string server_url, auth::RefreshContext auth);

  const std::string& server_url() const noexcept { return server_url_; }
  // The server URL followed by the path ("/api/models/estimate-cost"); the URL is used as given.
  std::string endpoint(std::string_view path) const { return server_url_ + std::string(path); }
  const std::shared_ptr<HttpClient>& http() const noexcept { return http_; }
  const std::shared_ptr<auth::TokenManager>& token_manager() const noexcept { return auth_.tokens; }
  const auth::RefreshContext& auth_context() const noexcept { return auth_; }

  // ---- building blocks ----
  // The current token; AuthError when signed out.
  runtime::Task<Result<std::string>> get_auth_token() const;
  // 401: AuthError "Authentication required. Token may need refresh." (the token stays);
  // otherwise map_server_proxy_error.
  static AppError handle_auth_error(std::uint16_t status, std::string_view body);
  static HttpRequest& with_auth_headers(HttpRequest& request, std::string_view token) {
    return apply_auth_headers(request, token);
  }
  // send_renewing_once over this client's HTTP client: the answer of the last send, whatever its
  // status; HttpError "Request failed: {}" for a transport failure.
  runtime::Task<Result<HttpResponse>> authenticated_send_with_retry(RequestBuilder build) const;
  // The GET form with Authorization, HTTP-Referer and X-Title.
  runtime::Task<Result<HttpResponse>> authenticated_get_with_retry(std::string url) const;
  // authenticated_send_with_retry, then the body of a 2xx answer. Any other answer is logged as
  // "Server proxy {what} API error: {status} - {body}" and mapped by handle_auth_error.
  runtime::Task<Result<std::string>> send_for_body(RequestBuilder build, std::string what) const;

  // ---- requests ----
  runtime::Task<Result<nlohmann::json>> get_runtime_ai_config() const;
  runtime::Task<Result<nlohmann::json>> estimate_cost(std::string model_id, std::int64_t input_tokens,
                                                      std::int64_t output_tokens,
                                                      std::optional<std::int64_t> cache_write_tokens,
                                                      std::optional<std::int64_t> cache_read_tokens,
                                                      std::optional<std::int64_t> duration_ms) const;
  runtime::Task<Result<models::FrontendUser>> get_user_info() const;

  runtime::Task<Result<models::OpenRouterResponse>> chat_completion(ChatMessages messages,
                                                                   ApiClientOptions options) override;
  // Builds the request and the stream; nothing is sent until the first pull. The stream has its
  // own HTTP client without a request time-out. A stream that drops is reported as an HttpError
  // item "Transport error: {}" and is never sent again (a repeated call would be charged twice).
  runtime::Task<Result<std::unique_ptr<ChatStream>>> chat_completion_stream(ChatMessages messages,
                                                                           ApiClientOptions options) override;

  runtime::Task<Result<std::string>> transcribe(std::string_view audio, std::string filename, std::string model,
                                                std::int64_t duration_ms,
                                                std::optional<std::string> language) override;
  runtime::Task<Result<VideoAnalysisResponse>> analyze_video(std::string video, std::string filename,
                                                             std::string prompt, std::string model, float temperature,
                                                             std::int64_t duration_ms, std::uint32_t framerate,
                                                             std::optional<std::string> system_prompt,
                                                             std::optional<std::string> request_id) const;
  static Result<std::string> get_video_mime_type_from_filename(std::string_view filename);

 private:
  std::string server_url_;
  std::shared_ptr<HttpClient> http_;
  auth::RefreshContext auth_;
};

}  // namespace vantrel::api_clients
