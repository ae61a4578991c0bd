// The fourteen billing and consent commands through the real command table on the headless
// host, against the fake server: the missing-client text, the results, the queries as sent, the
// validation tables that send nothing, the exact bodies, and a server change during a call.

#include <gtest/gtest.h>

#include <thread>

#include "billing_host.hpp"

namespace vantrel::billing_test {
namespace {

using namespace std::chrono_literals;

// One row of a command table: the name to invoke and its JSON arguments.
struct Call {
  const char* command;
  Json args;
};

// Each command with arguments that pass the argument check.
const std::vector<Call> kBillingCalls = {
    {"get_billing_dashboard_data_command", Json::object()},
    {"get_credit_details_command", Json::object()},
    {"get_credit_history_command", Json::object()},
    {"get_detailed_usage_with_summary_command", {{"startDate", "2025-01-01"}, {"endDate", "2025-01-31"}}},
    {"get_payment_methods_command", Json::object()},
    {"list_invoices_command", Json::object()},
    {"download_invoice_pdf_command",
     {{"invoiceId", "in_1"}, {"pdfUrl", "https://files.example.com/in_1.pdf"}}},
    {"create_credit_purchase_checkout_session_command", {{"amount", 25}}},
    {"get_checkout_session_status_command", {{"sessionId", "cs_1"}}},
    {"create_billing_portal_session_command", Json::object()},
    {"get_credit_purchase_fee_tiers_command", Json::object()},
    {"get_auto_top_off_settings_command", Json::object()},
    {"update_auto_top_off_settings_command", {{"request", {{"enabled", false}}}}},
};

// Without registered clients the framework stops these commands before their bodies run. The
// arguments in the table are valid, so the refusal can only come from the missing client and not
// from an argument check.
TEST(BillingCommands, RefusedByTheFrameworkBeforeTheFirstServerChange) {
  BillingHost host({.register_clients = false});
  for (const auto& c : kBillingCalls) {
    SCOPED_TRACE(c.command);
    auto r = host.invoke(c.command, c.args);
    EXPECT_FALSE(r.ok);
    // The full text is compared because it names the field, the command and the client type.
    EXPECT_EQ(r.error_text(),
              "state not managed for field `billingClient` on command `" + std::string(c.command) +
                  "`: `vantrel::api_clients::BillingClient` must be registered with manage() before "
                  "the command can run");
  }
  // The consent command is kept out of the table because it fails differently: it answers with an
  // application error that has a code and a message, where the others give the framework's plain
  // text.
  auto consent = host.invoke("verify_consent_command", {{"region", "us"}});
  EXPECT_EQ(consent.error_code(), "INITIALIZATION_ERROR");
  EXPECT_EQ(consent.error_message(), "Initialization error: Consent client not available");
  // Covers the loop and the consent call together: none of them may reach the server.
  EXPECT_EQ(host.server.request_count(), 0u);
}

// Reads selected fields of the fake server's standard answers, then replaces one answer to see how
// a malformed reply is reported.
TEST(BillingCommands, ResultsFromTheFake) {
  BillingHost host;
  auto dashboard = host.invoke("get_billing_dashboard_data_command");
  ASSERT_TRUE(dashboard.ok) << dashboard.text;
  EXPECT_EQ(dashboard.value["creditBalanceUsd"], 12.5);
  // This key keeps its trailing underscore, unlike the camelCase names around it.
  EXPECT_EQ(dashboard.value["customerBillingInfo"]["taxIds"][0]["type_"], "eu_vat");
  EXPECT_EQ(dashboard.value["customerBillingInfo"]["addressLine1"], nullptr);
  // Searches the raw text because a parsed 5 and 5.0 compare equal; only the text shows that the
  // amount is written with its decimal point.
  EXPECT_NE(dashboard.text.find(R"("freeCreditBalanceUsd":5.0)"), std::string::npos) << dashboard.text;

  auto history = host.invoke("get_credit_history_command");
  ASSERT_TRUE(history.ok) << history.text;
  EXPECT_EQ(history.value["entries"][0]["id"], "ch_2");
  EXPECT_EQ(history.value["entries"][1]["inputTokens"], nullptr);

  auto methods = host.invoke("get_payment_methods_command");
  ASSERT_TRUE(methods.ok) << methods.text;
  EXPECT_EQ(methods.value["methods"][0]["card"]["last4"], "4242");

  auto tiers = host.invoke("get_credit_purchase_fee_tiers_command");
  ASSERT_TRUE(tiers.ok) << tiers.text;
  // Comparing the whole text pins the key order, the decimal form of the numbers and the null that
  // marks a tier without an upper end.
  EXPECT_EQ(tiers.text, R"({"tiers":[{"min":1.0,"max":100.0,"feeRate":0.05,"label":"Standard"},)"
                        R"({"min":100.0,"max":null,"feeRate":0.03,"label":"Volume"}]})");

  auto portal = host.invoke("create_billing_portal_session_command");
  ASSERT_TRUE(portal.ok) << portal.text;
  // The expected link is built from the fake server's own base address, so the test does not
  // depend on where that server listens.
  EXPECT_EQ(portal.value, (Json{{"url", host.server.base_url() + "/portal/session_1"}}));
  auto sent = only_request(host.server, "/api/billing/create-portal-session");
  EXPECT_EQ(sent.method, "POST");
  // The portal call is a POST with nothing in it, so it must not announce a content type either.
  EXPECT_EQ(sent.body, "");
  EXPECT_FALSE(sent.header("Content-Type"));

  // These commands are only checked for success here; their queries are covered by the next test.
  for (const char* command : {"get_credit_details_command", "get_detailed_usage_with_summary_command",
                              "list_invoices_command", "get_auto_top_off_settings_command"}) {
    // The usage command needs both dates. "a" and "b" are enough, which shows that the command
    // passes dates on without checking their form.
    Json args = std::string_view(command) == "get_detailed_usage_with_summary_command"
                    ? Json{{"startDate", "a"}, {"endDate", "b"}}
                    : Json::object();
    auto r = host.invoke(command, args);
    EXPECT_TRUE(r.ok) << command << " " << r.text;
  }

  // A failure reaches the page as the frame's SerializableError.
  host.server.enqueue("GET", "/api/billing/dashboard", Reply::json(200, R"({"creditBalanceUsd":"12"})"));
  // The queued reply has a balance that is a string instead of a number, so the HTTP call succeeds
  // and the parsing fails.
  auto bad = host.invoke("get_billing_dashboard_data_command");
  EXPECT_EQ(bad.error_code(), "INVALID_RESPONSE_ERROR");
  // A result of 0 from rfind with position 0 means that the text begins with the prefix. What
  // follows is the parser's own wording and is left open.
  EXPECT_EQ(bad.error_message().rfind("Invalid response: Failed to parse response: ", 0), 0u)
      << bad.error_message();
}

// Compares the request target byte for byte, so defaults, limits, parameter order and
// percent-encoding are checked at once.
TEST(BillingCommands, QueriesAsSent) {
  BillingHost host;
  struct Case {
    const char* command;
    Json args;
    // Path and query in their encoded form, as the server received them.
    std::string target;
  };
  // Credit details ignore the paging arguments: 5 and 9 still send 20 and 0. History holds its
  // limit within 1 to 100 and raises a negative offset to 0, so 250 becomes 100 and -5 becomes 1.
  // Its search text is trimmed and left out when blank, and é is sent as the two UTF-8 bytes
  // %C3%A9. Invoices default to 50 within the same range. An empty cursor or date is still sent as
  // an empty parameter, unlike a blank search.
  const std::vector<Case> cases = {
      {"get_credit_details_command",
       {{"limit", 5}, {"offset", 9}},
       "/api/billing/credits/details?limit=20&offset=0"},
      {"get_credit_history_command", Json::object(),
       "/api/billing/credits/unified-history?limit=20&offset=0"},
      {"get_credit_history_command",
       {{"limit", 0}, {"offset", -1}},
       "/api/billing/credits/unified-history?limit=1&offset=0"},
      {"get_credit_history_command",
       {{"limit", -5}, {"offset", 1000000}},
       "/api/billing/credits/unified-history?limit=1&offset=1000000"},
      {"get_credit_history_command",
       {{"limit", 250}, {"search", " \t "}},
       "/api/billing/credits/unified-history?limit=100&offset=0"},
      {"get_credit_history_command",
       {{"limit", 100}, {"search", "  coffee  "}},
       "/api/billing/credits/unified-history?limit=100&offset=0&search=coffee"},
      {"get_credit_history_command",
       {{"search", "a b&c/d-._~é"}},
       "/api/billing/credits/unified-history?limit=20&offset=0&search=a%20b%26c%2Fd-._~%C3%A9"},
      {"list_invoices_command", Json::object(), "/api/billing/invoices?limit=50"},
      {"list_invoices_command", {{"limit", 0}}, "/api/billing/invoices?limit=1"},
      {"list_invoices_command", {{"limit", -7}}, "/api/billing/invoices?limit=1"},
      {"list_invoices_command", {{"limit", 101}}, "/api/billing/invoices?limit=100"},
      {"list_invoices_command", {{"limit", 2147483647}}, "/api/billing/invoices?limit=100"},
      {"list_invoices_command",
       {{"limit", 20}, {"startingAfter", "in_123"}},
       "/api/billing/invoices?limit=20&starting_after=in_123"},
      {"list_invoices_command", {{"startingAfter", ""}}, "/api/billing/invoices?limit=50&starting_after="},
      // A cursor or a date never adds parameters of its own.
      {"list_invoices_command",
       {{"startingAfter", "in_1&limit=100"}},
       "/api/billing/invoices?limit=50&starting_after=in_1%26limit%3D100"},
      {"get_detailed_usage_with_summary_command",
       {{"startDate", "2025-01-01&user=x"}, {"endDate", "2025-01-31#f"}},
       "/api/billing/usage-summary?start_date=2025-01-01%26user%3Dx&end_date=2025-01-31%23f"},
      {"get_detailed_usage_with_summary_command",
       {{"startDate", "2025-01-01"}, {"endDate", "2025-01-31"}},
       "/api/billing/usage-summary?start_date=2025-01-01&end_date=2025-01-31"},
      {"get_detailed_usage_with_summary_command",
       {{"startDate", ""}, {"endDate", "2025 01"}},
       "/api/billing/usage-summary?start_date=&end_date=2025%2001"},
      {"get_checkout_session_status_command",
       {{"sessionId", "cs_test_AZ09"}},
       "/api/billing/checkout/session-status/cs_test_AZ09"},
      {"get_checkout_session_status_command",
       {{"sessionId", "a/b?c"}},
       "/api/billing/checkout/session-status/a%2Fb%3Fc"},
  };
  for (const auto& c : cases) {
    // Several rows share a command, so the arguments are needed to tell which one failed.
    SCOPED_TRACE(c.command + std::string(" ") + c.args.dump());
    // Cleared in every round so that the count below belongs to this call alone.
    host.server.clear_log();
    auto r = host.invoke(c.command, c.args);
    EXPECT_TRUE(r.ok) << r.text;
    auto all = host.server.requests();
    // Stops the test on a wrong count, since the lines below index the first request.
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].target, c.target);
    EXPECT_EQ(all[0].method, "GET");
    EXPECT_FALSE(all[0].header("Content-Type"));
  }

  // Argument types are the framework's to refuse; nothing is sent.
  host.server.clear_log();
  // The rows are a string for a number, a fraction for an integer, 4294967296, which is 2 to the
  // power 32 and too large for a 32-bit integer, and two calls that lack a required argument. By
  // contrast, 2147483647 is accepted in the table above and then limited to 100.
  for (const Call& c : std::vector<Call>{{"list_invoices_command", {{"limit", "20"}}},
                                         {"get_credit_history_command", {{"offset", 1.5}}},
                                         {"get_credit_history_command", {{"limit", 4294967296}}},
                                         {"get_detailed_usage_with_summary_command", {{"startDate", "a"}}},
                                         {"get_checkout_session_status_command", Json::object()}}) {
    auto r = host.invoke(c.command, c.args);
    EXPECT_EQ(r.error_text().rfind("invalid args `", 0), 0u) << c.command << " " << r.text;
  }
  // These are valid strings, so the framework lets them through and the command itself refuses
  // them. An empty segment or a dot segment would change which path the address means, and
  // percent-encoding leaves dots as they are.
  for (const char* id : {"", ".", ".."}) {
    auto r = host.invoke("get_checkout_session_status_command", {{"sessionId", id}});
    EXPECT_EQ(r.error_code(), "VALIDATION_ERROR") << id;
  }
  // The log was cleared before the first of the two loops, so this covers both kinds of refusal.
  EXPECT_EQ(host.server.request_count(), 0u);
}

// Refused amounts come first and must send nothing; after them come accepted amounts with their
// exact bodies, and last a reply that lacks a field.
TEST(BillingCommands, CheckoutAmounts) {
  BillingHost host;
  struct Case {
    double amount;
    const char* error;  // nullptr: accepted
  };
  // The rows also fix which message wins when several could apply. 10000.01 breaks the general
  // ceiling, while 10000 passes it and meets the purchase maximum. 0.555 is under a dollar but is
  // reported for its decimals, so that check comes before the minimum. 0.30000000000000004, the
  // usual floating-point result of 0.1 + 0.2, is accepted as two decimals and fails only on the
  // minimum.
  const std::vector<Case> cases = {
      {0, "gross amount must be greater than zero"},
      {-5, "gross amount must be greater than zero"},
      {10000.01, "gross amount exceeds maximum allowed value"},
      {10000, "Maximum purchase amount is $1,000.00"},
      {0.555, "gross amount can have at most 2 decimal places"},
      {10.005, "gross amount can have at most 2 decimal places"},
      {1.005, "gross amount can have at most 2 decimal places"},
      {0.30000000000000004, "Minimum purchase amount is $1.00"},
      {0.5, "Minimum purchase amount is $1.00"},
      {0.99, "Minimum purchase amount is $1.00"},
      {1000.01, "Maximum purchase amount is $1,000.00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.amount);
    auto r = host.invoke("create_credit_purchase_checkout_session_command", {{"amount", c.amount}});
    EXPECT_EQ(r.error_code(), "VALIDATION_ERROR");
    EXPECT_EQ(r.error_message(), std::string("Validation error: ") + c.error);
  }
  // A numeric string is refused by the argument check, so it gets the framework's text and no
  // validation code.
  auto text = host.invoke("create_credit_purchase_checkout_session_command", {{"amount", "25"}});
  EXPECT_EQ(text.error_text().rfind("invalid args `amount`", 0), 0u);
  EXPECT_EQ(host.server.request_count(), 0u);
  // A refused amount must not cause a token refresh either.
  EXPECT_EQ(host.server.request_count("/api/auth0/refresh-app-token"), 0u);

  struct Sent {
    // Held as JSON so that the integer 25 and the decimal 25.0 reach the command as different
    // number types.
    Json amount;
    std::string body;
  };
  // Whole amounts are sent with a decimal point whichever way they were given. 1 and 1000 are
  // accepted, so both purchase limits are inclusive.
  for (const auto& s : std::vector<Sent>{{25, R"({"amount":25.0})"},
                                         {25.0, R"({"amount":25.0})"},
                                         {19.99, R"({"amount":19.99})"},
                                         {1, R"({"amount":1.0})"},
                                         {1000, R"({"amount":1000.0})"}}) {
    host.server.clear_log();
    // The reply carries a field that the result does not have. The text compared below shows that
    // it is dropped and that the other two are kept.
    host.server.enqueue("POST", "/api/billing/checkout/custom-credit-session",
                        Reply::json(200, R"({"url":"https://pay/1","sessionId":"cs_1","livemode":false})"));
    auto r = host.invoke("create_credit_purchase_checkout_session_command", {{"amount", s.amount}});
    ASSERT_TRUE(r.ok) << r.text;
    EXPECT_EQ(r.text, R"({"url":"https://pay/1","sessionId":"cs_1"})");
    // The log was cleared in this round, so the request examined is the one just made.
    auto sent = only_request(host.server, "/api/billing/checkout/custom-credit-session");
    EXPECT_EQ(sent.body, s.body);
    EXPECT_EQ(sent.header("Content-Type"), "application/json");
  }
  host.server.enqueue("POST", "/api/billing/checkout/custom-credit-session",
                      Reply::json(200, R"({"url":"u"})"));
  // The amount is valid and the reply is proper JSON, but it has no sessionId, so the error comes
  // from reading the answer.
  auto missing = host.invoke("create_credit_purchase_checkout_session_command", {{"amount", 5}});
  EXPECT_EQ(missing.error_code(), "INVALID_RESPONSE_ERROR");
}

// Separates two stages of reading a status: parsing the reply as JSON, and fitting that JSON to
// the record. They fail with different error codes.
TEST(BillingCommands, CheckoutStatusRecord) {
  BillingHost host;
  const std::string path = "/api/billing/checkout/session-status/cs_1";
  struct Case {
    std::string body;
    // The message part may be empty: "ERR SERIALIZATION_ERROR " fixes the code and leaves the
    // wording open.
    std::string want;  // the result text, or "ERR <code> <message prefix>"
  };
  // An unknown field is dropped, and a missing customerEmail is returned as null, while a missing
  // paymentStatus is an error. Well-formed JSON of the wrong shape, such as an array or a bare
  // string, is a serialization error. Text that is not JSON and an object that repeats a key
  // already fail in the first stage as an invalid response.
  const std::vector<Case> cases = {
      {R"({"status":"open","paymentStatus":"unpaid","extra":1})",
       R"({"status":"open","paymentStatus":"unpaid","customerEmail":null})"},
      {R"({"status":"complete","paymentStatus":"paid","customerEmail":null})",
       R"({"status":"complete","paymentStatus":"paid","customerEmail":null})"},
      {R"({"status":"open"})",
       "ERR SERIALIZATION_ERROR Serialization error: Failed to deserialize checkout session status: missing "
       "field "
       "`paymentStatus`"},
      {R"({"status":5,"paymentStatus":"paid"})",
       "ERR SERIALIZATION_ERROR Serialization error: Failed to deserialize checkout session status: "},
      {R"({"status":"open","paymentStatus":"paid","customerEmail":3})", "ERR SERIALIZATION_ERROR "},
      {R"(["open"])", "ERR SERIALIZATION_ERROR "},
      {R"("open")", "ERR SERIALIZATION_ERROR "},
      {"not json", "ERR INVALID_RESPONSE_ERROR Invalid response: Failed to parse response: "},
      {R"({"status":"open","status":"x","paymentStatus":"p"})", "ERR INVALID_RESPONSE_ERROR "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // The fake gets one prepared reply for each round, and the call right after it uses that reply
    // up.
    host.server.enqueue("GET", path, Reply::json(200, c.body));
    auto r = host.invoke("get_checkout_session_status_command", {{"sessionId", "cs_1"}});
    if (c.want.starts_with("ERR ")) {
      // Code and message are joined into the same form as the expected text, so one prefix test
      // covers both.
      std::string got = "ERR " + r.error_code() + " " + r.error_message();
      EXPECT_EQ(got.rfind(c.want, 0), 0u) << got;
    } else {
      ASSERT_TRUE(r.ok) << r.text;
      // Successful rows are compared in full, including the null.
      EXPECT_EQ(r.text, c.want);
    }
  }
}

// Goes from the command's own validation through the framework's argument check to bodies that are
// sent, and ends with a reply of the wrong type. The first two groups must not reach the server.
TEST(BillingCommands, AutoTopOffUpdate) {
  BillingHost host;
  const std::string threshold_required = "Auto top-off threshold is required when auto top-off is enabled";
  const std::string amount_required = "Auto top-off amount is required when auto top-off is enabled";
  const std::string threshold_range = "Auto top-off threshold must be between $0.01 and $1000.00";
  const std::string amount_range = "Auto top-off amount must be between $0.01 and $1000.00";
  struct Case {
    Json request;
    std::string error;
  };
  // Both values must be present before either is parsed: a threshold of "abc" without an amount
  // reports the missing amount. A null amount counts as missing, but an empty string counts as
  // present and badly formed. Blanks, currency signs, thousands separators, a leading plus,
  // hexadecimal, nan and inf are format errors. "-5" is a readable number, so it fails on the
  // range instead.
  const std::vector<Case> cases = {
      {{{"enabled", true}}, threshold_required},
      {{{"enabled", true}, {"amount", "abc"}}, threshold_required},
      {{{"enabled", true}, {"threshold", "abc"}}, amount_required},
      {{{"enabled", true}, {"threshold", "abc"}, {"amount", nullptr}}, amount_required},
      {{{"enabled", true}, {"threshold", " 25"}, {"amount", "5"}}, "Invalid threshold format"},
      {{{"enabled", true}, {"threshold", "25 "}, {"amount", "5"}}, "Invalid threshold format"},
      {{{"enabled", true}, {"threshold", "$25"}, {"amount", "5"}}, "Invalid threshold format"},
      {{{"enabled", true}, {"threshold", "1,000"}, {"amount", "5"}}, "Invalid threshold format"},
      {{{"enabled", true}, {"threshold", ""}, {"amount", "5"}}, "Invalid threshold format"},
      {{{"enabled", true}, {"threshold", "nan"}, {"amount", "5"}}, "Invalid threshold format"},
      {{{"enabled", true}, {"threshold", "inf"}, {"amount", "5"}}, "Invalid threshold format"},
      {{{"enabled", true}, {"threshold", "+5"}, {"amount", "5"}}, "Invalid threshold format"},
      {{{"enabled", true}, {"threshold", "0x10"}, {"amount", "5"}}, "Invalid threshold format"},
      {{{"enabled", true}, {"threshold", "0"}, {"amount", "5"}}, threshold_range},
      {{{"enabled", true}, {"threshold", "-5"}, {"amount", "5"}}, threshold_range},
      {{{"enabled", true}, {"threshold", "1000.01"}, {"amount", "5"}}, threshold_range},
      {{{"enabled", true}, {"threshold", "25"}, {"amount", "abc"}}, "Invalid amount format"},
      {{{"enabled", true}, {"threshold", "25"}, {"amount", "NaN"}}, "Invalid amount format"},
      {{{"enabled", true}, {"threshold", "25"}, {"amount", "2000"}}, amount_range},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request.dump());
    auto r = host.invoke("update_auto_top_off_settings_command", {{"request", c.request}});
    EXPECT_EQ(r.error_code(), "VALIDATION_ERROR");
    EXPECT_EQ(r.error_message(), "Validation error: " + c.error);
  }
  // The shapes are a threshold given as a number instead of a string, a request without enabled,
  // and a request that is no object. They fail while the argument is read, before the validation
  // above could run.
  for (const Json& bad : {Json{{"enabled", true}, {"threshold", 25}}, Json{{"threshold", "25"}}, Json("x")}) {
    auto r = host.invoke("update_auto_top_off_settings_command", {{"request", bad}});
    EXPECT_EQ(
        r.error_text().rfind("invalid args `request` for command `update_auto_top_off_settings_command`", 0),
        0u)
        << r.text;
  }
  // Leaving out the request altogether is only required to fail; its wording is not fixed here.
  auto absent = host.invoke("update_auto_top_off_settings_command", Json::object());
  EXPECT_FALSE(absent.ok);
  // One count for the validation rows, the wrong shapes and the absent request.
  EXPECT_EQ(host.server.request_count(), 0u);

  struct Sent {
    Json request;
    std::string body;
  };
  // Accepted amounts travel as the strings the caller gave: "1e2", ".5" and "5." are valid numbers
  // but are not rewritten. The last row shows that a disabled top-off skips the checks, since
  // "abc" is sent as it stands and the missing amount becomes null.
  for (const auto& s : std::vector<Sent>{
           {{{"enabled", true}, {"threshold", "1e2"}, {"amount", "10.50"}},
            R"({"amount":"10.50","enabled":true,"threshold":"1e2"})"},
           {{{"enabled", true}, {"threshold", "1000"}, {"amount", "0.001"}},
            R"({"amount":"0.001","enabled":true,"threshold":"1000"})"},
           {{{"enabled", true}, {"threshold", ".5"}, {"amount", "5."}},
            R"({"amount":"5.","enabled":true,"threshold":".5"})"},
           {{{"enabled", false}, {"threshold", "abc"}},
            R"({"amount":null,"enabled":false,"threshold":"abc"})"},
       }) {
    SCOPED_TRACE(s.request.dump());
    // Removes the previous round's request, which went to the same path.
    host.server.clear_log();
    auto r = host.invoke("update_auto_top_off_settings_command", {{"request", s.request}});
    ASSERT_TRUE(r.ok) << r.text;
    auto sent = only_request(host.server, "/api/billing/auto-top-off-settings");
    EXPECT_EQ(sent.method, "POST");
    EXPECT_EQ(sent.body, s.body);
    // The result is the server's answer (the fake echoes what it stored).
    EXPECT_EQ(r.value["threshold"], s.request.value("threshold", Json()));
  }
  // The request below is valid; only the reply is wrong, with a threshold that is a number where
  // the result expects a string.
  host.server.enqueue("POST", "/api/billing/auto-top-off-settings",
                      Reply::json(200, R"({"enabled":true,"threshold":25})"));
  auto number = host.invoke("update_auto_top_off_settings_command",
                            {{"request", {{"enabled", true}, {"threshold", "25"}, {"amount", "5"}}}});
  EXPECT_EQ(number.error_code(), "INVALID_RESPONSE_ERROR");
}

// A call in flight when the server changes ends on the old server; the next reaches the new one.
TEST(BillingCommands, ServerChangeDuringACall) {
  fake_server::FakeServer next;  // outlives the host's pooled connections to it
  BillingHost host;
  // The delay holds the first answer back long enough for the server change to happen meanwhile.
  // Its balance of 1 differs from the fake's standard 12.5, so each result shows which server it
  // came from.
  host.server.enqueue(
      "GET", "/api/billing/dashboard",
      Reply::json(200, R"({"creditBalanceUsd":1,"freeCreditBalanceUsd":0,"servicesBlocked":false,)"
                       R"("isPaymentMethodRequired":false,"isBillingInfoRequired":false,)"
                       R"("usageLimitUsd":10,"currentUsage":0})")
          .with_delay(300ms));
  // Starts the command without waiting for its result, which is collected further down.
  auto first = host.app->start_invoke("get_billing_dashboard_data_command");
  // The server must have received the request before the change is made; otherwise the first call
  // could start on the new server and the test would prove nothing.
  ASSERT_TRUE(host.server.wait_for_requests("/api/billing/dashboard", 1, 5s));
  host.change_server(next.base_url());
  // Made after the change and before the first result is collected, so the two calls can overlap.
  auto second = host.invoke("get_billing_dashboard_data_command");
  auto early = host.app->wait(first);
  ASSERT_TRUE(early.ok) << early.text;
  EXPECT_EQ(early.value["creditBalanceUsd"], 1.0);
  ASSERT_TRUE(second.ok) << second.text;
  EXPECT_EQ(second.value["creditBalanceUsd"], 12.5);
  // One request on each server: the first call was not repeated on the new server, and the second
  // did not go to the old one.
  EXPECT_EQ(host.server.request_count("/api/billing/dashboard"), 1u);
  EXPECT_EQ(next.request_count("/api/billing/dashboard"), 1u);
}

}  // namespace
}  // namespace vantrel::billing_test
