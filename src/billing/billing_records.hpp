/*
 * Carries billing and consent data between server answers, request bodies and page results as
 * plain structs. A static from_json turns one JSON value into a whole record or an error inside a
 * Result, and the const to_json builds an ordered_json, which keeps its keys in insertion order.
 * Outer records hold inner ones by value, so copying one copies its whole tree. Totals, flags and
 * lists are independent public fields, so changing one updates no other. The JSON types are only
 * forward-declared here, so code that calls these members must include the full nlohmann header.
 */
#pragma once
// The records of the billing and consent answers, and the results the commands hand to the page.
//
// Reading is strict and all or nothing: a required key missing, a value of another JSON type, an
// integer written with a fraction or exponent (3.0 where a count belongs), or a key given twice
// fails the whole answer; unknown keys are skipped. Writing puts every key in the record's order,
// an absent optional value as null, doubles in their shortest form with ".0" for integral values
// and non-finite doubles as null.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "error/app_error.hpp"

namespace vantrel::billing {

// ---- dashboard ----

struct TaxIdInfo {
  std::string type_;  // the key is "type_" on both sides
  std::string value;
  // An absent value is distinct from an empty string: the first is written as null, the second as
  // "".
  std::optional<std::string> country;
  std::optional<std::string> verification_status;

  static Result<TaxIdInfo> from_json(const nlohmann::json& v, std::string_view path);
  nlohmann::ordered_json to_json() const;
};

struct CustomerBillingInfo {
  std::optional<std::string> customer_name;
  std::optional<std::string> customer_email;
  std::optional<std::string> phone;
  std::optional<std::string> tax_exempt;
  // A plain vector has no absent state, so a customer without tax ids is an empty list and is
  // written as [] rather than null.
  std::vector<TaxIdInfo> tax_ids;
  std::optional<std::string> address_line1;
  std::optional<std::string> address_line2;
  std::optional<std::string> address_city;
  std::optional<std::string> address_state;
  std::optional<std::string> address_postal_code;
  std::optional<std::string> address_country;
  // Stored as its own value; filling or clearing the fields above does not change it.
  bool has_billing_info = false;

  static Result<CustomerBillingInfo> from_json(const nlohmann::json& v, std::string_view path);
  nlohmann::ordered_json to_json() const;
};

struct BillingDashboardData {
  double credit_balance_usd = 0;
  double free_credit_balance_usd = 0;
  // Kept as text and not parsed into a time type, so comparing or formatting it is left to the
  // code that uses it.
  std::optional<std::string> free_credits_expires_at;
  bool services_blocked = false;
  bool is_payment_method_required = false;
  bool is_billing_info_required = false;
  // An absent block is written as null, which differs from a present block whose fields are all
  // null and whose has_billing_info is false.
  std::optional<CustomerBillingInfo> customer_billing_info;
  double usage_limit_usd = 0;
  double current_usage = 0;

  static Result<BillingDashboardData> from_json(const nlohmann::json& v, std::string_view path);
  nlohmann::ordered_json to_json() const;
};

// ---- credit details ----

struct CreditStats {
  std::string user_id;
  double current_balance = 0;
  double total_purchased = 0;
  double total_consumed = 0;
  double total_refunded = 0;
  // A separate field beside the balance and the totals above; editing one of those leaves this
  // number stale.
  double net_balance = 0;
  std::int64_t transaction_count = 0;
  std::string currency;

  static Result<CreditStats> from_json(const nlohmann::json& v, std::string_view path);
  nlohmann::ordered_json to_json() const;
};

struct CreditTransactionEntry {
  std::string id;
  double price = 0;
  std::string currency;
  std::optional<std::string> model;
  // Optional, so an entry without token counts shows null and is not mistaken for one that used 0
  // tokens.
  std::optional<std::int64_t> input_tokens;
  std::optional<std::int64_t> output_tokens;
  double balance_after = 0;
  std::string created_at;

  static Result<CreditTransactionEntry> from_json(const nlohmann::json& v, std::string_view path);
  nlohmann::ordered_json to_json() const;
};

struct CreditDetailsResponse {
  CreditStats stats;
  std::vector<CreditTransactionEntry> transactions;
  // Separate from both stats.transaction_count and transactions.size(). The list can be a page
  // chosen by limit and offset, so its size must not be taken for the total.
  std::int64_t total_transaction_count = 0;
  bool has_more = false;

  static Result<CreditDetailsResponse> from_json(const nlohmann::json& v, std::string_view path);
  nlohmann::ordered_json to_json() const;
};

// ---- credit history ----

struct UnifiedCreditHistoryEntry {
  std::string id;
  double price = 0;
  std::string date;
  // Has no absent state here, unlike the optional model of CreditTransactionEntry, so the two
  // entry types cannot be swapped field for field.
  std::string model;
  std::optional<std::int64_t> input_tokens;
  std::optional<std::int64_t> output_tokens;
  std::optional<std::int64_t> cache_write_tokens;
  std::optional<std::int64_t> cache_read_tokens;
  double balance_after = 0;
  std::string description;
  std::string transaction_type;

  static Result<UnifiedCreditHistoryEntry> from_json(const nlohmann::json& v, std::string_view path);
  nlohmann::ordered_json to_json() const;
};

struct UnifiedCreditHistoryResponse {
  std::vector<UnifiedCreditHistoryEntry> entries;
  // Not tied to entries.size(): with 45 entries in total and a page of 20, the list holds 20 while
  // the count is 45.
  std::int64_t total_count = 0;
  bool has_more = false;

  static Result<UnifiedCreditHistoryResponse> from_json(const nlohmann::json& v, std::string_view path);
  nlohmann::ordered_json to_json() const;
};

// ---- usage ----

struct DetailedUsageRecord {
  std::string service_name;
  std::string model_display_name;
  std::string provider_code;
  double total_cost = 0;
  std::int64_t total_requests = 0;
  // The 64-bit counters can hold totals above 2,147,483,647, where a 32-bit signed integer would
  // overflow.
  std::int64_t total_input_tokens = 0;
  std::int64_t total_output_tokens = 0;
  std::int64_t total_cached_tokens = 0;
  std::int64_t total_duration_ms = 0;

  static Result<DetailedUsageRecord> from_json(const nlohmann::json& v, std::string_view path);
  nlohmann::ordered_json to_json() const;
};

struct UsageSummary {
  double total_cost = 0;
  std::int64_t total_requests = 0;
  std::int64_t total_input_tokens = 0;
  std::int64_t total_output_tokens = 0;
  std::int64_t total_cached_tokens = 0;
  std::int64_t total_duration_ms = 0;

  static Result<UsageSummary> from_json(const nlohmann::json& v, std::string_view path);
  nlohmann::ordered_json to_json() const;
};

struct DetailedUsageResponse {
  std::vector<DetailedUsageRecord> detailed_usage;
  // Held beside the rows, not recalculated from them; filtering detailed_usage leaves these totals
  // as they were.
  UsageSummary summary;

  static Result<DetailedUsageResponse> from_json(const nlohmann::json& v, std::string_view path);
  nlohmann::ordered_json to_json() const;
};

// ---- payment methods ----

struct PaymentMethodCard {
  std::string brand;
  // Text rather than a number, so leading zeros survive: "0042" would become 42 as an integer.
  std::string last4;
  // Unsigned, so a negative month has no representation; the type itself does not limit the value
  // to 1..12.
  std::uint32_t exp_month = 0;
  std::uint32_t exp_year = 0;

  static Result<PaymentMethodCard> from_json(const nlohmann::json& v, std::string_view path);
  nlohmann::ordered_json to_json() const;
};

struct PaymentMethod {
  std::string id;
  std::string type;
  // Test this before reading card details, since a payment method can exist without them.
  std::optional<PaymentMethodCard> card;
  std::int64_t created = 0;
  bool is_default = false;

  static Result<PaymentMethod> from_json(const nlohmann::json& v, std::string_view path);
  nlohmann::ordered_json to_json() const;
};

struct PaymentMethodsResponse {
  std::uint64_t total_methods = 0;
  // Independent of the is_default flags in methods; code that changes the default in memory must
  // update both.
  bool has_default = false;
  std::vector<PaymentMethod> methods;

  static Result<PaymentMethodsResponse> from_json(const nlohmann::json& v, std::string_view path);
  nlohmann::ordered_json to_json() const;
};

// ---- checkout ----

// The server's answer to the creation of a checkout session.
struct ServerCheckoutSession {
  std::string url;
  std::string session_id;

  // Read only: this type has no to_json, and the page receives a CheckoutSessionResponse instead,
  // whose key for the identifier is "sessionId".
  static Result<ServerCheckoutSession> from_json(const nlohmann::json& v, std::string_view path);
};

// The creation command's result: {"url", "sessionId"}.
struct CheckoutSessionResponse {
  std::string url;
  std::string session_id;

  nlohmann::ordered_json to_json() const;
};

struct CheckoutSessionStatusResponse {
  std::string status;
  std::string payment_status;
  std::optional<std::string> customer_email;

  // Applied to the raw JSON that confirm_checkout_session returns, because that request does not
  // build this record itself.
  static Result<CheckoutSessionStatusResponse> from_json(const nlohmann::json& v, std::string_view path);
  nlohmann::ordered_json to_json() const;
};

struct BillingPortalResponse {
  std::string url;

  static Result<BillingPortalResponse> from_json(const nlohmann::json& v, std::string_view path);
  nlohmann::ordered_json to_json() const;
};

// ---- fee tiers ----

struct FeeTier {
  double min = 0;
  // For example, min 100 with a null max describes a tier that is open upwards from 100. Code that
  // compares amounts must test for the absent value first.
  std::optional<double> max;  // key required, null: no upper bound
  double fee_rate = 0;
  std::string label;

  static Result<FeeTier> from_json(const nlohmann::json& v, std::string_view path);
  nlohmann::ordered_json to_json() const;
};

struct FeeTierConfig {
  // The vector keeps the order in which tiers are added; nothing in the type sorts them or checks
  // for gaps and overlaps.
  std::vector<FeeTier> tiers;

  static Result<FeeTierConfig> from_json(const nlohmann::json& v, std::string_view path);
  nlohmann::ordered_json to_json() const;
};

// ---- automatic top-off ----

struct AutoTopOffSettings {
  bool enabled = false;
  // Threshold and amount stay texts, so their spelling is kept: "10.50" remains "10.50", where a
  // double would be written as 10.5.
  std::optional<std::string> threshold;
  std::optional<std::string> amount;

  static Result<AutoTopOffSettings> from_json(const nlohmann::json& v, std::string_view path);
  nlohmann::ordered_json to_json() const;
};

// The update command's `request` argument.
struct UpdateAutoTopOffRequest {
  // Holds the same fields as AutoTopOffSettings but is a separate type, because it is written as a
  // request body with keys in another order than these declarations.
  bool enabled = false;
  std::optional<std::string> threshold;
  std::optional<std::string> amount;

  static Result<UpdateAutoTopOffRequest> from_json(const nlohmann::json& v, std::string_view path);
  // The request body: {"amount":…,"enabled":…,"threshold":…}, the texts as given or null.
  nlohmann::ordered_json to_body() const;
};

// ---- consent ----

struct ConsentStatusItem {
  std::string doc_type;
  std::string region;
  std::string current_version;
  // Absent is a state of its own, so a comparison with current_version must handle it before using
  // the text.
  std::optional<std::string> accepted_version;
  std::optional<std::string> accepted_at;
  bool requires_reconsent = false;
  std::string effective_at;
  std::string url;

  static Result<ConsentStatusItem> from_json(const nlohmann::json& v, std::string_view path);
  nlohmann::ordered_json to_json() const;
};

struct ConsentVerificationResponse {
  bool requires_reconsent = false;
  // Plain strings, separate from the full items in details; the two lists are not linked by index
  // or by reference.
  std::vector<std::string> missing;
  std::vector<ConsentStatusItem> details;

  static Result<ConsentVerificationResponse> from_json(const nlohmann::json& v, std::string_view path);
  nlohmann::ordered_json to_json() const;
};

}  // namespace vantrel::billing
