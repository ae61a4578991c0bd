#pragma once
// The bodies of the billing and consent commands. Each writes its own log lines under
// "app::commands::billing_commands" and passes the billing client's errors on unchanged; the
// command table (src/commands/billing_commands.cpp) supplies the registered BillingClient.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "api_clients/billing_client.hpp"
#include "billing/billing_records.hpp"
#include "error/app_error.hpp"
#include "framework/app_handle.hpp"
#include "models/invoice.hpp"
#include "runtime/task.hpp"

namespace vantrel::billing {

using BillingClientPtr = std::shared_ptr<api_clients::BillingClient>;

// The purchase amount checks, in order: > 0, ≤ 10000, at most two decimal places, ≥ 1, ≤ 1000
// (ValidationError with the message of the first that fails).
Status validate_checkout_amount(double amount);
// The checks of an update that switches the top-off on: both texts present, then each a decimal
// text (our own grammar: no "+", blanks, "inf", "nan" or hexadecimal form) in (0, 1000].
Status validate_auto_top_off(const UpdateAutoTopOffRequest& request);

// The region the consent is checked for: the page's region when it comes from a stored choice
// (the settings key "user_region" has a row), otherwise the selected server's ("eu" for the EU
// server, "us" for the US server), otherwise the page's region.
runtime::Task<std::string> effective_consent_region(framework::AppHandle app, std::string region,
                                                    std::string server_url);

runtime::Task<Result<BillingDashboardData>> get_billing_dashboard_data_command(BillingClientPtr client);
runtime::Task<Result<CreditDetailsResponse>> get_credit_details_command(BillingClientPtr client);
runtime::Task<Result<UnifiedCreditHistoryResponse>> get_credit_history_command(
    std::optional<std::int32_t> limit, std::optional<std::int32_t> offset, std::optional<std::string> search,
    BillingClientPtr client);
runtime::Task<Result<DetailedUsageResponse>> get_detailed_usage_with_summary_command(std::string start_date,
                                                                                     std::string end_date,
                                                                                     BillingClientPtr client);
runtime::Task<Result<PaymentMethodsResponse>> get_payment_methods_command(BillingClientPtr client);
runtime::Task<Result<models::ListInvoicesResponse>> list_invoices_command(
    std::optional<std::int32_t> limit, std::optional<std::string> starting_after, BillingClientPtr client);
runtime::Task<Result<std::string>> download_invoice_pdf_command(std::string invoice_id, std::string pdf_url,
                                                                BillingClientPtr client);
runtime::Task<Result<CheckoutSessionResponse>> create_credit_purchase_checkout_session_command(
    double amount, BillingClientPtr client);
runtime::Task<Result<CheckoutSessionStatusResponse>> get_checkout_session_status_command(
    std::string session_id, BillingClientPtr client);
runtime::Task<Result<BillingPortalResponse>> create_billing_portal_session_command(BillingClientPtr client);
runtime::Task<Result<FeeTierConfig>> get_credit_purchase_fee_tiers_command(BillingClientPtr client);
runtime::Task<Result<AutoTopOffSettings>> get_auto_top_off_settings_command(BillingClientPtr client);
runtime::Task<Result<AutoTopOffSettings>> update_auto_top_off_settings_command(
    UpdateAutoTopOffRequest request, BillingClientPtr client);
// Reads the consent client slot (api_clients::ConsentClientSlot) of the application state.
runtime::Task<Result<ConsentVerificationResponse>> verify_consent_command(framework::AppHandle app,
                                                                          std::string region);

}  // namespace vantrel::billing
