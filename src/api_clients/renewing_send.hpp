#pragma once
// One request to the maker's server that carries the signed-in user's token, and the token's one
// renewal on the way:
//
//  1. A token that expires within 300 s is renewed first (optional; its error is returned and
//     nothing is sent).
//  2. The current token is read (none: AuthError with the caller's text).
//  3. The caller's step before each send runs, the request is built for the token and sent.
//  4. A 401 answer renews the token once, through the process-wide refresh lock (its error is
//     returned unchanged), the token is read again, and the request, built anew for the new token
//     (so a multipart body is whole again), is sent once more.
//  5. The answer of the last send is returned whatever its status: a 401 to the second send is
//     not renewed again, the caller maps it with the other statuses.
//
// A transport failure of either send is mapped by the caller's function, and the error carries
// the failure's cause (HttpFailure::cause) unless that function set one.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "api_clients/http_client.hpp"
#include "auth/token_refresh.hpp"
#include "error/app_error.hpp"
#include "runtime/task.hpp"

namespace vantrel::api_clients {

inline constexpr std::string_view kTokenNotFoundMessage = "Authentication token not found. Please re-authenticate.";

// Builds one complete request for the given token, anew for every send; an error ends the call
// before that send.
using RequestBuilder = std::function<Result<HttpRequest>(const std::string& token)>;

struct RenewingSendOptions {
  // Step 1: renew a token that expires soon before the first send.
  bool renew_expiring_first = true;
  // The AuthError texts when no token is stored, before the first send and after the renewal.
  std::string_view signed_out = kTokenNotFoundMessage;
  std::string_view signed_out_after_renewal = kTokenNotFoundMessage;
  // The error of a transport failure; `resend` is true for the send after the renewal. Empty:
  // HttpError with the failure's message.
  std::function<AppError(const HttpFailure& failure, bool resend)> transport_error;
  // Runs before every request is built, once the token is ready (a check that an upload's file
  // can still be opened, the body's parts that need a wait); its error ends the call. May be
  // empty.
  std::function<runtime::Task<Status>()> before_send;
};

struct RenewingAnswer {
  HttpResponse response;       // of the last send, whatever its status
  bool after_renewal = false;  // the answer is the resend's, after a 401 and a renewal
  std::string token;           // the token the last send carried
};

// Steps 1 to 5: at most two sends over `http`, the renewal through `auth` (its own HTTP client).
runtime::Task<Result<RenewingAnswer>> send_renewing_once(std::shared_ptr<HttpClient> http,
                                                         auth::RefreshContext auth, RequestBuilder build,
                                                         RenewingSendOptions options = {});

}  // namespace vantrel::api_clients
