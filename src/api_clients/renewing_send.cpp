/*
 * Makes one authenticated exchange in a loop of at most two passes, with read_token supplying the
 * token for each. The RenewingAnswer is filled on the way: its token is set before the first pass
 * and replaced after a renewal, its response only on the way out. A step that fails ends the call
 * with its error, so a caller gets either a complete answer or an error.
 */
#include "api_clients/renewing_send.hpp"

#include "runtime/log.hpp"

namespace vantrel::api_clients {

namespace {

const log::Logger* logger() { return log::get("app::api_clients::renewing_send"); }

// A null manager and an empty token slot both end as AuthError with the caller's text; an error
// from the manager itself passes through unchanged.
runtime::Task<Result<std::string>> read_token(const auth::RefreshContext& auth, std::string_view signed_out) {
  if (!auth.tokens) co_return fail(AppError::AuthError(std::string(signed_out)));
  auto token = co_await auth.tokens->get();
  if (!token) co_return fail(std::move(token).error());
  if (!*token) {
    logger()->debug("No auth token found in TokenManager");
    co_return fail(AppError::AuthError(std::string(signed_out)));
  }
  co_return std::move(**token);
}

}  // namespace

runtime::Task<Result<RenewingAnswer>> send_renewing_once(std::shared_ptr<HttpClient> http,
                                                         auth::RefreshContext auth, RequestBuilder build,
                                                         RenewingSendOptions options) {
  if (options.renew_expiring_first && auth.tokens) {
    auth::RefreshContext fresh_ctx = auth;
    auto fresh = co_await auth::ensure_fresh_token(std::move(fresh_ctx), auth::kFreshnessThresholdSeconds);
    if (!fresh) co_return fail(std::move(fresh).error());
  }
  auto token = co_await read_token(auth, options.signed_out);
  if (!token) co_return fail(std::move(token).error());

  RenewingAnswer answer;
  answer.token = std::move(*token);
  // The first pass goes on to the renewal only after a 401. The second returns in every case,
  // because resend makes the status check true, so the loop does not run out.
  for (int attempt = 0; attempt < 2; ++attempt) {
    const bool resend = attempt == 1;
    if (options.before_send) {
      auto ready = co_await options.before_send();
      if (!ready) co_return fail(std::move(ready).error());
    }
    auto request = build(answer.token);
    if (!request) co_return fail(std::move(request).error());
    auto reply = co_await http->send(std::move(*request));
    if (!reply) {
      co_return fail(reply.error().annotate(options.transport_error ? options.transport_error(reply.error(), resend)
                                                                    : AppError::HttpError(reply.error().message)));
    }
    if (reply->status != 401 || resend) {
      answer.response = std::move(*reply);
      answer.after_renewal = resend;
      co_return std::move(answer);
    }
    // The body came with the answer and is dropped.
    logger()->debug("Got 401, renewing the token and sending once more");
    auth::RefreshContext renew_ctx = auth;
    auto renewed = co_await auth::refresh_with_dedup(std::move(renew_ctx));
    if (!renewed) co_return fail(std::move(renewed).error());
    // The renewal's result is checked only for an error; the new token is read from the manager.
    auto again = co_await read_token(auth, options.signed_out_after_renewal);
    if (!again) co_return fail(std::move(again).error());
    answer.token = std::move(*again);
  }
  co_return fail(AppError::InternalError("Request loop ended without a response"));
}

}  // namespace vantrel::api_clients
