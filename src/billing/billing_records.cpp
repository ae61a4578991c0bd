/*
 * Turns billing and consent records from parsed JSON into structs and back. To read, an
 * ObjectReader gets the input, a record name and a path, a chain of required and optional calls
 * fills a fresh struct, and finish returns the struct or an error. To write, an ObjectWriter
 * collects the fields into an OrderedValue. Key texts are spelled out separately in reader and
 * writer, so a renamed key must change in both. FeeTier leaves this pattern for its three amounts,
 * which pass through decimal decoders first. Values are taken as sent; range checks and
 * cross-checks between fields do not happen here.
 */
#include "billing/billing_records.hpp"

#include "billing/money.hpp"
#include "runtime/json.hpp"

namespace vantrel::billing {

namespace json = runtime::json;

// ---- dashboard -------------------------------------------------------------------------------

Result<TaxIdInfo> TaxIdInfo::from_json(const json::Value& v, std::string_view path) {
  // The record name and the path are there for error texts: they say which struct was being read
  // and where in the document it sat. An empty path stands for the document itself.
  json::ObjectReader r(v, "TaxIdInfo", path);
  TaxIdInfo t;
  // The key has a trailing underscore in the JSON too, unlike the plain "type" of PaymentMethod.
  // The two must not be made alike, or one of them would no longer be found.
  r.required("type_", t.type_)
      .required("value", t.value)
      .optional("country", t.country)
      .optional("verificationStatus", t.verification_status);
  // finish is called on the moved reader and takes the struct by move, so neither may be used
  // afterwards. Nothing is tested between the fields above; whether reading worked is known only
  // from this result.
  return std::move(r).finish(std::move(t));
}

// Keys are written in the order of these calls, the same order from_json reads them. Optional and
// required members both go through field, so the difference between them shows only in the reader.
json::OrderedValue TaxIdInfo::to_json() const {
  return json::ObjectWriter()
      .field("type_", type_)
      .field("value", value)
      .field("country", country)
      .field("verificationStatus", verification_status)
      .take();
}

// The tax id list and hasBillingInfo are the only required keys. A customer without tax ids still
// needs "taxIds", as an empty list, while name, contact details and every address part may be
// absent.
Result<CustomerBillingInfo> CustomerBillingInfo::from_json(const json::Value& v, std::string_view path) {
  json::ObjectReader r(v, "CustomerBillingInfo", path);
  CustomerBillingInfo c;
  r.optional("customerName", c.customer_name)
      .optional("customerEmail", c.customer_email)
      .optional("phone", c.phone)
      .optional("taxExempt", c.tax_exempt)
      .required("taxIds", c.tax_ids)
      .optional("addressLine1", c.address_line1)
      .optional("addressLine2", c.address_line2)
      .optional("addressCity", c.address_city)
      .optional("addressState", c.address_state)
      .optional("addressPostalCode", c.address_postal_code)
      .optional("addressCountry", c.address_country)
      .required("hasBillingInfo", c.has_billing_info);
  return std::move(r).finish(std::move(c));
}

// hasBillingInfo is written from its own member and not worked out from the address or name, so
// changing those members leaves the flag as it was.
json::OrderedValue CustomerBillingInfo::to_json() const {
  return json::ObjectWriter()
      .field("customerName", customer_name)
      .field("customerEmail", customer_email)
      .field("phone", phone)
      .field("taxExempt", tax_exempt)
      .field("taxIds", tax_ids)
      .field("addressLine1", address_line1)
      .field("addressLine2", address_line2)
      .field("addressCity", address_city)
      .field("addressState", address_state)
      .field("addressPostalCode", address_postal_code)
      .field("addressCountry", address_country)
      .field("hasBillingInfo", has_billing_info)
      .take();
}

// Both balances, the limit and the current usage are required, so a reply that lacks one is an
// error and never shows up as a zero amount. Only the expiry of the free credits and the
// customer's billing details may be absent.
Result<BillingDashboardData> BillingDashboardData::from_json(const json::Value& v, std::string_view path) {
  json::ObjectReader r(v, "BillingDashboardData", path);
  BillingDashboardData d;
  r.required("creditBalanceUsd", d.credit_balance_usd)
      .required("freeCreditBalanceUsd", d.free_credit_balance_usd)
      .optional("freeCreditsExpiresAt", d.free_credits_expires_at)
      .required("servicesBlocked", d.services_blocked)
      .required("isPaymentMethodRequired", d.is_payment_method_required)
      .required("isBillingInfoRequired", d.is_billing_info_required)
      .optional("customerBillingInfo", d.customer_billing_info)
      .required("usageLimitUsd", d.usage_limit_usd)
      .required("currentUsage", d.current_usage);
  return std::move(r).finish(std::move(d));
}

// The two requirement flags and servicesBlocked are written as received; they are not derived from
// the balances or from whether customerBillingInfo is present.
json::OrderedValue BillingDashboardData::to_json() const {
  return json::ObjectWriter()
      .field("creditBalanceUsd", credit_balance_usd)
      .field("freeCreditBalanceUsd", free_credit_balance_usd)
      .field("freeCreditsExpiresAt", free_credits_expires_at)
      .field("servicesBlocked", services_blocked)
      .field("isPaymentMethodRequired", is_payment_method_required)
      .field("isBillingInfoRequired", is_billing_info_required)
      .field("customerBillingInfo", customer_billing_info)
      .field("usageLimitUsd", usage_limit_usd)
      .field("currentUsage", current_usage)
      .take();
}

// ---- credit details --------------------------------------------------------------------------

Result<CreditStats> CreditStats::from_json(const json::Value& v, std::string_view path) {
  // All eight keys are required. netBalance and currentBalance are read like the other figures and
  // not calculated from the purchased, consumed and refunded totals, so a disagreement between
  // them passes through unchanged.
  json::ObjectReader r(v, "CreditStats", path);
  CreditStats s;
  r.required("userId", s.user_id)
      .required("currentBalance", s.current_balance)
      .required("totalPurchased", s.total_purchased)
      .required("totalConsumed", s.total_consumed)
      .required("totalRefunded", s.total_refunded)
      .required("netBalance", s.net_balance)
      .required("transactionCount", s.transaction_count)
      .required("currency", s.currency);
  return std::move(r).finish(std::move(s));
}

// Writes the same eight keys as the reader, so a figure added to the struct needs a line in both
// methods or it is lost on the way through.
json::OrderedValue CreditStats::to_json() const {
  return json::ObjectWriter()
      .field("userId", user_id)
      .field("currentBalance", current_balance)
      .field("totalPurchased", total_purchased)
      .field("totalConsumed", total_consumed)
      .field("totalRefunded", total_refunded)
      .field("netBalance", net_balance)
      .field("transactionCount", transaction_count)
      .field("currency", currency)
      .take();
}

// model and the two token counts are optional, so an entry that did not come from a model call can
// still be read. Code using them has to handle their absence and not take it for zero tokens.
Result<CreditTransactionEntry> CreditTransactionEntry::from_json(const json::Value& v,
                                                                 std::string_view path) {
  json::ObjectReader r(v, "CreditTransactionEntry", path);
  CreditTransactionEntry e;
  r.required("id", e.id)
      .required("price", e.price)
      .required("currency", e.currency)
      .optional("model", e.model)
      .optional("inputTokens", e.input_tokens)
      .optional("outputTokens", e.output_tokens)
      .required("balanceAfter", e.balance_after)
      .required("createdAt", e.created_at);
  return std::move(r).finish(std::move(e));
}

// balanceAfter is the figure that came with the entry; it is not recalculated from price when the
// entry is written.
json::OrderedValue CreditTransactionEntry::to_json() const {
  return json::ObjectWriter()
      .field("id", id)
      .field("price", price)
      .field("currency", currency)
      .field("model", model)
      .field("inputTokens", input_tokens)
      .field("outputTokens", output_tokens)
      .field("balanceAfter", balance_after)
      .field("createdAt", created_at)
      .take();
}

// Reads the statistics and one list of transactions together. If the nested statistics cannot be
// read, there is no partial result holding just the transactions.
Result<CreditDetailsResponse> CreditDetailsResponse::from_json(const json::Value& v, std::string_view path) {
  json::ObjectReader r(v, "CreditDetailsResponse", path);
  CreditDetailsResponse d;
  r.required("stats", d.stats)
      .required("transactions", d.transactions)
      .required("totalTransactionCount", d.total_transaction_count)
      .required("hasMore", d.has_more);
  return std::move(r).finish(std::move(d));
}

// totalTransactionCount and hasMore are written from their own members, so shortening transactions
// in memory does not update either of them.
json::OrderedValue CreditDetailsResponse::to_json() const {
  return json::ObjectWriter()
      .field("stats", stats)
      .field("transactions", transactions)
      .field("totalTransactionCount", total_transaction_count)
      .field("hasMore", has_more)
      .take();
}

// ---- credit history --------------------------------------------------------------------------

Result<UnifiedCreditHistoryEntry> UnifiedCreditHistoryEntry::from_json(const json::Value& v,
                                                                       std::string_view path) {
  // Close to CreditTransactionEntry but not interchangeable with it: here model is required, the
  // time is under "date" instead of "createdAt", there is no currency, and two optional cache
  // token counts are added.
  json::ObjectReader r(v, "UnifiedCreditHistoryEntry", path);
  UnifiedCreditHistoryEntry e;
  r.required("id", e.id)
      .required("price", e.price)
      .required("date", e.date)
      .required("model", e.model)
      .optional("inputTokens", e.input_tokens)
      .optional("outputTokens", e.output_tokens)
      .optional("cacheWriteTokens", e.cache_write_tokens)
      .optional("cacheReadTokens", e.cache_read_tokens)
      .required("balanceAfter", e.balance_after)
      .required("description", e.description)
      .required("transactionType", e.transaction_type);
  return std::move(r).finish(std::move(e));
}

// Four token counts are optional in the reader: input, output, cache write and cache read. They
// are written one by one and not added up, so a total has to be formed by whoever shows the entry.
json::OrderedValue UnifiedCreditHistoryEntry::to_json() const {
  return json::ObjectWriter()
      .field("id", id)
      .field("price", price)
      .field("date", date)
      .field("model", model)
      .field("inputTokens", input_tokens)
      .field("outputTokens", output_tokens)
      .field("cacheWriteTokens", cache_write_tokens)
      .field("cacheReadTokens", cache_read_tokens)
      .field("balanceAfter", balance_after)
      .field("description", description)
      .field("transactionType", transaction_type)
      .take();
}

Result<UnifiedCreditHistoryResponse> UnifiedCreditHistoryResponse::from_json(const json::Value& v,
                                                                             std::string_view path) {
  // totalCount is not compared with the number of entries. The two may well differ, since the
  // history is requested with a limit and an offset, and hasMore is likewise taken from the reply.
  json::ObjectReader r(v, "UnifiedCreditHistoryResponse", path);
  UnifiedCreditHistoryResponse h;
  r.required("entries", h.entries).required("totalCount", h.total_count).required("hasMore", h.has_more);
  return std::move(r).finish(std::move(h));
}

json::OrderedValue UnifiedCreditHistoryResponse::to_json() const {
  return json::ObjectWriter()
      .field("entries", entries)
      .field("totalCount", total_count)
      .field("hasMore", has_more)
      .take();
}

// ---- usage -----------------------------------------------------------------------------------

Result<DetailedUsageRecord> DetailedUsageRecord::from_json(const json::Value& v, std::string_view path) {
  // All nine keys are required, so a service without cached tokens has to send totalCachedTokens
  // as a number, for example 0, and cannot leave it out.
  json::ObjectReader r(v, "DetailedUsageRecord", path);
  DetailedUsageRecord u;
  r.required("serviceName", u.service_name)
      .required("modelDisplayName", u.model_display_name)
      .required("providerCode", u.provider_code)
      .required("totalCost", u.total_cost)
      .required("totalRequests", u.total_requests)
      .required("totalInputTokens", u.total_input_tokens)
      .required("totalOutputTokens", u.total_output_tokens)
      .required("totalCachedTokens", u.total_cached_tokens)
      .required("totalDurationMs", u.total_duration_ms);
  return std::move(r).finish(std::move(u));
}

// The last six keys, from totalCost to totalDurationMs, are also the keys of UsageSummary; the
// first three say which service, model and provider the figures belong to.
json::OrderedValue DetailedUsageRecord::to_json() const {
  return json::ObjectWriter()
      .field("serviceName", service_name)
      .field("modelDisplayName", model_display_name)
      .field("providerCode", provider_code)
      .field("totalCost", total_cost)
      .field("totalRequests", total_requests)
      .field("totalInputTokens", total_input_tokens)
      .field("totalOutputTokens", total_output_tokens)
      .field("totalCachedTokens", total_cached_tokens)
      .field("totalDurationMs", total_duration_ms)
      .take();
}

// Holds the same six totals as a usage record without the naming fields. They are read from the
// reply and not summed from the records, so filtering the records later does not change them.
Result<UsageSummary> UsageSummary::from_json(const json::Value& v, std::string_view path) {
  json::ObjectReader r(v, "UsageSummary", path);
  UsageSummary u;
  r.required("totalCost", u.total_cost)
      .required("totalRequests", u.total_requests)
      .required("totalInputTokens", u.total_input_tokens)
      .required("totalOutputTokens", u.total_output_tokens)
      .required("totalCachedTokens", u.total_cached_tokens)
      .required("totalDurationMs", u.total_duration_ms);
  return std::move(r).finish(std::move(u));
}

json::OrderedValue UsageSummary::to_json() const {
  return json::ObjectWriter()
      .field("totalCost", total_cost)
      .field("totalRequests", total_requests)
      .field("totalInputTokens", total_input_tokens)
      .field("totalOutputTokens", total_output_tokens)
      .field("totalCachedTokens", total_cached_tokens)
      .field("totalDurationMs", total_duration_ms)
      .take();
}

// Both parts are required: a period without usage still needs an empty "detailedUsage" list and a
// summary. A reply with only one of the two is refused.
Result<DetailedUsageResponse> DetailedUsageResponse::from_json(const json::Value& v, std::string_view path) {
  json::ObjectReader r(v, "DetailedUsageResponse", path);
  DetailedUsageResponse d;
  r.required("detailedUsage", d.detailed_usage).required("summary", d.summary);
  return std::move(r).finish(std::move(d));
}

json::OrderedValue DetailedUsageResponse::to_json() const {
  return json::ObjectWriter().field("detailedUsage", detailed_usage).field("summary", summary).take();
}

// ---- payment methods -------------------------------------------------------------------------

Result<PaymentMethodCard> PaymentMethodCard::from_json(const json::Value& v, std::string_view path) {
  // The record name given to the reader differs from the C++ type name, here and in the next two
  // payment readers. It is plain text, so renaming the type does not change it, and editing it
  // changes what error texts can show.
  json::ObjectReader r(v, "ServerPaymentMethodCard", path);
  PaymentMethodCard c;
  r.required("brand", c.brand)
      .required("last4", c.last4)
      .required("expMonth", c.exp_month)
      .required("expYear", c.exp_year);
  return std::move(r).finish(std::move(c));
}

// Expiry month and year stay two separate fields, as they were read; no check against the current
// date is made in either direction.
json::OrderedValue PaymentMethodCard::to_json() const {
  return json::ObjectWriter()
      .field("brand", brand)
      .field("last4", last4)
      .field("expMonth", exp_month)
      .field("expYear", exp_year)
      .take();
}

// card is optional because type decides what kind of method this is. Code must test card before
// reading the brand or last digits.
Result<PaymentMethod> PaymentMethod::from_json(const json::Value& v, std::string_view path) {
  json::ObjectReader r(v, "ServerPaymentMethod", path);
  PaymentMethod m;
  r.required("id", m.id)
      .required("type", m.type)
      .optional("card", m.card)
      .required("created", m.created)
      .required("isDefault", m.is_default);
  return std::move(r).finish(std::move(m));
}

// isDefault belongs to the single method, while hasDefault in the response covers the list; both
// are written as received and neither is derived from the other.
json::OrderedValue PaymentMethod::to_json() const {
  return json::ObjectWriter()
      .field("id", id)
      .field("type", type)
      .field("card", card)
      .field("created", created)
      .field("isDefault", is_default)
      .take();
}

// The number in totalMethods is what the payment methods command logs. It is not compared with the
// length of methods, so the two can differ without an error.
Result<PaymentMethodsResponse> PaymentMethodsResponse::from_json(const json::Value& v,
                                                                 std::string_view path) {
  json::ObjectReader r(v, "ServerPaymentMethodsResponse", path);
  PaymentMethodsResponse p;
  r.required("totalMethods", p.total_methods)
      .required("hasDefault", p.has_default)
      .required("methods", p.methods);
  return std::move(r).finish(std::move(p));
}

json::OrderedValue PaymentMethodsResponse::to_json() const {
  return json::ObjectWriter()
      .field("totalMethods", total_methods)
      .field("hasDefault", has_default)
      .field("methods", methods)
      .take();
}

// ---- checkout --------------------------------------------------------------------------------

Result<ServerCheckoutSession> ServerCheckoutSession::from_json(const json::Value& v, std::string_view path) {
  // The server's reply is read into this type, but the record name is that of
  // CheckoutSessionResponse, the type handed to the page. The purchase command moves url and
  // session id from one to the other.
  json::ObjectReader r(v, "CheckoutSessionResponse", path);
  ServerCheckoutSession s;
  r.required("url", s.url).required("sessionId", s.session_id);
  return std::move(r).finish(std::move(s));
}

// Only the writing side exists for this type here, since the command builds it from a session
// already read and never from JSON. The keys match those read into ServerCheckoutSession.
json::OrderedValue CheckoutSessionResponse::to_json() const {
  return json::ObjectWriter().field("url", url).field("sessionId", session_id).take();
}

// The checkout status command calls this directly with an empty path and wraps a failure in a
// SerializationError. Status and payment status are plain fields here: values are not compared
// with a list of known ones.
Result<CheckoutSessionStatusResponse> CheckoutSessionStatusResponse::from_json(const json::Value& v,
                                                                               std::string_view path) {
  json::ObjectReader r(v, "CheckoutSessionStatusResponse", path);
  CheckoutSessionStatusResponse s;
  r.required("status", s.status)
      .required("paymentStatus", s.payment_status)
      .optional("customerEmail", s.customer_email);
  return std::move(r).finish(std::move(s));
}

// status and paymentStatus are kept apart, so the reader of this JSON has to look at both and
// cannot infer one from the other.
json::OrderedValue CheckoutSessionStatusResponse::to_json() const {
  return json::ObjectWriter()
      .field("status", status)
      .field("paymentStatus", payment_status)
      .field("customerEmail", customer_email)
      .take();
}

// The reply has one required field. Its URL is not examined here, so an empty text would be
// accepted as long as the key is present.
Result<BillingPortalResponse> BillingPortalResponse::from_json(const json::Value& v, std::string_view path) {
  json::ObjectReader r(v, "BillingPortalResponse", path);
  BillingPortalResponse p;
  r.required("url", p.url);
  return std::move(r).finish(std::move(p));
}

json::OrderedValue BillingPortalResponse::to_json() const {
  return json::ObjectWriter().field("url", url).take();
}

// ---- fee tiers -------------------------------------------------------------------------------

namespace {

// A money field read with one of the two decoders; their texts name the field and the record.
template <typename T>
Result<T> money_field(const json::ObjectReader& r, std::string_view key, std::string_view path,
                      Result<T> (*decode)(const json::Value&)) {
  // find gives a pointer into the parsed value, or null when the key is absent. The absent case is
  // answered here because the decoder needs a value to work on.
  const json::Value* m = r.find(key);
  if (!m) return fail(json::missing_field(key, "FeeTier", path));
  // The decoder sees only the value and cannot know where it came from, so its message is
  // completed below with field, struct and path. With message M, key "max" and path P the text
  // reads: M for field `max` in struct FeeTier at P.
  auto value = decode(*m);
  if (!value) {
    std::string text = value.error().message() + " for field `" + std::string(key) + "` in struct FeeTier";
    // For a tier read on its own the path is empty, and the text then ends after the struct name
    // instead of with a dangling "at".
    if (!path.empty()) text += " at " + std::string(path);
    // Only the decoder's message is kept; the error itself is replaced by a JsonError, whatever
    // kind it was before.
    return fail(AppError::JsonError(std::move(text)));
  }
  return std::move(*value);
}

}  // namespace

Result<FeeTier> FeeTier::from_json(const json::Value& v, std::string_view path) {
  json::ObjectReader r(v, "FeeTier", path);
  // The money fields are fetched with find, outside the reader's chain, so an error the reader
  // already holds must be returned first. Otherwise the tier would go on to be searched for its
  // fields.
  if (!r.ok()) return fail(*r.error());
  FeeTier t;
  // Each amount is read and tested in turn, so the first bad one in the order min, max, feeRate
  // decides the error, and a bad label is reported only when all three are good.
  auto min = money_field<double>(r, "min", path, &deserialize_bigdecimal_to_f64);
  if (!min) return fail(std::move(min).error());
  // The result may be empty, but the key may not be missing: money_field refuses an absent "max"
  // before the decoder runs. A tier without an upper limit therefore has to say so in the value,
  // in a form the decoder accepts.
  auto max = money_field<std::optional<double>>(r, "max", path, &deserialize_option_bigdecimal_to_f64);
  if (!max) return fail(std::move(max).error());
  auto rate = money_field<double>(r, "feeRate", path, &deserialize_bigdecimal_to_f64);
  if (!rate) return fail(std::move(rate).error());
  // Reached only when all three results hold a value, which is what makes these dereferences
  // valid. max stays an optional, so later code must test it before comparing an amount with it.
  t.min = *min;
  t.max = *max;
  t.fee_rate = *rate;
  // The label needs no decoder and goes through the reader as usual; a failure here comes out of
  // finish.
  r.required("label", t.label);
  return std::move(r).finish(std::move(t));
}

// The amounts are doubles by now, so what is written is the converted number and not the form in
// which the decimal arrived.
json::OrderedValue FeeTier::to_json() const {
  // Non-finite amounts (the decoder accepts "inf" and "nan") are written as null.
  return json::ObjectWriter()
      .field("min", min)
      .field("max", max)
      .field("feeRate", fee_rate)
      .field("label", label)
      .take();
}

// The tiers keep the order in which they were sent. Whether they are sorted, overlap or leave gaps
// between one max and the next min is not looked at here.
Result<FeeTierConfig> FeeTierConfig::from_json(const json::Value& v, std::string_view path) {
  json::ObjectReader r(v, "FeeTierConfig", path);
  FeeTierConfig c;
  r.required("tiers", c.tiers);
  return std::move(r).finish(std::move(c));
}

json::OrderedValue FeeTierConfig::to_json() const {
  return json::ObjectWriter().field("tiers", tiers).take();
}

// ---- automatic top-off -----------------------------------------------------------------------

Result<AutoTopOffSettings> AutoTopOffSettings::from_json(const json::Value& v, std::string_view path) {
  // threshold and amount are optional, so settings with the top-off switched off can be read
  // without them. Enabled settings that lack them are read as well, so a user of the struct tests
  // both members.
  json::ObjectReader r(v, "AutoTopOffSettings", path);
  AutoTopOffSettings s;
  r.required("enabled", s.enabled).optional("threshold", s.threshold).optional("amount", s.amount);
  return std::move(r).finish(std::move(s));
}

// The keys are the same three as in the update request, but the order differs: enabled comes first
// here and amount first in the request body.
json::OrderedValue AutoTopOffSettings::to_json() const {
  return json::ObjectWriter()
      .field("enabled", enabled)
      .field("threshold", threshold)
      .field("amount", amount)
      .take();
}

// Accepts enabled = true without threshold or amount. That combination is refused later by
// validate_auto_top_off, which the update command runs before sending, so reading a request does
// not mean that it is valid.
Result<UpdateAutoTopOffRequest> UpdateAutoTopOffRequest::from_json(const json::Value& v,
                                                                   std::string_view path) {
  json::ObjectReader r(v, "UpdateAutoTopOffRequest", path);
  UpdateAutoTopOffRequest q;
  r.required("enabled", q.enabled).optional("threshold", q.threshold).optional("amount", q.amount);
  return std::move(r).finish(std::move(q));
}

// The body's keys are written in alphabetical order, not in the order from_json reads them.
// Anything that compares the body as text would notice a reordering. threshold and amount go out
// as the texts received, not as the numbers parsed during validation.
json::OrderedValue UpdateAutoTopOffRequest::to_body() const {
  return json::ObjectWriter()
      .field("amount", amount)
      .field("enabled", enabled)
      .field("threshold", threshold)
      .take();
}

// ---- consent ---------------------------------------------------------------------------------

Result<ConsentStatusItem> ConsentStatusItem::from_json(const json::Value& v, std::string_view path) {
  // The accepted version and time are optional together with nothing tying them: a document not
  // yet accepted can lack both, and one without the other is read without an error.
  json::ObjectReader r(v, "ConsentStatusItem", path);
  ConsentStatusItem i;
  r.required("docType", i.doc_type)
      .required("region", i.region)
      .required("currentVersion", i.current_version)
      .optional("acceptedVersion", i.accepted_version)
      .optional("acceptedAt", i.accepted_at)
      .required("requiresReconsent", i.requires_reconsent)
      .required("effectiveAt", i.effective_at)
      .required("url", i.url);
  return std::move(r).finish(std::move(i));
}

// requiresReconsent is passed on as sent and not worked out by comparing currentVersion with
// acceptedVersion, so differing versions alone do not set it.
json::OrderedValue ConsentStatusItem::to_json() const {
  return json::ObjectWriter()
      .field("docType", doc_type)
      .field("region", region)
      .field("currentVersion", current_version)
      .field("acceptedVersion", accepted_version)
      .field("acceptedAt", accepted_at)
      .field("requiresReconsent", requires_reconsent)
      .field("effectiveAt", effective_at)
      .field("url", url)
      .take();
}

// All three keys are required, so a user with nothing left to accept still needs "missing" and
// "details" in the reply, as empty lists if need be.
Result<ConsentVerificationResponse> ConsentVerificationResponse::from_json(const json::Value& v,
                                                                           std::string_view path) {
  json::ObjectReader r(v, "ConsentVerificationResponse", path);
  ConsentVerificationResponse c;
  r.required("requiresReconsent", c.requires_reconsent)
      .required("missing", c.missing)
      .required("details", c.details);
  return std::move(r).finish(std::move(c));
}

// The overall requiresReconsent flag is written from its own member. It is not recalculated from
// missing or from the flags inside details, so editing those lists does not change the overall
// answer.
json::OrderedValue ConsentVerificationResponse::to_json() const {
  return json::ObjectWriter()
      .field("requiresReconsent", requires_reconsent)
      .field("missing", missing)
      .field("details", details)
      .take();
}

}  // namespace vantrel::billing
