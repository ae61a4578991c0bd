/*
 * Ties the names of the billing and consent commands to their bodies, with the payload keys and
 * injected objects each one needs. Nothing runs here: a row only stores its parameter list and
 * body, and the parameters are taken when a call arrives. A parameter that can't be taken is
 * answered as a plain text before the body starts, while a failure from the body itself goes out
 * as a SerializableError object.
 */
#include "commands/billing_rows.hpp"

#include "billing/billing_commands.hpp"

namespace vantrel::commands {

// Parameter order matters twice: the values are passed to the body by position, so it must match
// the body's signature, and the first failure is the one answered. In get_credit_history_command a
// bad "limit" is therefore reported before an unregistered BillingClient. A limit of 3000000000
// fails as out of range for int32, while null or a missing key gives an empty optional.
std::vector<CommandRow> billing_command_rows() {
  using namespace rows;
  using api_clients::BillingClient;
  using billing::UpdateAutoTopOffRequest;
  // Both constants are template arguments of row, so they have to be constexpr.
  constexpr auto async = Mode::async;
  // With this form a body must return a Result or Status; an error type other than AppError stops
  // the build at a static_assert in convert.
  constexpr auto serializable = ErrorForm::serializable;
  // Names must be unique across the whole command table, not just this list, or
  // CommandTable::build fails.
  return {
      row<async, serializable>("get_billing_dashboard_data_command",
                               params(state<BillingClient>("billingClient")),
                               &billing::get_billing_dashboard_data_command),
      row<async, serializable>("get_credit_details_command", params(state<BillingClient>("billingClient")),
                               &billing::get_credit_details_command),
      row<async, serializable>(
          "get_credit_history_command",
          params(arg<std::optional<std::int32_t>>("limit"), arg<std::optional<std::int32_t>>("offset"),
                 arg<std::optional<std::string>>("search"), state<BillingClient>("billingClient")),
          &billing::get_credit_history_command),
      row<async, serializable>("get_detailed_usage_with_summary_command",
                               params(arg<std::string>("startDate"), arg<std::string>("endDate"),
                                      state<BillingClient>("billingClient")),
                               &billing::get_detailed_usage_with_summary_command),
      row<async, serializable>("get_payment_methods_command", params(state<BillingClient>("billingClient")),
                               &billing::get_payment_methods_command),
      row<async, serializable>(
          "list_invoices_command",
          params(arg<std::optional<std::int32_t>>("limit"), arg<std::optional<std::string>>("startingAfter"),
                 state<BillingClient>("billingClient")),
          &billing::list_invoices_command),
      row<async, serializable>("download_invoice_pdf_command",
                               params(arg<std::string>("invoiceId"), arg<std::string>("pdfUrl"),
                                      state<BillingClient>("billingClient")),
                               &billing::download_invoice_pdf_command),
      row<async, serializable>("create_credit_purchase_checkout_session_command",
                               params(arg<double>("amount"), state<BillingClient>("billingClient")),
                               &billing::create_credit_purchase_checkout_session_command),
      row<async, serializable>("get_checkout_session_status_command",
                               params(arg<std::string>("sessionId"), state<BillingClient>("billingClient")),
                               &billing::get_checkout_session_status_command),
      row<async, serializable>("create_billing_portal_session_command",
                               params(state<BillingClient>("billingClient")),
                               &billing::create_billing_portal_session_command),
      row<async, serializable>("get_credit_purchase_fee_tiers_command",
                               params(state<BillingClient>("billingClient")),
                               &billing::get_credit_purchase_fee_tiers_command),
      row<async, serializable>("get_auto_top_off_settings_command",
                               params(state<BillingClient>("billingClient")),
                               &billing::get_auto_top_off_settings_command),
      row<async, serializable>(
          "update_auto_top_off_settings_command",
          params(arg<UpdateAutoTopOffRequest>("request"), state<BillingClient>("billingClient")),
          &billing::update_auto_top_off_settings_command),
      row<async, serializable>("verify_consent_command", params(app_handle(), arg<std::string>("region")),
                               &billing::verify_consent_command),
  };
}

}  // namespace vantrel::commands
