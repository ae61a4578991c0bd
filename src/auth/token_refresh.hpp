#pragma once
// Keeping the application JWT fresh: a proactive renewal before requests when the token expires
// within a threshold, and the renewal itself (POST {server}/api/auth0/refresh-app-token with the
// current token), retried with exponential back-off and jitter on transport failures and on 408,
// 429 and 5xx answers. All renewals of the process run one after another under one lock.
//
// The functions take what they need of the application state as a RefreshContext; the shell
// builds one from AppState (its shared HTTP client and selected server URL) and the managed
// TokenManager.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api_clients/http_client.hpp"
#include "auth/token_manager.hpp"
#include "error/app_error.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sync.hpp"
#include "runtime/task.hpp"

namespace vantrel::auth {

struct RefreshContext {
  std::shared_ptr<TokenManager> tokens;
  // The shared HTTP client of the application state (10 s connect, 30 s per request).
  std::shared_ptr<api_clients::HttpClient> http;
  // The selected server URL held in the application state, without any fallback.
  std::function<std::optional<std::string>()> server_url;
  // Told about every back-off wait before it starts (diagnostics and tests); may be empty.
  std::function<void(runtime::Duration)> on_backoff;
};

inline constexpr std::int64_t kFreshnessThresholdSeconds = 300;
inline constexpr std::uint32_t kMaxRefreshAttempts = 4;

// Renews the token when it expires within `threshold_seconds` (or has no readable expiry);
// succeeds without traffic when signed out, when the token is the local test token, or when it
// is fresh enough. Uses the wall clock of runtime::system_now().
runtime::Task<Status> ensure_fresh_token(RefreshContext ctx, std::int64_t threshold_seconds);
// Takes the process-wide refresh lock and renews the token.
runtime::Task<Status> refresh_with_dedup(RefreshContext ctx);
// The renewal procedure itself; callers go through refresh_with_dedup. Its failures after a
// request carry the request's cause: the last answer's status (401 and the others), or the
// network failure of the last attempt.
runtime::Task<Status> refresh_app_jwt_via_server(RefreshContext ctx);

// The wait after the failed attempt with this zero-based index: 300 ms doubled per attempt,
// capped at 5000 ms, times a fresh uniform factor in [0.8, 1.2], at least 1 ms.
runtime::Duration calculate_backoff_delay(std::uint32_t attempt);

// The process-wide lock that serialises renewals.
runtime::AsyncMutex& refresh_lock();

// The local test token for automation against a server on this machine, read from
// VANTREL_ENABLE_LOCAL_TEST_AUTH and VANTREL_LOCAL_TEST_AUTH_TOKEN at every call; `log_target`
// names the logger of the warning about a short token.
std::optional<std::string> configured_local_test_auth_token(std::string_view log_target = "app::auth::token_refresh");
// Whether the URL's host is localhost, 127.0.0.1 or ::1.
bool is_localhost_server_url(std::string_view url);

}  // namespace vantrel::auth
