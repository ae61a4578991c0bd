/*
 * Answers the billing, consent and invoice requests of the fake server with fixed sample data.
 * billing_route compares method and path, has a small builder make the JSON and wraps it as a 200
 * reply; an unknown request gives an empty optional. Nothing is stored between requests, so the
 * answers do not depend on their order. Links in the replies are built from the server's own base
 * URL, so that a client following an invoice link comes back to the routes here.
 */
#include "billing_routes.hpp"

#include <nlohmann/json.hpp>

namespace vantrel::fake_server {

namespace {

using Json = nlohmann::ordered_json;

// The balance of 12.5 appears again in the credit details and the history; change them together,
// or the sample account contradicts itself.
Json dashboard() {
  return Json{{"creditBalanceUsd", 12.5},
              {"freeCreditBalanceUsd", 5},
              {"freeCreditsExpiresAt", "2026-12-31T00:00:00Z"},
              {"servicesBlocked", false},
              {"isPaymentMethodRequired", false},
              {"isBillingInfoRequired", false},
              {"customerBillingInfo",
               {{"customerName", "Test User"},
                {"customerEmail", "user@example.com"},
                {"taxIds", Json::array({Json{{"type_", "eu_vat"},
                                             {"value", "DE123456789"},
                                             {"country", "DE"},
                                             {"verificationStatus", "verified"}}})},
                {"addressCity", "Berlin"},
                {"addressCountry", "DE"},
                {"hasBillingInfo", true}}},
              {"usageLimitUsd", 100},
              {"currentUsage", 7.25}};
}

// The transactions run from newest to oldest, and balanceAfter follows from the older one: tx_1
// adds 13 and leaves 13, tx_2 takes 0.5 and leaves 12.5. The purchase has no model or token
// fields, so a reader must cope without them.
Json credit_details() {
  return Json{{"stats",
               {{"userId", "user-1"},
                {"currentBalance", 12.5},
                {"totalPurchased", 25},
                {"totalConsumed", 12.5},
                {"totalRefunded", 0},
                {"netBalance", 12.5},
                {"transactionCount", 2},
                {"currency", "USD"}}},
              {"transactions", Json::array({Json{{"id", "tx_2"},
                                                 {"price", -0.5},
                                                 {"currency", "USD"},
                                                 {"model", "openai/gpt-4o"},
                                                 {"inputTokens", 1200},
                                                 {"outputTokens", 300},
                                                 {"balanceAfter", 12.5},
                                                 {"createdAt", "2026-12-01T10:00:00Z"}},
                                            Json{{"id", "tx_1"},
                                                 {"price", 13},
                                                 {"currency", "USD"},
                                                 {"balanceAfter", 13},
                                                 {"createdAt", "2026-11-30T09:00:00Z"}}})},
              {"totalTransactionCount", 2},
              {"hasMore", false}};
}

// The same two movements in the shape of the history. The token fields cover three cases:
// cacheWriteTokens is null, cacheReadTokens is 0, and the purchase leaves them out.
Json credit_history() {
  return Json{{"entries", Json::array({Json{{"id", "ch_2"},
                                            {"price", -0.5},
                                            {"date", "2026-12-01T10:00:00Z"},
                                            {"model", "openai/gpt-4o"},
                                            {"inputTokens", 1200},
                                            {"outputTokens", 300},
                                            {"cacheWriteTokens", nullptr},
                                            {"cacheReadTokens", 0},
                                            {"balanceAfter", 12.5},
                                            {"description", "Text improvement"},
                                            {"transactionType", "usage"}},
                                       Json{{"id", "ch_1"},
                                            {"price", 13},
                                            {"date", "2026-11-30T09:00:00Z"},
                                            {"model", "credit purchase"},
                                            {"balanceAfter", 13},
                                            {"description", "Credit purchase"},
                                            {"transactionType", "purchase"}}})},
              {"totalCount", 2},
              {"hasMore", false}};
}

// With a single record, the totals in the summary are that record's own numbers. A second record
// would mean adding up the summary again.
Json usage_summary() {
  Json record = {{"serviceName", "transcription"},
                 {"modelDisplayName", "Whisper"},
                 {"providerCode", "openai"},
                 {"totalCost", 0.75},
                 {"totalRequests", 3},
                 {"totalInputTokens", 0},
                 {"totalOutputTokens", 0},
                 {"totalCachedTokens", 0},
                 {"totalDurationMs", 42000}};
  return Json{{"detailedUsage", Json::array({record})},
              {"summary",
               {{"totalCost", 0.75},
                {"totalRequests", 3},
                {"totalInputTokens", 0},
                {"totalOutputTokens", 0},
                {"totalCachedTokens", 0},
                {"totalDurationMs", 42000}}}};
}

// totalMethods and hasDefault repeat what the list shows, one method that is the default, and have
// to change with it.
Json payment_methods() {
  return Json{
      {"totalMethods", 1},
      {"hasDefault", true},
      {"methods", Json::array({Json{
                      {"id", "pm_1"},
                      {"type", "card"},
                      {"card", {{"brand", "visa"}, {"last4", "4242"}, {"expMonth", 12}, {"expYear", 2030}}},
                      {"created", 1764580000},
                      {"isDefault", true}}})}};
}

Json invoices(const std::string& base) {
  // The invoices differ in id and creation time alone. amountPaid is in cents, so 2500 and
  // "$25.00" are the same amount. The PDF link leads to the /invoices/files/ route of this server.
  auto invoice = [&](const std::string& id, std::int64_t created) {
    return Json{{"id", id},           {"created", created},
                {"dueDate", nullptr}, {"amountPaidDisplay", "$25.00"},
                {"amountPaid", 2500}, {"currency", "usd"},
                {"status", "paid"},   {"invoicePdfUrl", base + "/invoices/files/" + id + ".pdf"}};
  };
  // The invoice with the larger creation time comes first, so the list runs from newest to oldest.
  return Json{{"invoices", Json::array({invoice("in_2", 1764580000), invoice("in_1", 1761988000)})},
              {"totalInvoices", 2},
              {"hasMore", false}};
}

// The first tier gives its numbers as strings and the second as numbers, so a client has to read
// both forms. A null max leaves the last tier open at the top, and the two tiers meet at 100.
Json fee_tiers() {
  return Json{
      {"tiers", Json::array({Json{{"min", "1"}, {"max", "100"}, {"feeRate", "0.05"}, {"label", "Standard"}},
                             Json{{"min", 100}, {"max", nullptr}, {"feeRate", 0.03}, {"label", "Volume"}}})}};
}

// The region asked for comes back in each item and in its link. The accepted version equals the
// current one, which is why nothing is missing and no new consent is required.
Json consent(const std::string& region) {
  auto item = [&](const std::string& doc) {
    return Json{{"docType", doc},
                {"region", region},
                {"currentVersion", "2026-01"},
                {"acceptedVersion", "2026-01"},
                {"acceptedAt", "2026-01-15T12:00:00Z"},
                {"requiresReconsent", false},
                {"effectiveAt", "2026-01-01T00:00:00Z"},
                {"url", "https://vantrel.com/legal/" + region + "/" + doc}};
  };
  return Json{{"requiresReconsent", false},
              {"missing", Json::array()},
              {"details", Json::array({item("terms"), item("privacy")})}};
}

// The top-off settings the server "stores": the values of the update, as sent.
Json echo_top_off(const std::string& body) {
  // The false turns exceptions off: a broken body gives a discarded value, which is not an object,
  // and the defaults are returned.
  auto sent = nlohmann::json::parse(body, nullptr, false);
  Json out = {{"enabled", false}, {"threshold", nullptr}, {"amount", nullptr}};
  if (!sent.is_object()) return out;
  // Copies just these three keys and drops others. {"enabled":true,"threshold":5} comes back with
  // enabled true, threshold 5 and amount still null.
  for (const char* key : {"enabled", "threshold", "amount"})
    if (sent.contains(key)) out[key] = sent[key];
  return out;
}

Reply ok(const Json& j) { return Reply::json(200, j.dump()); }

}  // namespace

// The text depends on the name alone, so a test can call this again with the same name and compare
// it with what was downloaded.
std::string sample_invoice_pdf(const std::string& name) {
  return "%PDF-1.4\n% fake invoice " + name + "\n1 0 obj << /Type /Catalog >> endobj\n%%EOF\n";
}

// The first match wins. The path is compared without its query, which is read through param(); an
// empty result tells the caller that the request belongs to none of these routes.
std::optional<Reply> billing_route(const RecordedRequest& req, const std::string& base_url) {
  const std::string& m = req.method;
  const std::string& p = req.path;
  if (m == "GET" && p == "/api/billing/dashboard") return ok(dashboard());
  if (m == "GET" && p == "/api/billing/credits/details") return ok(credit_details());
  if (m == "GET" && p == "/api/billing/credits/unified-history") return ok(credit_history());
  if (m == "GET" && p == "/api/billing/usage-summary") return ok(usage_summary());
  if (m == "GET" && p == "/api/billing/payment-methods") return ok(payment_methods());
  if (m == "GET" && p == "/api/billing/invoices") return ok(invoices(base_url));
  if (m == "POST" && p == "/api/billing/checkout/custom-credit-session")
    return ok(Json{{"url", base_url + "/checkout/cs_test_1"}, {"sessionId", "cs_test_1"}});
  // Whatever session id follows the prefix, the checkout counts as complete and paid.
  if (m == "GET" && p.starts_with("/api/billing/checkout/session-status/"))
    return ok(Json{{"status", "complete"}, {"paymentStatus", "paid"}, {"customerEmail", "user@example.com"}});
  if (m == "POST" && p == "/api/billing/create-portal-session")
    return ok(Json{{"url", base_url + "/portal/session_1"}});
  if (m == "GET" && p == "/api/billing/credits/purchase-fee-tiers") return ok(fee_tiers());
  // Gives the defaults even after a POST, because the update is echoed and not kept.
  if (m == "GET" && p == "/api/billing/auto-top-off-settings")
    return ok(Json{{"enabled", false}, {"threshold", nullptr}, {"amount", nullptr}});
  if (m == "POST" && p == "/api/billing/auto-top-off-settings") return ok(echo_top_off(req.body));
  // A request without a region is answered for "us".
  if (m == "GET" && p == "/api/consent/verify") return ok(consent(req.param("region").value_or("us")));
  if (m == "GET" && p.starts_with("/invoices/files/")) {
    // 16 is the length of "/invoices/files/", so "/invoices/files/in_1.pdf" leaves "in_1.pdf".
    Reply r = Reply::text(200, sample_invoice_pdf(p.substr(16)));
    r.content_type = "application/pdf";
    return r;
  }
  if (m == "GET" && p.starts_with("/invoices/redirect/")) {
    Reply r = Reply::empty(302);
    // 19 is the length of "/invoices/redirect/". The location has no host, so the client must
    // resolve it against the server it asked, and it then reaches the file route above.
    r.with_header("Location", "/invoices/files/" + p.substr(19));
    return r;
  }
  return std::nullopt;
}

}  // namespace vantrel::fake_server
