#pragma once
// The two server requests this folder needs, behind a narrow interface, and the way to the
// server client of the running application.
//
// `get_config_server` takes the ServerProxyClient from its client slot (the slot's errors
// unchanged: InternalError when no slot is registered, InitializationError "API client not
// initialized. Please select a server region and log in." while it is empty) and wraps it in
// ServerProxyConfigServer, which sends the requests with the client's base URL, HTTP client and
// token manager.

#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "error/app_error.hpp"
#include "framework/app_handle.hpp"
#include "models/system_prompt.hpp"
#include "runtime/task.hpp"

namespace vantrel::api_clients {
class ServerProxyClient;
}

namespace vantrel::ai_config {

inline constexpr const char* kRuntimeConfigPath = "/api/config/desktop-runtime-config";
inline constexpr const char* kSystemPromptDefaultsPath = "/api/system-prompts/defaults/";

class ConfigServer {
 public:
  virtual ~ConfigServer() = default;

  // GET of the runtime configuration with the sign-in token; after a 401 the token is renewed
  // once and the request sent again. The whole body as a JSON value, unchanged.
  // HttpError "Failed to fetch runtime AI config: {}" ("... after retry: {}") when it cannot be
  // sent, the mapped server error for a non-success status, SerializationError "Failed to parse
  // runtime AI config response: {}" for a body that is not JSON.
  virtual runtime::Task<Result<nlohmann::json>> get_runtime_ai_config() = 0;

  // GET of the default system prompt of a task type (the text inserted unchanged). None on 404.
  virtual runtime::Task<Result<std::optional<models::DefaultSystemPrompt>>> try_fetch_default_system_prompt_from_server(
      std::string task_type) = 0;
};

class ServerProxyConfigServer final : public ConfigServer {
 public:
  explicit ServerProxyConfigServer(std::shared_ptr<api_clients::ServerProxyClient> client);

  runtime::Task<Result<nlohmann::json>> get_runtime_ai_config() override;
  runtime::Task<Result<std::optional<models::DefaultSystemPrompt>>> try_fetch_default_system_prompt_from_server(
      std::string task_type) override;

  const std::shared_ptr<api_clients::ServerProxyClient>& client() const noexcept { return client_; }

 private:
  std::shared_ptr<api_clients::ServerProxyClient> client_;
};

runtime::Task<Result<std::shared_ptr<ConfigServer>>> get_config_server(framework::AppHandle app);

}  // namespace vantrel::ai_config
