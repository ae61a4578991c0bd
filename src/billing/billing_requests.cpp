/*
 * Turns typed billing calls into authenticated HTTP requests and their answers into records or
 * errors. An operation builds its endpoint with the query helpers, passes it to
 * make_authenticated_request with the record type it expects, and awaits the Result. Transport
 * goes through send_authenticated, which joins the endpoint to the client's server URL, lets
 * send_renewing_once handle the token and the single resend, and maps an unsuccessful status to an
 * AppError. Failures travel back as values, and the operations log success only when the Result
 * holds a record. The client is a shared pointer passed by value, so each coroutine owns a
 * reference while it runs.
 */
#include "billing/billing_requests.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "api_clients/renewing_send.hpp"
#include "api_clients/server_error.hpp"
#include "api_clients/server_proxy_client.hpp"
#include "billing/request_frame.hpp"
#include "billing/url_text.hpp"
#include "runtime/log.hpp"
#include "utils/text_utils.hpp"

namespace vantrel::billing {

namespace {

namespace json = runtime::json;
using api_clients::HttpMethod;
using api_clients::HttpRequest;
using api_clients::HttpResponse;

// Looks the logger up by name on each call instead of caching the pointer in a static.
const log::Logger* logger() { return log::get("app::api_clients::billing_client"); }

// Matches without regard to ASCII case, so "post" and "POST" both give Post. Another verb, such as
// "PATCH", gives nullopt, which send_authenticated turns into InvalidArgument.
std::optional<HttpMethod> method_of(std::string_view method) {
  const std::string upper = utils::ascii_upper(method);
  if (upper == "GET") return HttpMethod::Get;
  if (upper == "POST") return HttpMethod::Post;
  if (upper == "PUT") return HttpMethod::Put;
  if (upper == "DELETE") return HttpMethod::Delete;
  return std::nullopt;
}

HttpRequest build_request(HttpMethod method, const std::string& url, const std::string& token,
                          const std::optional<std::string>& body) {
  HttpRequest request;
  request.method = method;
  request.url = url;
  api_clients::apply_auth_headers(request, token);
  // With no body the request gets no content type either. An empty but present string still counts
  // as a body and takes this branch.
  if (body) request.json(*body);  // adds "Content-Type: application/json"
  return request;
}

// A failure before or while sending: an address that may not receive the token is refused as
// the security error it is; everything else is the frame's network failure.
AppError send_failure(const api_clients::HttpFailure& failure, std::string_view prefix) {
  // Returned without the prefix, so the error keeps its own kind and does not look like a network
  // fault.
  if (failure.kind == api_clients::HttpFailureKind::InsecureDestination) return failure.to_app_error();
  return AppError::NetworkError(std::string(prefix) + failure.message);
}

}  // namespace

// ---- the frame -------------------------------------------------------------------------------

runtime::Task<Result<FrameAnswer>> send_authenticated(BillingClientRef client, std::string method,
                                                      std::string endpoint,
                                                      std::optional<std::string> json_body) {
  // Built once, before the token is read, so the first send and a resend go to the same address.
  const std::string url = serialize_request_url(client->server_url() + endpoint);
  const auto verb = method_of(method);
  // Receives the token as an argument, so a resend can be built afresh with the renewed one. It
  // captures by reference: url, verb and json_body live in this coroutine's frame, which stays
  // alive across the co_await below. The builder must not be kept beyond this call.
  api_clients::RequestBuilder build = [&](const std::string& token) -> Result<HttpRequest> {
    // Checked once the token is read, before anything is sent.
    if (!verb) return fail(AppError::InvalidArgument("Unsupported HTTP method"));
    // json_body is passed by const reference and not moved from, because a resend needs the same
    // text again.
    return build_request(*verb, url, token, json_body);
  };
  api_clients::RenewingSendOptions options;
  // The two texts tell a missing token at the start from one still missing after the renewal.
  options.signed_out = "No authentication token available";
  options.signed_out_after_renewal = "No authentication token available after refresh";
  // The resend flag picks the prefix: a message "timed out" becomes "Request failed: timed out" on
  // the first send and "Retry request failed: timed out" on the second.
  options.transport_error = [](const api_clients::HttpFailure& failure, bool resend) {
    return send_failure(failure, resend ? "Retry request failed: " : "Request failed: ");
  };
  auto sending = api_clients::send_renewing_once(client->http(), client->auth_context(), std::move(build),
                                                 std::move(options));
  auto answer = co_await std::move(sending);
  // No HTTP answer was obtained on this path: a missing token, a builder error or a transport
  // failure ends here and skips the status handling below.
  if (!answer) co_return fail(std::move(answer).error());
  // A reference into answer, so the body can be moved out without a copy; answer must outlive it.
  HttpResponse& reply = answer->response;
  // after_renewal goes along with the body, so the caller can tell an answer to the resend from
  // one to the first send.
  if (reply.ok()) co_return FrameAnswer{std::move(reply.body), answer->after_renewal};
  // A failed status on the resend is logged with " after retry". The body is still whole here,
  // since it is moved only on the success path, and the mapping below needs it too.
  logger()->error("BillingClient: Request failed{}: {} - {}", answer->after_renewal ? " after retry" : "",
                  api_clients::status_text(reply.status), reply.body);
  co_return fail(api_clients::map_server_proxy_error(reply.status, reply.body));
}

// ---- queries ---------------------------------------------------------------------------------

std::int32_t credit_history_limit(std::optional<std::int32_t> limit) {
  // An absent limit gives 20 and is not the same as 0: a given 0 or -5 becomes 1, and 250 becomes
  // 100.
  return limit ? std::clamp<std::int32_t>(*limit, 1, 100) : 20;
}

std::int32_t credit_history_offset(std::optional<std::int32_t> offset) {
  // Has a lower bound only: -5 becomes 0, while 5000 stays 5000.
  return offset ? std::max<std::int32_t>(*offset, 0) : 0;
}

std::int32_t invoice_page_size(std::optional<std::int32_t> limit) {
  // Same range as credit_history_limit but another default: absent gives 50, 0 gives 1 and 250
  // gives 100.
  return limit ? std::clamp<std::int32_t>(*limit, 1, 100) : 50;
}

// Sends the numbers as given, without the clamping of the history list: a limit of 250 goes out as
// limit=250. An absent value adds no parameter, which leaves the default to the server.
std::string credit_details_endpoint(std::optional<std::int32_t> limit, std::optional<std::int32_t> offset) {
  std::vector<std::string> pieces;
  if (limit) pieces.push_back(fmt::format("limit={}", *limit));
  if (offset) pieces.push_back(fmt::format("offset={}", *offset));
  return std::string(kCreditDetailsEndpoint) + query_suffix(pieces);
}

std::string credit_history_endpoint(std::optional<std::int32_t> limit, std::optional<std::int32_t> offset,
                                    const std::optional<std::string>& search) {
  std::vector<std::string> pieces;
  // Limit and offset are always sent, even when the caller gave neither: the query then carries
  // limit=20 and offset=0.
  pieces.push_back(fmt::format("limit={}", credit_history_limit(limit)));
  pieces.push_back(fmt::format("offset={}", credit_history_offset(offset)));
  if (search) {
    // Trimming comes before the empty test, so a search of blanks alone adds no parameter, and "
    // gpt " is sent as search=gpt.
    std::string_view trimmed = utils::trim_unicode_whitespace(*search);
    if (!trimmed.empty()) pieces.push_back("search=" + percent_encode_component(trimmed));
  }
  return std::string(kCreditHistoryEndpoint) + query_suffix(pieces);
}

std::string usage_summary_endpoint(const std::string& start_date, const std::string& end_date) {
  // The dates are encoded, so a value cannot add parameters of its own to the query.
  return fmt::format("{}?start_date={}&end_date={}", kUsageSummaryEndpoint, percent_encode_component(start_date),
                     percent_encode_component(end_date));
}

std::string invoices_endpoint(std::optional<std::int32_t> limit,
                              const std::optional<std::string>& starting_after) {
  std::vector<std::string> pieces;
  pieces.push_back(fmt::format("limit={}", invoice_page_size(limit)));
  // The cursor is encoded because it is free text: a "&" or "=" inside it must stay part of the
  // value and not split the query.
  if (starting_after) pieces.push_back("starting_after=" + percent_encode_component(*starting_after));
  return std::string(kInvoicesEndpoint) + query_suffix(pieces);
}

Result<std::string> checkout_status_endpoint(const std::string& session_id) {
  // Percent-encoding leaves dots unchanged, and URL rules resolve "." and ".." as path steps, so
  // ".." would point at the parent path instead of a session. An empty identifier would leave the
  // bare prefix. Encoding cannot help in these cases, hence the refusal.
  if (session_id.empty() || session_id == "." || session_id == "..")
    return fail(AppError::ValidationError("Invalid checkout session identifier"));
  // The prefix already ends in "/", so the identifier follows directly; a "/" inside it is encoded
  // and stays within one segment.
  return std::string(kCheckoutStatusEndpoint) + percent_encode_component(session_id);
}

// ---- operations ------------------------------------------------------------------------------

runtime::Task<Result<BillingDashboardData>> get_billing_dashboard_data(BillingClientRef client) {
  logger()->debug("Getting billing dashboard data via BillingClient");
  auto request = make_authenticated_request<BillingDashboardData>(std::move(client), "GET",
                                                                  std::string(kDashboardEndpoint));
  auto result = co_await std::move(request);
  if (result) logger()->info("Successfully retrieved billing dashboard data");
  co_return result;
}

runtime::Task<Result<CreditDetailsResponse>> get_credit_details(BillingClientRef client,
                                                                std::optional<std::int32_t> limit,
                                                                std::optional<std::int32_t> offset) {
  logger()->debug("Getting credit details via BillingClient");
  // The template argument selects the record that the answer is read into; it has to match the
  // endpoint, as the compiler cannot check that pairing.
  auto request = make_authenticated_request<CreditDetailsResponse>(std::move(client), "GET",
                                                                   credit_details_endpoint(limit, offset));
  auto result = co_await std::move(request);
  if (result) logger()->info("Successfully retrieved credit details");
  co_return result;
}

// Takes search by value, so the coroutine owns the text and the caller's string may go away while
// the request is pending.
runtime::Task<Result<UnifiedCreditHistoryResponse>> get_unified_credit_history(
    BillingClientRef client, std::optional<std::int32_t> limit, std::optional<std::int32_t> offset,
    std::optional<std::string> search) {
  logger()->debug("Getting unified credit history via BillingClient");
  auto request = make_authenticated_request<UnifiedCreditHistoryResponse>(
      std::move(client), "GET", credit_history_endpoint(limit, offset, search));
  auto result = co_await std::move(request);
  if (result) logger()->info("Successfully retrieved unified credit history");
  co_return result;
}

runtime::Task<Result<DetailedUsageResponse>> get_detailed_usage_with_summary(BillingClientRef client,
                                                                             std::string start_date,
                                                                             std::string end_date) {
  logger()->debug("Getting detailed usage with summary from {} to {} via BillingClient", start_date,
                  end_date);
  // The dates are passed on as encoded text; their format and order are not checked here, so a bad
  // range is left to the server to judge.
  auto request = make_authenticated_request<DetailedUsageResponse>(
      std::move(client), "GET", usage_summary_endpoint(start_date, end_date));
  auto result = co_await std::move(request);
  if (result) logger()->info("Successfully retrieved detailed usage with summary");
  co_return result;
}

runtime::Task<Result<PaymentMethodsResponse>> get_payment_methods(BillingClientRef client) {
  logger()->debug("Getting payment methods via BillingClient with struct-based deserialization");
  auto request = make_authenticated_request<PaymentMethodsResponse>(std::move(client), "GET",
                                                                    std::string(kPaymentMethodsEndpoint));
  auto result = co_await std::move(request);
  if (result) logger()->info("Successfully retrieved payment methods with struct-based deserialization");
  co_return result;
}

runtime::Task<Result<models::ListInvoicesResponse>> list_invoices(BillingClientRef client,
                                                                  std::optional<std::int32_t> limit,
                                                                  std::optional<std::string> starting_after) {
  // Logs the arguments as given, before the page size is applied: an absent limit is logged as
  // "None" while the request carries limit=50, and 250 is logged although 100 is sent.
  logger()->debug("Listing invoices with limit: {}, starting_after: {}",
                  limit ? std::to_string(*limit) : std::string("None"), starting_after.value_or("None"));
  auto request = make_authenticated_request<models::ListInvoicesResponse>(
      std::move(client), "GET", invoices_endpoint(limit, starting_after));
  auto result = co_await std::move(request);
  // Counts the invoices in this one answer, not all that exist. The result is dereferenced only
  // after the success test.
  if (result) logger()->info("Successfully retrieved {} invoices", result->invoices.size());
  co_return result;
}

runtime::Task<Result<ServerCheckoutSession>> create_credit_purchase_checkout_session(BillingClientRef client,
                                                                                     double amount) {
  logger()->debug("Creating checkout session for credit amount: {}", amount);
  // The amount goes into the body as a JSON number with the caller's value. body is a local of the
  // coroutine and so lives until the awaited request has finished.
  json::OrderedValue body = json::ObjectWriter().field("amount", amount).take();
  auto request = make_authenticated_request<ServerCheckoutSession>(
      std::move(client), "POST", std::string(kCheckoutSessionEndpoint), body);
  auto result = co_await std::move(request);
  if (result) logger()->info("Successfully created checkout session for credit purchase");
  co_return result;
}

runtime::Task<Result<nlohmann::json>> confirm_checkout_session(BillingClientRef client,
                                                               std::string session_id) {
  logger()->debug("Getting checkout session status for: {}", session_id);
  auto endpoint = checkout_status_endpoint(session_id);
  // A refused identifier ends the call here, before a request is built. The endpoint may be
  // dereferenced and moved from only after this test.
  if (!endpoint) co_return fail(std::move(endpoint).error());
  // Asks for a plain JSON value instead of a record, so a change in the answer's shape does not
  // fail here but where the caller reads the status from it.
  auto request = make_authenticated_request<json::Value>(std::move(client), "GET", std::move(*endpoint));
  auto result = co_await std::move(request);
  if (result) logger()->info("Successfully retrieved checkout session status");
  co_return result;
}

runtime::Task<Result<BillingPortalResponse>> create_billing_portal_session(BillingClientRef client) {
  logger()->debug("Creating billing portal session");
  // No body: the POST goes out without a body and without a content type.
  auto request = make_authenticated_request<BillingPortalResponse>(std::move(client), "POST",
                                                                   std::string(kPortalSessionEndpoint));
  auto result = co_await std::move(request);
  if (result) logger()->info("Successfully created billing portal session");
  co_return result;
}

runtime::Task<Result<FeeTierConfig>> get_credit_purchase_fee_tiers(BillingClientRef client) {
  logger()->debug("Getting credit purchase fee tiers via BillingClient");
  // Fee tiers are requested on each call; nothing is kept here between calls.
  auto request =
      make_authenticated_request<FeeTierConfig>(std::move(client), "GET", std::string(kFeeTiersEndpoint));
  auto result = co_await std::move(request);
  if (result) logger()->info("Successfully retrieved credit purchase fee tiers");
  co_return result;
}

// Reads the same endpoint that update_auto_top_off_settings posts to; only the verb and the body
// differ.
runtime::Task<Result<AutoTopOffSettings>> get_auto_top_off_settings(BillingClientRef client) {
  logger()->debug("Getting auto top-off settings via BillingClient");
  auto request = make_authenticated_request<AutoTopOffSettings>(std::move(client), "GET",
                                                                std::string(kAutoTopOffEndpoint));
  auto result = co_await std::move(request);
  if (result) logger()->info("Successfully retrieved auto top-off settings");
  co_return result;
}

runtime::Task<Result<AutoTopOffSettings>> update_auto_top_off_settings(BillingClientRef client,
                                                                       UpdateAutoTopOffRequest request) {
  logger()->debug("Updating auto top-off settings via BillingClient");
  // The body carries the full set of values, not just the changed ones: with enabled false and
  // both texts absent, it is {"amount":null,"enabled":false,"threshold":null}.
  json::OrderedValue body = request.to_body();
  // The answer to the POST is read as AutoTopOffSettings, the same record the GET yields, so the
  // caller gets the server's resulting settings without a second request.
  auto sending = make_authenticated_request<AutoTopOffSettings>(std::move(client), "POST",
                                                                std::string(kAutoTopOffEndpoint), body);
  auto result = co_await std::move(sending);
  if (result) logger()->info("Successfully updated auto top-off settings");
  co_return result;
}

}  // namespace vantrel::billing
