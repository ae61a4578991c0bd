/*
 * Runs the billing and consent commands: each writes a debug line, checks or tidies its arguments
 * where needed, awaits the call that does the work and returns its Result. Validation comes before
 * the call, so a refused amount or top-off update never reaches the client. A billing client
 * arrives as a shared_ptr by value, so the coroutine frame owns it until it is moved into the
 * call; code after that move must not use it. Consent differs: it finds its client in the
 * application state and may replace the page's region with the selected server's.
 */
#include "billing/billing_commands.hpp"

#include <cmath>
#include <limits>
#include <utility>

#include "api_clients/client_slots.hpp"
#include "billing/billing_requests.hpp"
#include "billing/consent_client.hpp"
#include "billing/invoice_download.hpp"
#include "billing/money.hpp"
#include "db_utils/settings_repository.hpp"
#include "region/region_settings.hpp"
#include "runtime/json.hpp"
#include "runtime/log.hpp"
#include "utils/text_utils.hpp"

namespace vantrel::billing {

namespace {

namespace json = runtime::json;

const log::Logger* logger() { return log::get("app::commands::billing_commands"); }

void rate_limit_check(std::string_view operation) {
  logger()->debug("Rate limit check for operation: {}", operation);
}

// An optional argument as the debug lines show it: its value, or "None".
std::string shown(const std::optional<std::string>& v) { return v ? *v : "None"; }
// An absent number prints as None and a zero as 0, so the log tells the two apart.
std::string shown(const std::optional<std::int32_t>& v) { return v ? std::to_string(*v) : "None"; }

// Brings a URL to a form in which two spellings of one server compare equal: trailing slashes go
// first, then ASCII letters are lowered, so "Host/" and "host" match. A path is lowered too, so
// the result is for comparing and not for sending requests.
std::string comparable_url(std::string_view url) {
  return utils::ascii_lower(api_clients::trim_trailing_slashes(url));
}

}  // namespace

// ---- validation ------------------------------------------------------------------------------

Status validate_checkout_amount(double amount) {
  // The negated comparison also catches NaN, for which every ordering test is false; written as
  // amount <= 0 it would let NaN through.
  if (!(amount > 0)) return fail(AppError::ValidationError("gross amount must be greater than zero"));
  // Above 1000 an amount fails in any case, so this cap only picks the message: 10001 and infinity
  // stop here, 1500 goes on to the last check, and 1500.555 stops at the decimal places.
  if (amount > 10000) return fail(AppError::ValidationError("gross amount exceeds maximum allowed value"));
  // Rounds to whole cents and goes back to dollars. 10.25 becomes 1025 and then 10.25 again, a
  // difference of 0; 10.255 ends at a whole cent about 0.005 away and is refused.
  const double cents = std::round(amount * 100) / 100;
  // The tolerance is absolute, about 2.2e-16. From 2 upwards neighbouring doubles lie further
  // apart than that, so there the amount must equal its rounded value exactly: 3.3 passes, but the
  // sum 1.1 + 2.2, which is 3.3000000000000003, does not.
  if (std::abs(amount - cents) > std::numeric_limits<double>::epsilon())
    return fail(AppError::ValidationError("gross amount can have at most 2 decimal places"));
  // Both limits are inclusive, so 1.0 and 1000.0 pass. 0.50 gets this message, while 0.505 has
  // already failed on its decimal places.
  if (amount < 1.0) return fail(AppError::ValidationError("Minimum purchase amount is $1.00"));
  if (amount > 1000.0) return fail(AppError::ValidationError("Maximum purchase amount is $1,000.00"));
  return {};
}

// Both texts are looked for before either is parsed, so a threshold of "abc" with no amount is
// answered with the missing amount, not with the bad format.
Status validate_auto_top_off(const UpdateAutoTopOffRequest& request) {
  // Switching the top-off off skips all checks, so texts sent along with enabled = false are
  // passed on unread.
  if (!request.enabled) return {};
  if (!request.threshold)
    return fail(AppError::ValidationError("Auto top-off threshold is required when auto top-off is enabled"));
  if (!request.amount)
    return fail(AppError::ValidationError("Auto top-off amount is required when auto top-off is enabled"));
  auto threshold = parse_decimal_text(*request.threshold);
  if (!threshold) return fail(AppError::ValidationError("Invalid threshold format"));
  // The upper end is included: "1000" passes, "1000.01" and "0" fail. The amount below is held to
  // the same range.
  if (!(*threshold > 0 && *threshold <= 1000))
    return fail(AppError::ValidationError("Auto top-off threshold must be between $0.01 and $1000.00"));
  auto amount = parse_decimal_text(*request.amount);
  if (!amount) return fail(AppError::ValidationError("Invalid amount format"));
  if (!(*amount > 0 && *amount <= 1000))
    return fail(AppError::ValidationError("Auto top-off amount must be between $0.01 and $1000.00"));
  return {};
}

// ---- commands --------------------------------------------------------------------------------

runtime::Task<Result<BillingDashboardData>> get_billing_dashboard_data_command(BillingClientPtr client) {
  logger()->debug("Getting billing dashboard data via IPC command");
  // The task sits in a named local, which lives in the coroutine frame until the awaited call has
  // finished. The commands below start their billing calls the same way.
  auto result_op = get_billing_dashboard_data(std::move(client));
  auto result = co_await std::move(result_op);
  // Only success is logged here; a failure travels back inside result without a line from this
  // command.
  if (result) logger()->info("Successfully retrieved billing dashboard data");
  co_return result;
}

runtime::Task<Result<CreditDetailsResponse>> get_credit_details_command(BillingClientPtr client) {
  logger()->debug("Getting credit details via IPC command");
  // The caller cannot choose these two numbers, unlike in the credit history command, which takes
  // a limit and an offset.
  auto result_op = get_credit_details(std::move(client), 20, 0);
  auto result = co_await std::move(result_op);
  if (result) logger()->info("Successfully retrieved credit details");
  co_return result;
}

runtime::Task<Result<UnifiedCreditHistoryResponse>> get_credit_history_command(
    std::optional<std::int32_t> limit, std::optional<std::int32_t> offset, std::optional<std::string> search,
    BillingClientPtr client) {
  // The log line below and the request both use the values these two helpers return, not the
  // caller's raw arguments.
  const std::int32_t bounded_limit = credit_history_limit(limit);
  const std::int32_t bounded_offset = credit_history_offset(offset);
  std::optional<std::string> passed;
  // A search of nothing but whitespace counts as no search. Any other text is passed on as typed,
  // with its outer blanks: the trimmed copy serves the test only. After the move only passed may
  // be read.
  if (search && !utils::trim_unicode_whitespace(*search).empty()) passed = std::move(search);
  logger()->debug("Getting credit history via IPC command: limit={}, offset={}, search={}", bounded_limit,
                  bounded_offset, shown(passed));
  auto result_op =
      get_unified_credit_history(std::move(client), bounded_limit, bounded_offset, std::move(passed));
  auto result = co_await std::move(result_op);
  if (result) logger()->info("Successfully retrieved unified credit history");
  co_return result;
}

runtime::Task<Result<DetailedUsageResponse>> get_detailed_usage_with_summary_command(
    std::string start_date, std::string end_date, BillingClientPtr client) {
  logger()->debug("Getting detailed usage with summary from {} to {}", start_date, end_date);
  auto result_op =
      get_detailed_usage_with_summary(std::move(client), std::move(start_date), std::move(end_date));
  auto result = co_await std::move(result_op);
  if (result) logger()->info("Successfully retrieved detailed usage with summary");
  co_return result;
}

runtime::Task<Result<PaymentMethodsResponse>> get_payment_methods_command(BillingClientPtr client) {
  logger()->debug("Getting payment methods via command with struct-based deserialization");
  rate_limit_check("get_payment_methods");
  auto result_op = get_payment_methods(std::move(client));
  auto result = co_await std::move(result_op);
  // Unlike the plain getters, this command also logs its failure before passing the same error on.
  if (!result) {
    logger()->error("Failed to retrieve payment methods via command: {}", result.error().display());
    co_return result;
  }
  // The count is the response's own totalMethods field, not the length of its methods list.
  logger()->info("Successfully retrieved payment methods via command with {} methods", result->total_methods);
  co_return result;
}

runtime::Task<Result<models::ListInvoicesResponse>> list_invoices_command(
    std::optional<std::int32_t> limit, std::optional<std::string> starting_after, BillingClientPtr client) {
  logger()->debug("List invoices command called with limit: {}, starting_after: {}", shown(limit),
                  shown(starting_after));
  rate_limit_check("list_invoices");
  auto result_op = list_invoices(std::move(client), limit, std::move(starting_after));
  auto result = co_await std::move(result_op);
  if (result) logger()->info("Successfully retrieved {} invoices via command", result->invoices.size());
  co_return result;
}

runtime::Task<Result<std::string>> download_invoice_pdf_command(std::string invoice_id, std::string pdf_url,
                                                                BillingClientPtr client) {
  logger()->debug("Downloading invoice PDF for invoice: {}", invoice_id);
  rate_limit_check("download_invoice_pdf");
  // The download needs only the HTTP client, so client is read here, which requires it to be
  // non-null, and not moved; it stays in the frame until the download ends.
  auto http = client->http();
  auto op = download_invoice_pdf(std::move(http), std::move(invoice_id), std::move(pdf_url));
  co_return co_await std::move(op);
}

runtime::Task<Result<CheckoutSessionResponse>> create_credit_purchase_checkout_session_command(
    double amount, BillingClientPtr client) {
  logger()->debug("Creating checkout session for gross amount: ${}", amount);
  rate_limit_check("create_credit_purchase_checkout_session");
  auto valid = validate_checkout_amount(amount);
  // The check returns a Status, which has no session to carry, so its error is moved into a new
  // failure of this command's type.
  if (!valid) co_return fail(std::move(valid).error());
  auto session_op = create_credit_purchase_checkout_session(std::move(client), amount);
  auto session = co_await std::move(session_op);
  if (!session) co_return fail(std::move(session).error());
  // The strings are moved out of session, so the log line below uses amount and nothing from
  // session.
  CheckoutSessionResponse out{std::move(session->url), std::move(session->session_id)};
  logger()->info("Successfully created checkout session for credit purchase with gross amount ${}", amount);
  co_return out;
}

runtime::Task<Result<CheckoutSessionStatusResponse>> get_checkout_session_status_command(
    std::string session_id, BillingClientPtr client) {
  logger()->debug("Getting checkout session status for session: {}", session_id);
  auto value_op = confirm_checkout_session(std::move(client), std::move(session_id));
  auto value = co_await std::move(value_op);
  // A failed call keeps its own error. Only a reply that arrived but does not fit the record
  // becomes the SerializationError below.
  if (!value) co_return fail(std::move(value).error());
  // The empty path marks the value as the whole document, so there is no position inside a larger
  // one to report.
  auto status = CheckoutSessionStatusResponse::from_json(*value, {});
  if (!status)
    co_return fail(AppError::SerializationError("Failed to deserialize checkout session status: " +
                                                status.error().message()));
  logger()->info("Successfully retrieved checkout session status");
  co_return std::move(*status);
}

runtime::Task<Result<BillingPortalResponse>> create_billing_portal_session_command(BillingClientPtr client) {
  logger()->debug("Creating billing portal session");
  rate_limit_check("create_billing_portal_session");
  auto result_op = create_billing_portal_session(std::move(client));
  auto result = co_await std::move(result_op);
  if (result) logger()->info("Successfully created billing portal session");
  co_return result;
}

runtime::Task<Result<FeeTierConfig>> get_credit_purchase_fee_tiers_command(BillingClientPtr client) {
  logger()->debug("Getting credit purchase fee tiers via IPC command");
  auto result_op = get_credit_purchase_fee_tiers(std::move(client));
  auto result = co_await std::move(result_op);
  if (result) logger()->info("Successfully retrieved credit purchase fee tiers");
  co_return result;
}

runtime::Task<Result<AutoTopOffSettings>> get_auto_top_off_settings_command(BillingClientPtr client) {
  logger()->debug("Getting auto top-off settings via IPC command");
  auto result_op = get_auto_top_off_settings(std::move(client));
  auto result = co_await std::move(result_op);
  if (result) logger()->info("Successfully retrieved auto top-off settings");
  co_return result;
}

runtime::Task<Result<AutoTopOffSettings>> update_auto_top_off_settings_command(
    UpdateAutoTopOffRequest request, BillingClientPtr client) {
  logger()->debug("Updating auto top-off settings via IPC command");
  // The check only reads the request, so it must run before the request is moved into the call.
  auto valid = validate_auto_top_off(request);
  if (!valid) co_return fail(std::move(valid).error());
  auto result_op = update_auto_top_off_settings(std::move(client), std::move(request));
  auto result = co_await std::move(result_op);
  if (result) logger()->info("Successfully updated auto top-off settings");
  co_return result;
}

// ---- consent ---------------------------------------------------------------------------------

runtime::Task<std::string> effective_consent_region(framework::AppHandle app, std::string region,
                                                    std::string server_url) {
  if (auto settings = app.try_state<db_utils::SettingsRepository>()) {
    auto stored_op = settings->get_value("user_region");
    auto stored = co_await std::move(stored_op);
    // Only the presence of a row counts; its value is not compared with region. A failed read is
    // treated like a missing row and falls through to the server comparison.
    if (stored && *stored) co_return region;  // the page sent the user's stored choice
  }
  // With no registered settings the default-constructed ones supply the two server URLs.
  region::RegionSettings regions;
  if (auto registered = app.try_state<region::RegionSettings>()) regions = *registered;
  const std::string server = comparable_url(server_url);
  // The EU server is tested first, so it wins if both URLs come out the same. A server matching
  // neither leaves the page's region in place.
  if (server == comparable_url(regions.eu_server_url)) co_return "eu";
  if (server == comparable_url(regions.us_server_url)) co_return "us";
  co_return region;
}

runtime::Task<Result<ConsentVerificationResponse>> verify_consent_command(framework::AppHandle app,
                                                                          std::string region) {
  logger()->debug("Verifying consent for region: {}", region);
  // The match is exact, so "EU" in capitals is refused, and it comes before any client is looked
  // up.
  if (region != "eu" && region != "us")
    co_return fail(AppError::ValidationError("Region must be 'eu' or 'us'"));
  // The pointer stays null both when no slot is registered and when the slot gives no client, so
  // one test below covers the two cases.
  std::shared_ptr<api_clients::ConsentClient> client;
  if (auto slot = app.try_state<api_clients::ConsentClientSlot>()) client = co_await slot->get();
  if (!client) {
    logger()->warn("ConsentClient not available");
    co_return fail(AppError::InitializationError(std::string(api_clients::kConsentClientUnavailable)));
  }
  // The server URL has to be read before client is moved into verify_consent. region is passed as
  // a copy because it is compared with the answer afterwards. With no stored row, a page sending
  // "us" while the EU server is selected gets "eu" here.
  auto checked_op = effective_consent_region(app, region, client->server_url());
  std::string checked = co_await std::move(checked_op);
  if (checked != region)
    logger()->debug("No stored region choice; checking consent for the selected server's region {}", checked);
  // checked is not moved, because the success line still prints it.
  auto result_op = verify_consent(std::move(client), checked);
  auto result = co_await std::move(result_op);
  if (!result) {
    logger()->warn("Failed to verify consent: {}", result.error().display());
    co_return result;
  }
  logger()->info("Successfully verified consent for region {}", checked);
  co_return result;
}

}  // namespace vantrel::billing
