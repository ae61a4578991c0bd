// The consent command through the command table: the region check, the empty slot, the request
// as sent (stored token, no refresh, no resend), its error texts, and the region actually asked
// for when the page has no stored choice.

#include <gtest/gtest.h>

#include "billing_host.hpp"
#include "region/region_settings.hpp"

namespace vantrel::billing_test {
namespace {

constexpr const char* kVerify = "/api/consent/verify";
constexpr const char* kRefresh = "/api/auth0/refresh-app-token";

TEST(ConsentCommand, RegionMustBeEuOrUs) {
  BillingHost host;
  for (const char* region : {"EU", " eu", "us ", "de", ""}) {
    auto r = host.invoke("verify_consent_command", {{"region", region}});
    EXPECT_EQ(r.error_code(), "VALIDATION_ERROR") << region;
    EXPECT_EQ(r.error_message(), "Validation error: Region must be 'eu' or 'us'");
  }
  auto missing = host.invoke("verify_consent_command");
  EXPECT_EQ(missing.error_text().rfind("invalid args `region` for command `verify_consent_command`", 0), 0u);
  EXPECT_EQ(host.server.request_count(), 0u);
}

TEST(ConsentCommand, RequestAndAnswer) {
  BillingHost host;
  host.server.enqueue(
      "GET", kVerify,
      Reply::json(200, R"({"requiresReconsent":true,"missing":["privacy"],"extra":1,"details":[)"
                       R"({"docType":"privacy","region":"us","currentVersion":"3","requiresReconsent":true,)"
                       R"("effectiveAt":"2026-01-01","url":"https://x/p"}]})"));
  auto r = host.invoke("verify_consent_command", {{"region", "us"}});
  ASSERT_TRUE(r.ok) << r.text;
  EXPECT_EQ(
      r.text,
      R"({"requiresReconsent":true,"missing":["privacy"],"details":[{"docType":"privacy","region":"us",)"
      R"("currentVersion":"3","acceptedVersion":null,"acceptedAt":null,"requiresReconsent":true,)"
      R"("effectiveAt":"2026-01-01","url":"https://x/p"}]})");
  auto sent = only_request(host.server, kVerify);
  EXPECT_EQ(sent.target, "/api/consent/verify?region=us");
  EXPECT_EQ(sent.header("Content-Type"), "application/json");
  EXPECT_EQ(sent.bearer(), **runtime::block_on(host.session.tokens->get()));
}

TEST(ConsentCommand, FailuresWithoutRefreshOrResend) {
  BillingHost host;
  // An expiring token is sent as it is.
  runtime::block_on(host.session.tokens->set(fake_server::make_jwt(fake_server::unix_now() + 10)));
  host.server.enqueue("GET", kVerify,
                      Reply::json(401, R"({"error_type":"unauthorized","message":"expired"})"));
  auto unauthorized = host.invoke("verify_consent_command", {{"region", "us"}});
  EXPECT_EQ(unauthorized.error_code(), "EXTERNAL_SERVICE_ERROR");
  EXPECT_EQ(unauthorized.error_message(), "External service error: Server error: 401 Unauthorized");
  EXPECT_EQ(host.server.request_count(kVerify), 1u);
  EXPECT_EQ(host.server.request_count(kRefresh), 0u);

  host.server.enqueue("GET", kVerify, Reply::json(200, R"({"requiresReconsent":false,"details":[]})"));
  auto unreadable = host.invoke("verify_consent_command", {{"region", "us"}});
  EXPECT_EQ(unreadable.error_code(), "INVALID_RESPONSE_ERROR");
  EXPECT_EQ(unreadable.error_message().rfind(
                "Invalid response: Failed to parse response: missing field `missing`", 0),
            0u)
      << unreadable.error_message();

  host.server.clear_log();
  runtime::block_on(host.session.tokens->set(std::nullopt));
  auto signed_out = host.invoke("verify_consent_command", {{"region", "us"}});
  EXPECT_EQ(signed_out.error_message(), "Authentication error: No authentication token available");
  EXPECT_EQ(host.server.request_count(), 0u);

  std::string closed;
  {
    fake_server::FakeServer gone;
    closed = gone.base_url();
  }
  runtime::block_on(host.session.tokens->set(fake_server::make_jwt(fake_server::unix_now() + 3600)));
  host.change_server(closed);
  auto unreachable = host.invoke("verify_consent_command", {{"region", "us"}});
  EXPECT_EQ(unreachable.error_code(), "NETWORK_ERROR");
  EXPECT_EQ(unreachable.error_message().rfind("Network error: Request failed: ", 0), 0u);
}

// Nothing but the page writes "user_region", and the page falls back to "us": without a stored
// choice the region comes from the selected server, so EU users are checked against the EU
// documents.
TEST(ConsentCommand, RegionOfTheSelectedServerWithoutAStoredChoice) {
  struct Case {
    const char* name;
    bool eu_server;                     // the fake is registered as the EU server (else as US)
    std::optional<std::string> stored;  // the stored user_region row
    const char* sent;                   // the page's region
    const char* asked;                  // the region the server is asked about
  };
  const std::vector<Case> cases = {
      {"EU server, no stored choice", true, std::nullopt, "us", "eu"},
      {"EU server, stored us", true, "us", "us", "us"},
      {"US server, no stored choice", false, std::nullopt, "us", "us"},
      {"US server, stored eu", false, "eu", "eu", "eu"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<region::RegionSettings> regions = std::make_shared<region::RegionSettings>();
    BillingHost host({.with_settings = true}, [&](framework::Builder& b) { b.manage(regions); });
    (c.eu_server ? regions->eu_server_url : regions->us_server_url) = host.server.base_url() + "/";
    if (c.stored) host.settings->set("user_region", *c.stored);
    auto r = host.invoke("verify_consent_command", {{"region", c.sent}});
    ASSERT_TRUE(r.ok) << r.text;
    EXPECT_EQ(only_request(host.server, kVerify).param("region"), c.asked);
    EXPECT_EQ(r.value["details"][0]["region"], c.asked);
  }

  // Without a settings store and with an unknown server, the page's region is used.
  BillingHost plain;
  ASSERT_TRUE(plain.invoke("verify_consent_command", {{"region", "eu"}}).ok);
  EXPECT_EQ(only_request(plain.server, kVerify).param("region"), "eu");
}

}  // namespace
}  // namespace vantrel::billing_test
