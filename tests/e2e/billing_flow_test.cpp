// The Account screen's data in the real program: the billing commands the page invokes reach the
// selected server with the signed-in user's token and hand the server's records back to the page.

#include <string>

#include "fake_control.hpp"
#include "fake_server.hpp"
#include "program_fixture.hpp"

namespace vantrel::e2e {
namespace {

// The fake's sample dashboard as the page receives it: every key of the record, null where the
// server sent none.
const Json kDashboard = Json::parse(R"({
  "creditBalanceUsd": 12.5,
  "freeCreditBalanceUsd": 5,
  "freeCreditsExpiresAt": "2026-12-31T00:00:00Z",
  "servicesBlocked": false,
  "isPaymentMethodRequired": false,
  "isBillingInfoRequired": false,
  "customerBillingInfo": {
    "customerName": "Test User",
    "customerEmail": "user@example.com",
    "phone": null,
    "taxExempt": null,
    "taxIds": [{"type_": "eu_vat", "value": "DE123456789", "country": "DE", "verificationStatus": "verified"}],
    "addressLine1": null,
    "addressLine2": null,
    "addressCity": "Berlin",
    "addressState": null,
    "addressPostalCode": null,
    "addressCountry": "DE",
    "hasBillingInfo": true
  },
  "usageLimitUsd": 100,
  "currentUsage": 7.25
})");

TEST_F(ProgramTest, BillingDashboardAndCreditHistoryReachTheServerWithTheSignedInToken) {
  ASSERT_NO_FATAL_FAILURE(launch());
  auto selected = invoke_until("get_selected_server_url_command", nullptr, fake_url);
  ASSERT_TRUE(selected && selected->ok) << (selected ? selected->describe() : selected.error());

  // Signed out: the command fails on the native side and asks the server nothing.
  auto signed_out = invoke("get_billing_dashboard_data_command");
  ASSERT_TRUE(signed_out) << signed_out.error();
  EXPECT_FALSE(signed_out->ok) << signed_out->describe();
  EXPECT_NE(signed_out->value.dump().find("No authentication token available"), std::string::npos)
      << signed_out->describe();

  // The token the program's sign-in would have stored.
  const std::string token = fake_server::make_jwt(fake_server::unix_now() + 3600);
  auto stored = invoke("set_app_jwt", {{"token", token}});
  ASSERT_TRUE(stored) << stored.error();
  ASSERT_TRUE(stored->ok) << stored->describe();

  auto dashboard = invoke("get_billing_dashboard_data_command");
  ASSERT_TRUE(dashboard) << dashboard.error();
  ASSERT_TRUE(dashboard->ok) << dashboard->describe();
  EXPECT_EQ(dashboard->value, kDashboard) << dashboard->value.dump(2);

  // Out-of-range paging is clamped and the search goes out percent-encoded.
  auto history = invoke("get_credit_history_command", {{"limit", 500}, {"offset", -3}, {"search", "Text improvement"}});
  ASSERT_TRUE(history) << history.error();
  ASSERT_TRUE(history->ok) << history->describe();
  const Json& h = history->value;
  ASSERT_TRUE(h.is_object()) << h.dump();
  EXPECT_EQ(h.value("totalCount", -1), 2) << h.dump(2);
  EXPECT_EQ(h.value("hasMore", true), false) << h.dump(2);
  ASSERT_TRUE(h.contains("entries") && h["entries"].is_array() && h["entries"].size() == 2) << h.dump(2);
  const Json& usage = h["entries"][0];
  EXPECT_EQ(usage.value("id", ""), "ch_2");
  EXPECT_EQ(usage.value("price", 0.0), -0.5);
  EXPECT_EQ(usage.value("model", ""), "openai/gpt-4o");
  EXPECT_EQ(usage.value("inputTokens", 0), 1200);
  EXPECT_EQ(usage.value("outputTokens", 0), 300);
  EXPECT_EQ(usage.value("cacheReadTokens", -1), 0);
  EXPECT_TRUE(usage.contains("cacheWriteTokens") && usage["cacheWriteTokens"].is_null()) << usage.dump();
  EXPECT_EQ(usage.value("balanceAfter", 0.0), 12.5);
  EXPECT_EQ(usage.value("description", ""), "Text improvement");
  EXPECT_EQ(usage.value("transactionType", ""), "usage");
  const Json& purchase = h["entries"][1];
  EXPECT_EQ(purchase.value("id", ""), "ch_1");
  EXPECT_EQ(purchase.value("price", 0.0), 13);
  EXPECT_EQ(purchase.value("date", ""), "2026-11-30T09:00:00Z");
  EXPECT_EQ(purchase.value("transactionType", ""), "purchase");

  // At the server: one dashboard request (none while signed out), each with the token.
  auto dashboards = fake_requests(fake_url, "/api/billing/dashboard");
  ASSERT_TRUE(dashboards) << dashboards.error();
  ASSERT_EQ(dashboards->size(), 1u);
  EXPECT_EQ(dashboards->front().header("Authorization").value_or(""), "Bearer " + token);
  auto histories = fake_requests(fake_url, "/api/billing/credits/unified-history");
  ASSERT_TRUE(histories) << histories.error();
  ASSERT_EQ(histories->size(), 1u);
  EXPECT_EQ(histories->front().target, "/api/billing/credits/unified-history?limit=100&offset=0&search=Text%20improvement");
  EXPECT_EQ(histories->front().header("Authorization").value_or(""), "Bearer " + token);
}

}  // namespace
}  // namespace vantrel::e2e
