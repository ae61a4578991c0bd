#pragma once
// The billing requests of one server, over the BillingClient that the server change builds
// (its base URL, HTTP client and token access). Each operation writes its own log lines under
// "app::api_clients::billing_client" and sends one request through the request frame
// (billing/request_frame.hpp): token freshness, the bearer header, one refresh and one resend
// after a 401, the server error mapping and a strict read of the answer.
//
// Every operation holds the client it was given until it ends, so a request started before a
// server change finishes against the old server.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "api_clients/billing_client.hpp"
#include "billing/billing_records.hpp"
#include "error/app_error.hpp"
#include "models/invoice.hpp"
#include "runtime/task.hpp"

namespace vantrel::billing {

using api_clients::BillingClient;
using api_clients::ConsentClient;
using BillingClientRef = std::shared_ptr<const BillingClient>;

inline constexpr std::string_view kDashboardEndpoint = "/api/billing/dashboard";
inline constexpr std::string_view kCreditDetailsEndpoint = "/api/billing/credits/details";
inline constexpr std::string_view kCreditHistoryEndpoint = "/api/billing/credits/unified-history";
inline constexpr std::string_view kUsageSummaryEndpoint = "/api/billing/usage-summary";
inline constexpr std::string_view kPaymentMethodsEndpoint = "/api/billing/payment-methods";
inline constexpr std::string_view kInvoicesEndpoint = "/api/billing/invoices";
inline constexpr std::string_view kCheckoutSessionEndpoint = "/api/billing/checkout/custom-credit-session";
inline constexpr std::string_view kCheckoutStatusEndpoint = "/api/billing/checkout/session-status/";
inline constexpr std::string_view kPortalSessionEndpoint = "/api/billing/create-portal-session";
inline constexpr std::string_view kFeeTiersEndpoint = "/api/billing/credits/purchase-fee-tiers";
inline constexpr std::string_view kAutoTopOffEndpoint = "/api/billing/auto-top-off-settings";

// The page sizes of the two paged lists: absent gives the default, else clamped to 1..100.
std::int32_t credit_history_limit(std::optional<std::int32_t> limit);    // default 20
std::int32_t credit_history_offset(std::optional<std::int32_t> offset);  // absent or negative: 0
std::int32_t invoice_page_size(std::optional<std::int32_t> limit);       // default 50

// The endpoints with their queries, as sent (before the URL serialisation of the frame).
std::string credit_details_endpoint(std::optional<std::int32_t> limit, std::optional<std::int32_t> offset);
std::string credit_history_endpoint(std::optional<std::int32_t> limit, std::optional<std::int32_t> offset,
                                    const std::optional<std::string>& search);
std::string usage_summary_endpoint(const std::string& start_date, const std::string& end_date);
std::string invoices_endpoint(std::optional<std::int32_t> limit,
                              const std::optional<std::string>& starting_after);
// The status endpoint with the identifier as one percent-encoded path segment; ValidationError
// for an empty identifier, "." or "..".
Result<std::string> checkout_status_endpoint(const std::string& session_id);

runtime::Task<Result<BillingDashboardData>> get_billing_dashboard_data(BillingClientRef client);
runtime::Task<Result<CreditDetailsResponse>> get_credit_details(BillingClientRef client,
                                                                std::optional<std::int32_t> limit,
                                                                std::optional<std::int32_t> offset);
runtime::Task<Result<UnifiedCreditHistoryResponse>> get_unified_credit_history(
    BillingClientRef client, std::optional<std::int32_t> limit, std::optional<std::int32_t> offset,
    std::optional<std::string> search);
runtime::Task<Result<DetailedUsageResponse>> get_detailed_usage_with_summary(BillingClientRef client,
                                                                             std::string start_date,
                                                                             std::string end_date);
runtime::Task<Result<PaymentMethodsResponse>> get_payment_methods(BillingClientRef client);
runtime::Task<Result<models::ListInvoicesResponse>> list_invoices(BillingClientRef client,
                                                                  std::optional<std::int32_t> limit,
                                                                  std::optional<std::string> starting_after);
runtime::Task<Result<ServerCheckoutSession>> create_credit_purchase_checkout_session(BillingClientRef client,
                                                                                     double amount);
// The server's answer as any JSON value; the command reads the status record from it.
runtime::Task<Result<nlohmann::json>> confirm_checkout_session(BillingClientRef client,
                                                               std::string session_id);
runtime::Task<Result<BillingPortalResponse>> create_billing_portal_session(BillingClientRef client);
runtime::Task<Result<FeeTierConfig>> get_credit_purchase_fee_tiers(BillingClientRef client);
runtime::Task<Result<AutoTopOffSettings>> get_auto_top_off_settings(BillingClientRef client);
runtime::Task<Result<AutoTopOffSettings>> update_auto_top_off_settings(BillingClientRef client,
                                                                       UpdateAutoTopOffRequest request);

}  // namespace vantrel::billing
