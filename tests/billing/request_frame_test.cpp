// The request frame of the billing requests against the fake server: the 401 table with its
// request counts, token freshness at 300/301 s, the method check, the headers and bodies on the
// wire, transport failures and the plain joining of server URL and endpoint.

#include <gtest/gtest.h>

#include <chrono>

#include "billing/billing_requests.hpp"
#include "billing/request_frame.hpp"
#include "billing_host.hpp"
#include "headless/process_guards.hpp"

namespace vantrel::billing_test {
namespace {

namespace json = runtime::json;
constexpr const char* kRefresh = "/api/auth0/refresh-app-token";
constexpr const char* kDashboard = "/api/billing/dashboard";

// The members build on each other in declaration order: the session and the client take their
// address from the server, so the server has to be declared first. It is then also destroyed last.
class RequestFrame : public ::testing::Test {
 protected:
  fake_server::FakeServer server;
  Session session{server.base_url()};
  std::shared_ptr<api_clients::BillingClient> client = session.billing(server.base_url());

  // Runs one request to its end on the calling thread, which lets the tests inspect the server's
  // log right after it returns. Without a body argument the request is sent with no body at all.
  Result<json::Value> request(std::string method, std::string endpoint,
                              std::optional<json::OrderedValue> body = std::nullopt) {
    return runtime::block_on(billing::make_authenticated_request<json::Value>(
        client, std::move(method), std::move(endpoint), std::move(body)));
  }
};

// A first 401 leads to one token refresh and one resend, and whatever the resend brings is final.
// A second 401 therefore gives two requests and one refresh, not a loop.
TEST_F(RequestFrame, UnauthorizedAnswerTable) {
  struct Case {
    const char* name;
    std::vector<Reply> answers;    // the endpoint's answers, in order
    std::optional<Reply> refresh;  // the refresh endpoint's answer (none: the default success)
    std::size_t requests;          // requests the endpoint sees
    std::size_t refreshes;
    std::string error;  // empty: success
  };
  // The expected errors carry the text of the last answer: with "nope" and then "still no", the
  // message ends in "still no". When the refresh itself is refused there is no resend, so the
  // endpoint sees one request.
  const std::vector<Case> cases = {
      {"resend succeeds", {Reply::json(401, "{}"), Reply::json(200, R"({"ok":1})")}, {}, 2, 1, ""},
      {"second 401 is mapped",
       {Reply::text(401, "nope"), Reply::text(401, "still no")},
       {},
       2,
       1,
       "AUTH_ERROR Authentication failed: still no"},
      {"resend answered 500",
       {Reply::text(401, "x"), Reply::text(503, "down")},
       {},
       2,
       1,
       "SERVER_PROXY_ERROR Server error: down"},
      {"resend body unreadable",
       {Reply::text(401, "x"), Reply::json(200, "{\"a\":1} trailing")},
       {},
       2,
       1,
       "INVALID_RESPONSE_ERROR Failed to parse response after retry: "},
      {"refresh refused",
       {Reply::text(401, "x")},
       Reply::json(401, "{}"),
       1,
       1,
       "AUTH_ERROR Refresh token invalid or expired"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The server lives through the whole table, so answers and counts left from the row before
    // have to go before the exact counts below mean anything.
    server.clear_scripts();
    server.clear_log();
    // The token has 3600 s left, far above the 300 s limit, so a refresh counted in this row comes
    // from the 401 and not from the freshness step.
    runtime::block_on(session.tokens->set(fake_server::make_jwt(fake_server::unix_now() + 3600)));
    for (const auto& a : c.answers) server.enqueue("GET", kDashboard, a);
    if (c.refresh) server.enqueue("POST", kRefresh, *c.refresh);
    auto r = request("GET", kDashboard);
    EXPECT_EQ(server.request_count(kDashboard), c.requests);
    EXPECT_EQ(server.request_count(kRefresh), c.refreshes);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().display();
      EXPECT_EQ(r->dump(), R"({"ok":1})");
      // The resend carries the renewed token.
      auto sent = server.requests(kDashboard);
      // The size is asserted first because the next line indexes both entries.
      ASSERT_EQ(sent.size(), 2u);
      EXPECT_NE(sent[0].bearer(), sent[1].bearer());
    } else {
      ASSERT_FALSE(r);
      // Code and message are joined and compared by their start, since the detail after "after
      // retry: " is left open by the table.
      EXPECT_EQ((std::string(r.error().code()) + " " + r.error().message()).rfind(c.error, 0), 0u)
          << r.error().code() << " " << r.error().message();
    }
  }
}

TEST_F(RequestFrame, TokenFreshnessThreshold) {
  const auto now = std::chrono::system_clock::now();
  // The time is cut to whole seconds and used both for the fixed clock and for the token's expiry.
  // With a running clock or a leftover fraction, a token with 301 s left could fall to the 300 s
  // side of the limit.
  const std::int64_t t = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  vantrel::test_support::ScopedSystemNow clock{std::chrono::system_clock::time_point(std::chrono::seconds(t))};
  struct Case {
    std::int64_t left;
    std::size_t refreshes;
  };
  // A token is renewed when 300 s or less remain: 300 refreshes, 301 does not, and an expired one
  // at -10 does.
  for (const auto& c : std::vector<Case>{{300, 1}, {301, 0}, {-10, 1}}) {
    SCOPED_TRACE(c.left);
    server.clear_log();
    runtime::block_on(session.tokens->set(fake_server::make_jwt(t + c.left)));
    auto r = request("GET", kDashboard);
    EXPECT_EQ(server.request_count(kRefresh), c.refreshes);
    ASSERT_EQ(server.request_count(kDashboard), 1u);
    // The request carries the token held after the freshness step.
    auto held = runtime::block_on(session.tokens->get());
    // Two steps lead to the token: the first star opens the result of the read, the second the
    // optional inside, which is empty when no token is held.
    EXPECT_EQ(server.requests(kDashboard)[0].bearer(), **held);
  }
}

TEST_F(RequestFrame, MethodsAndTheMissingToken) {
  server.set_fixed("GET", "/x", Reply::json(200, "{}"));
  server.set_fixed("POST", "/x", Reply::json(200, "{}"));
  // Method names are matched without regard to letter case, but as whole words: "get" and "Post"
  // pass, "GETS" does not.
  EXPECT_TRUE(request("get", "/x"));
  EXPECT_TRUE(request("Post", "/x"));
  for (const char* bad : {"PATCH", "", "GETS"}) {
    auto r = request(bad, "/x");
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().display(), "Invalid argument: Unsupported HTTP method");
  }
  // The count is still the two accepted requests, so an unsupported method is refused before
  // anything is sent.
  EXPECT_EQ(server.request_count("/x"), 2u);

  runtime::block_on(session.tokens->set(std::nullopt));
  // The token is checked before the method: without a token even PATCH reports the missing token
  // and not the unsupported method.
  for (const char* method : {"GET", "PATCH"}) {
    auto r = request(method, "/x");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "Authentication error: No authentication token available");
  }
  EXPECT_EQ(server.request_count("/x"), 2u);
}

TEST_F(RequestFrame, ContentTypeOnlyWithABody) {
  server.set_fixed("GET", "/x", Reply::json(200, "{}"));
  server.set_fixed("POST", "/x", Reply::json(200, "{}"));
  ASSERT_TRUE(request("GET", "/x"));
  ASSERT_TRUE(request("POST", "/x"));
  ASSERT_TRUE(request("POST", "/x", json::ObjectWriter().field("a", 1).take()));
  auto sent = server.requests("/x");
  ASSERT_EQ(sent.size(), 3u);
  // Collects the values in a list instead of looking up one, so a header sent twice would fail the
  // comparison just as a missing one does.
  auto content_types = [](const fake_server::RecordedRequest& r) {
    std::vector<std::string> out;
    for (const auto& [k, v] : r.headers)
      if (k == "Content-Type" || k == "content-type") out.push_back(v);
    return out;
  };
  EXPECT_TRUE(content_types(sent[0]).empty());
  EXPECT_TRUE(content_types(sent[1]).empty()) << "a POST without a body has no content type";
  EXPECT_EQ(sent[1].body, "");
  EXPECT_EQ(content_types(sent[2]), std::vector<std::string>{"application/json"});
  EXPECT_EQ(sent[2].body, R"({"a":1})");
  for (const auto& r : sent) {
    EXPECT_FALSE(r.header("HTTP-Referer"));
    EXPECT_FALSE(r.header("X-Title"));
    EXPECT_TRUE(r.bearer());
  }
}

TEST_F(RequestFrame, AnswersOutsideTheSuccessRange) {
  // The display text has two layers: "Not found: " comes from the error kind, and the message
  // behind it carries the body of the answer.
  server.enqueue("GET", "/x", Reply::text(404, "no such thing"));
  auto r = request("GET", "/x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "Not found: Resource not found: no such thing");

  server.enqueue("GET", "/x", Reply::json(402, R"({"error_type":"billing_error","message":"card expired"})"));
  r = request("GET", "/x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), "BILLING_ERROR");

  // A success status is not enough, since the body must be JSON: an empty 204 is refused as well.
  // The message lacks "after retry" because these answers come from the first sending.
  for (auto reply : {Reply::empty(204), Reply::json(200, ""), Reply::json(200, "not json")}) {
    server.enqueue("GET", "/x", reply);
    r = request("GET", "/x");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message().rfind("Failed to parse response: ", 0), 0u) << r.error().message();
  }
}

TEST_F(RequestFrame, TransportFailureAndPlainJoining) {
  std::string closed;
  {
    // The server is destroyed at the end of this block, and its address then points to a port
    // where it no longer listens. That gives a connection failure without relying on an outside
    // host.
    fake_server::FakeServer gone;
    closed = gone.base_url();
  }
  auto unreachable = session.billing(closed);
  auto r = runtime::block_on(billing::make_authenticated_request<json::Value>(unreachable, "GET", "/x"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), "NETWORK_ERROR");
  EXPECT_EQ(r.error().message().rfind("Request failed: ", 0), 0u);

  // The server URL and the endpoint are joined as they are.
  auto slashed = session.billing(server.base_url() + "/");
  // The answer is registered under the doubled slash, since a base URL ending in "/" plus an
  // endpoint starting with "/" keeps both.
  server.set_fixed("GET", "//api/billing/dashboard", Reply::json(200, "{}"));
  auto joined =
      runtime::block_on(billing::make_authenticated_request<json::Value>(slashed, "GET", kDashboard));
  EXPECT_TRUE(joined);
  auto all = server.requests();
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.back().target, "//api/billing/dashboard");
}

// A space put into a query as received goes out as %20 after the URL parse; a "#" ends the
// address sent.
TEST_F(RequestFrame, UrlSerialisation) {
  server.set_fixed("GET", "/x", Reply::json(200, "{}"));
  ASSERT_TRUE(request("GET", "/x?a=b c&d=\"e\"#fragment"));
  auto sent = server.requests("/x");
  ASSERT_EQ(sent.size(), 1u);
  // The stored answer for "/x" is found by path, without the query. The log keeps the target as
  // sent: the blank is %20, each quote is %22, and "#fragment" is gone.
  EXPECT_EQ(sent[0].target, "/x?a=b%20c&d=%22e%22");
}

}  // namespace
}  // namespace vantrel::billing_test
