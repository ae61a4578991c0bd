// The one authenticated send every server client goes through: a 401 renews the token once and
// the request is sent once more with the new token; nothing more.
#include <gtest/gtest.h>

#include "api_clients/renewing_send.hpp"
#include "fake_server.hpp"
#include "platform/testing/memory_keychain.hpp"
#include "runtime/runtime.hpp"

namespace vantrel::api_clients {
namespace {

using fake_server::FakeServer;
using fake_server::make_jwt;
using fake_server::Reply;
using fake_server::unix_now;

// Checks send_renewing_once against the fake server, with the token kept in a TokenManager over an
// in-memory keychain. A send builds the request with the current token; on a 401 the refresh
// endpoint is asked for a new token and the request is built and sent again. The cases queue
// answers for the resource path, set the token the server will issue, and read the server's log to
// see which bearer tokens arrived and how many refreshes took place.
constexpr const char* kRefresh = "/api/auth0/refresh-app-token";
constexpr const char* kPath = "/api/some/resource";

class RenewingSendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    first_token = make_jwt(unix_now() + 3600);
    ASSERT_TRUE(runtime::block_on(tokens->set(first_token)));
    auth.tokens = tokens;
    // The refresh goes through a client of its own, apart from the one that sends the resource
    // request.
    auth.http = std::make_shared<HttpClient>(HttpClientSettings::app_state());
    // The lambda holds its own copy of the URL, so it does not depend on the fixture.
    auth.server_url = [url = server.base_url()] { return std::optional<std::string>(url); };
  }

  Result<RenewingAnswer> send(RenewingSendOptions options = {}) {
    const std::string url = server.base_url() + kPath;
    // A function and not a finished request, because the resend needs a new request that carries
    // the renewed token.
    RequestBuilder build = [url](const std::string& token) {
      HttpRequest request = HttpRequest::get(url);
      request.bearer(token);
      return request;
    };
    return runtime::block_on(send_renewing_once(http, auth, std::move(build), std::move(options)));
  }

  std::vector<std::string> bearers() {
    std::vector<std::string> out;
    // A request without a token still takes its place in the list, so a missing bearer cannot go
    // unnoticed.
    for (const auto& r : server.requests(kPath)) out.push_back(r.bearer().value_or("(none)"));
    return out;
  }

  FakeServer server;
  std::shared_ptr<auth::TokenManager> tokens =
      std::make_shared<auth::TokenManager>(std::make_shared<platform::testing::MemoryKeychain>());
  std::shared_ptr<HttpClient> http = std::make_shared<HttpClient>(HttpClientSettings::server());
  auth::RefreshContext auth;
  std::string first_token;
};

TEST_F(RenewingSendTest, A401RenewsOnceAndTheResendCarriesTheNewToken) {
  struct Case {
    const char* label;
    std::vector<Reply> answers;  // to the sends of kPath, in order
    int status;                  // of the answer returned
    std::string body;
    bool after_renewal;
    std::size_t refreshes;
  };
  const Case cases[] = {
      {"an answer other than 401 is returned as it is", {Reply::text(500, "down")}, 500, "down", false, 0},
      {"401 then success", {Reply::json(401, "{}"), Reply::text(200, "fine")}, 200, "fine", true, 1},
      {"a second 401 is returned, not renewed again",
       {Reply::json(401, "{}"), Reply::text(401, "still refused"), Reply::text(200, "never asked")},
       401,
       "still refused",
       true,
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // All rows share one fixture. Answers left in the queue, such as "never asked" in the last
    // row, and logged requests would otherwise count towards a following row.
    server.clear_scripts();
    server.clear_log();
    // A row with a renewal leaves the renewed token stored, so each row puts the first one back.
    ASSERT_TRUE(runtime::block_on(tokens->set(first_token)));
    for (const auto& a : c.answers) server.enqueue("GET", kPath, a);
    server.set_issued_token("renewed.token.value");

    auto answer = send();
    ASSERT_TRUE(answer) << answer.error().debug();
    EXPECT_EQ(answer->response.status, c.status);
    EXPECT_EQ(answer->response.body, c.body);
    EXPECT_EQ(answer->after_renewal, c.after_renewal);
    EXPECT_EQ(server.request_count(kRefresh), c.refreshes);
    // One entry for each send: a renewal means two sends, the first with the old token and the
    // second with the new one. The last entry is also the token the answer must report.
    const std::vector<std::string> expected =
        c.after_renewal ? std::vector<std::string>{first_token, "renewed.token.value"}
                        : std::vector<std::string>{first_token};
    EXPECT_EQ(bearers(), expected);
    EXPECT_EQ(answer->token, expected.back());
  }
}

// The three parts run in order on one fixture, and the second relies on the state the first leaves
// behind.
TEST_F(RenewingSendTest, FailuresAroundTheRenewalAreReported) {
  // A renewal refused after the 401: its error, and no resend.
  server.enqueue("GET", kPath, Reply::json(401, "{}"));
  server.enqueue("POST", kRefresh, Reply::json(401, "{}"));
  auto refused = send();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::AuthError);
  EXPECT_EQ(refused.error().message(), "Refresh token invalid or expired");
  EXPECT_EQ(server.request_count(kPath), 1u);

  // Signed out: the caller's text, and nothing sent.
  server.clear_log();
  // No token is removed here: the refused renewal above has already left the manager signed out.
  RenewingSendOptions options;
  options.signed_out = "Not signed in here";
  auto signed_out = send(options);
  ASSERT_FALSE(signed_out);
  EXPECT_EQ(signed_out.error().kind(), ErrorKind::AuthError);
  EXPECT_EQ(signed_out.error().message(), "Not signed in here");
  EXPECT_EQ(server.request_count(), 0u);

  // The transport failure of the resend goes through the caller's mapping, marked as the resend.
  ASSERT_TRUE(runtime::block_on(tokens->set(first_token)));
  server.enqueue("GET", kPath, Reply::json(401, "{}"));
  // Only 2 of the 9 body bytes arrive, so the resend fails in transport although its status was
  // 200.
  server.enqueue("GET", kPath, Reply::text(200, "cut short").closing_after(2));
  server.set_issued_token("renewed.token.value");
  RenewingSendOptions mapped;
  // The flag tells the first send from the resend. The prefix brings it into the message, where
  // the test can read it.
  mapped.transport_error = [](const HttpFailure& failure, bool resend) {
    return AppError::NetworkError(std::string(resend ? "resend: " : "first: ") + failure.message);
  };
  auto dropped = send(mapped);
  ASSERT_FALSE(dropped);
  EXPECT_EQ(dropped.error().kind(), ErrorKind::NetworkError);
  EXPECT_TRUE(dropped.error().message().starts_with("resend: ")) << dropped.error().message();
}

}  // namespace
}  // namespace vantrel::api_clients
