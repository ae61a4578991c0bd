// Browser sign-in, sign-out and the token commands through the command table on a headless
// application, against the fake server and its fake identity provider.
#include <cstdlib>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "headless/scoped_env.hpp"
#include "api_clients/client_slots.hpp"
#include "app_state/app_state.hpp"
#include "auth/auth0_flow.hpp"
#include "auth/pkce.hpp"
#include "commands/command_table.hpp"
#include "fake_server.hpp"
#include "headless/headless_app.hpp"
#include "headless/process_guards.hpp"
#include "platform/testing/memory_keychain.hpp"
#include "platform/testing/recording_url_opener.hpp"
#include "runtime/runtime.hpp"

namespace vantrel::auth {
namespace {

using fake_server::FakeServer;
using fake_server::make_jwt;
using fake_server::Reply;
using fake_server::unix_now;
using Json = nlohmann::json;

// Has no blanks around it, so the bootstrap test can add some and still expect exactly this value
// to be stored.
constexpr const char* kLocalToken = "local-test-token-0123456789abcdef0123";

using vantrel::test_support::ScopedEnv;

// Query pairs of a URL, in order, still encoded.
std::vector<std::pair<std::string, std::string>> query_pairs(const std::string& url) {
  // Without a question mark the result is empty. A key without an equals sign gets an empty value,
  // and a value keeps any further equals signs: "?a=1&b&c=x=y" gives a with 1, b with nothing and
  // c with "x=y".
  std::vector<std::pair<std::string, std::string>> out;
  auto q = url.find('?');
  std::string rest = q == std::string::npos ? "" : url.substr(q + 1);
  while (!rest.empty()) {
    auto amp = rest.find('&');
    std::string pair = rest.substr(0, amp);
    auto eq = pair.find('=');
    out.emplace_back(pair.substr(0, eq), eq == std::string::npos ? "" : pair.substr(eq + 1));
    // With no further ampersand the pair just taken was the last one. Going on would add one to
    // npos, wrap to zero and read the same text forever.
    if (amp == std::string::npos) break;
    rest = rest.substr(amp + 1);
  }
  return out;
}

// Puts a headless application, the fake server and the objects they share into one fixture. The
// application is given the same token manager, client slot and URL opener that the test holds, so
// a test can run a command and then look directly at the stored token, the requests made or the
// addresses opened.
class AuthCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The two extra slashes must not show up later: the sign-in test expects the base address to
    // be followed directly by a single slash and the path.
    app_state->set_server_url(server.base_url() + "//");
    config.tenant_host = "tenant.example";
    config.client_id = "VantrelDesktopClient000000000001";
    config.audience = "https://vantrel.com";
    // The code exchange takes its address from this config, so this line sends it to the fake
    // server.
    config.origin = server.base_url();

    RefreshContext ctx;
    ctx.tokens = tokens;
    ctx.http = app_state->client();
    // Looks the address up at each call instead of fixing it now, so a later set_server_url takes
    // effect. The closure owns a share of the state and keeps it alive.
    ctx.server_url = [s = app_state] { return s->get_server_url(); };
    runtime::block_on(slot->replace(std::make_shared<api_clients::ServerProxyClient>(server.base_url(), ctx)));

    framework::Builder builder;
    builder.manage(app_state);
    builder.manage(tokens);
    builder.manage(slot);
    // The application gets its own copy of the config, so a test that changes the fixture's config
    // afterwards does not change what the commands use.
    builder.manage(std::make_shared<Auth0Config>(config));
    // Passed on as the interface type, while the fixture keeps the recording type in order to read
    // the opened addresses.
    builder.manage(std::shared_ptr<platform::UrlOpener>(opener));
    ASSERT_TRUE(install_command_table(builder));
    app = std::make_unique<test_support::HeadlessApp>(std::move(builder));
    ASSERT_TRUE(app->ready());
  }

  // Asks the token manager directly and not through a command, so the commands are checked against
  // an independent view. No value means signed out.
  std::optional<std::string> token() { return *runtime::block_on(tokens->get()); }
  // Passing no value clears the token. A fatal check returns from this helper only, so the calling
  // test still goes on.
  void store(std::optional<std::string> t) { ASSERT_TRUE(runtime::block_on(tokens->set(std::move(t)))); }

  // start_auth0_login_flow, then the browser visits the sign-in page.
  std::pair<std::string, std::string> start(Json args = Json::object()) {
    // The command answers with an array of two: the address to open, then the polling ID.
    auto r = app->invoke("start_auth0_login_flow", args);
    EXPECT_TRUE(r.ok) << r.text;
    std::string url = r.value.at(0), pid = r.value.at(1);
    // Stands in for the browser. Loading the page is how the fake server learns of the attempt, so
    // the tests can afterwards find and complete it by its polling ID.
    auto page = runtime::block_on(app_state->client()->send(api_clients::HttpRequest::get(url)));
    EXPECT_TRUE(page && page->status == 200);
    return {url, pid};
  }
  // Does a single poll and, when the sign-in is ready, the exchange as well. A null value means
  // the user has not finished yet.
  test_support::InvokeResult check(const std::string& pid) {
    return app->invoke("check_auth_status_and_exchange_token", {{"pollingId", pid}});
  }

  // Members are destroyed in reverse order, so the application goes first and the server last,
  // after everything that might still talk to it.
  FakeServer server;
  std::shared_ptr<TokenManager> tokens =
      std::make_shared<TokenManager>(std::make_shared<platform::testing::MemoryKeychain>());
  std::shared_ptr<app_state::AppState> app_state = std::make_shared<app_state::AppState>(
      std::make_shared<api_clients::HttpClient>(api_clients::HttpClientSettings::app_state()));
  std::shared_ptr<api_clients::ServerProxyClientSlot> slot = std::make_shared<api_clients::ServerProxyClientSlot>();
  std::shared_ptr<platform::testing::RecordingUrlOpener> opener =
      std::make_shared<platform::testing::RecordingUrlOpener>();
  Auth0Config config;
  std::unique_ptr<test_support::HeadlessApp> app;
};

TEST(Pkce, Rfc7636VectorRandomValuesAndConstantTimeCompare) {
  EXPECT_EQ(pkce_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  auto pair = generate_pkce_pair();
  ASSERT_TRUE(pair);
  // 32 bytes make 43 characters of base64url without padding, since 256 bits divided by 6 is 42.7,
  // rounded up. By the same sum 16 bytes make the 22 characters expected of the CSRF token.
  EXPECT_EQ(pair->verifier.size(), 43u);
  EXPECT_EQ(pair->challenge, pkce_challenge(pair->verifier));
  EXPECT_EQ(generate_csrf_token()->size(), 22u);
  auto id = *generate_polling_id();
  EXPECT_EQ(id.size(), 36u);
  // In the 8-4-4-4-12 layout the third group starts at index 14, and its first digit is the UUID
  // version, here 4 for random.
  EXPECT_EQ(id[14], '4');
  EXPECT_NE(*generate_polling_id(), id);
  EXPECT_TRUE(constant_time_equals("abc", "abc"));
  EXPECT_FALSE(constant_time_equals("abc", "abd"));
  // Texts of different length are unequal even when one is the start of the other.
  EXPECT_FALSE(constant_time_equals("abc", "abcd"));
  EXPECT_FALSE(constant_time_equals("", "a"));
}

TEST_F(AuthCommandsTest, FakeIdentityProviderChecksTheVerifierOfTheRfcVector) {
  // The same redirect address is used for the page visit and for each exchange, so the verifier is
  // the only thing that differs between the refused and the accepted call.
  std::string redirect = redirect_uri_for(server.base_url());
  // Visits the page by hand instead of through the command, because the command makes up its own
  // verifier and the test needs a challenge whose verifier is known.
  auto page = runtime::block_on(app_state->client()->send(api_clients::HttpRequest::get(api_clients::build_url(
      server.base_url(), "/auth/auth0/initiate-login",
      {{"pid", "p1"}, {"challenge", "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM"}, {"challenge_method", "S256"},
       {"client_id", config.client_id}, {"redirect_uri", redirect}}))));
  ASSERT_TRUE(page);
  ASSERT_TRUE(server.complete_sign_in("p1", "code-0123456789"));
  // The wrong verifier has the usual 43 characters, so it fails on content and not on length. The
  // refusal must not use up the code, since the right verifier succeeds with it next.
  auto wrong = runtime::block_on(exchange_authorization_code(config, "code-0123456789", "x" + std::string(42, 'y'), redirect));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().kind(), ErrorKind::ExternalServiceError);
  EXPECT_TRUE(wrong.error().message().starts_with("Token exchange failed: ")) << wrong.error().message();
  auto right = runtime::block_on(
      exchange_authorization_code(config, "code-0123456789", "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk", redirect));
  ASSERT_TRUE(right) << right.error().display();
  EXPECT_EQ(right->access_token, "idp-access-token");
  EXPECT_EQ(right->refresh_token, "idp-refresh-token");
  // The code is accepted once.
  EXPECT_FALSE(runtime::block_on(
      exchange_authorization_code(config, "code-0123456789", "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk", redirect)));
}

TEST_F(AuthCommandsTest, SignInUrlCarriesTheQueryInOrder) {
  auto [url, pid] = start();
  EXPECT_TRUE(url.starts_with(server.base_url() + "/auth/auth0/initiate-login?")) << url;
  auto pairs = query_pairs(url);
  std::vector<std::string> keys;
  for (auto& p : pairs) keys.push_back(p.first);
  // Compares the whole list, so a missing, added or moved parameter fails.
  EXPECT_EQ(keys, (std::vector<std::string>{"pid", "csrf_token", "challenge", "challenge_method", "client_id",
                                            "audience", "scope", "redirect_uri"}));
  EXPECT_EQ(pairs[0].second, pid);
  EXPECT_EQ(pairs[1].second.size(), 22u);
  EXPECT_EQ(pairs[2].second.size(), 43u);
  // Spaces in the scope are written as plus signs, which is visible because query_pairs does not
  // decode.
  EXPECT_EQ(pairs[6].second, "openid+profile+email+offline_access");
  EXPECT_EQ(pairs[7].second, "http%3A%2F%2F127.0.0.1%3A" + std::to_string(server.port()) + "%2Fauth%2Fauth0%2Fcallback");
  auto record = server.sign_in(pid);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->challenge_method, "S256");

  // A provider hint is added as one more pair at the end. An empty hint is still a hint and gives
  // an empty connection value, while a number is refused with an error that names the argument.
  auto hinted = app->invoke("start_auth0_login_flow", {{"providerHint", "google-oauth2"}});
  EXPECT_EQ(query_pairs(hinted.value.at(0)).back(), (std::pair<std::string, std::string>{"connection", "google-oauth2"}));
  auto empty = app->invoke("start_auth0_login_flow", {{"providerHint", ""}});
  EXPECT_EQ(query_pairs(empty.value.at(0)).back(), (std::pair<std::string, std::string>{"connection", ""}));
  auto bad = app->invoke("start_auth0_login_flow", {{"providerHint", 5}});
  EXPECT_FALSE(bad.ok);
  EXPECT_NE(bad.error_text().find("providerHint"), std::string::npos) << bad.text;
}

TEST_F(AuthCommandsTest, FullSignInPollsNullWhilePendingThenStoresTheToken) {
  std::string issued = make_jwt(unix_now() + 3600);
  // Set before the sign-in completes, because this is the token that the final step must end up
  // storing.
  server.set_issued_token(issued);
  auto [url, pid] = start();
  auto pending = check(pid);
  ASSERT_TRUE(pending.ok) << pending.text;
  EXPECT_TRUE(pending.value.is_null());
  // A queued reply stands in for the server's own answer to the next poll. The status is compared
  // with its case, so "READY" still counts as pending.
  server.enqueue("GET", "/auth0/poll-status", Reply::json(200, R"({"status":"READY"})"));
  EXPECT_TRUE(check(pid).value.is_null());

  ASSERT_TRUE(server.complete_sign_in(pid, "auth-code-12345"));
  auto done = check(pid);
  ASSERT_TRUE(done.ok) << done.text;
  // The answer is the signed-in user alone; the token never reaches the page here.
  EXPECT_EQ(done.value["email"], "user@example.com");
  EXPECT_FALSE(done.value.contains("token"));
  // The application token from the server is stored, not the provider's access token.
  EXPECT_EQ(token(), issued);
  // The provider's tokens went to finalize-login, with no bearer.
  auto finalize = server.requests("/auth0/finalize-login");
  ASSERT_EQ(finalize.size(), 1u);
  EXPECT_EQ(finalize[0].body, R"({"auth0_id_token":"idp-access-token","auth0_refresh_token":"idp-refresh-token"})");
  EXPECT_FALSE(finalize[0].header("Authorization"));
  auto exchange = server.requests("/oauth/token");
  ASSERT_EQ(exchange.size(), 1u);
  EXPECT_EQ(exchange[0].header("Accept"), "application/json");

  // A finished attempt is forgotten, so polling again with the same ID gives the same error as an
  // ID that was never issued.
  auto again = check(pid);
  EXPECT_EQ(again.error_code(), "VALIDATION_ERROR");
  EXPECT_EQ(again.error_message(), "Validation error: Polling ID not found or expired");
}

TEST_F(AuthCommandsTest, WrongOrShortCodeAndCsrfAreRefusedAndTheAttemptStays) {
  auto [url, pid] = start();
  // Read from the server's record of the page visit, so the cases can echo the right value or a
  // slightly changed one.
  std::string csrf = server.sign_in(pid)->csrf_token;
  struct Case {
    std::string code;
    std::optional<std::string> echo;
    std::string code_name;
    std::string message;
  };
  // Keeps the first 21 of 22 characters and swaps the last, so a comparison that stopped early
  // would miss the difference.
  std::string last_differs = csrf.substr(0, 21) + (csrf[21] == 'A' ? "B" : "A");
  // The code is checked before the CSRF token: 9 characters are too short, while 10 pass and let
  // the token check speak. A token of 15 characters is too short, and empty values get the format
  // message instead of the length one.
  for (const Case& c : std::vector<Case>{
           {"123456789", csrf, "VALIDATION_ERROR", "Validation error: Invalid authorization code length"},
           {"", csrf, "VALIDATION_ERROR", "Validation error: Invalid authorization code format"},
           {"1234567890", std::string(15, 'a'), "SECURITY_ERROR", "Security error: Invalid CSRF token length"},
           {"1234567890", std::string(""), "SECURITY_ERROR", "Security error: Invalid CSRF token format"},
           {"1234567890", last_differs, "SECURITY_ERROR", "Security error: CSRF token mismatch"},
       }) {
    // Completes the same attempt again with new values in each round, which works because a
    // refusal leaves the attempt in place.
    ASSERT_TRUE(server.complete_sign_in(pid, c.code, c.echo));
    auto r = check(pid);
    EXPECT_FALSE(r.ok) << c.message;
    EXPECT_EQ(r.error_code(), c.code_name) << c.message;
    EXPECT_EQ(r.error_message(), c.message);
  }
  // These replies are written by hand to leave out one member each: first the code, then the CSRF
  // token.
  server.enqueue("GET", "/auth0/poll-status", Reply::json(200, R"({"status":"ready","csrfToken":"x"})"));
  EXPECT_EQ(check(pid).error_message(), "Validation error: Authorization code missing");
  server.enqueue("GET", "/auth0/poll-status", Reply::json(200, R"({"status":"ready","authorizationCode":"1234567890"})"));
  EXPECT_EQ(check(pid).error_message(), "Validation error: CSRF token missing");
  // None of the refusals above may get as far as the provider, so no code has been spent so far.
  EXPECT_EQ(server.request_count("/oauth/token"), 0u);
  EXPECT_FALSE(token());

  // Finalize-login refused: the attempt stays, nothing is stored, a later call completes.
  ASSERT_TRUE(server.complete_sign_in(pid, "auth-code-12345"));
  // Fails the step after the exchange, when the provider has already accepted the code but no
  // application token has arrived.
  server.enqueue("POST", "/auth0/finalize-login", Reply::text(500, "server down"));
  auto refused = check(pid);
  EXPECT_EQ(refused.error_code(), "EXTERNAL_SERVICE_ERROR");
  EXPECT_EQ(refused.error_message(), "External service error: Finalize login error: server down");
  EXPECT_FALSE(token());
  // The code was redeemed once: the provider refuses it a second time.
  auto reused = check(pid);
  EXPECT_TRUE(reused.error_message().starts_with("External service error: Token exchange failed: ")) << reused.text;
  // A fresh code on the same polling ID completes the sign-in, which shows that the failed attempt
  // was kept along with its verifier.
  ASSERT_TRUE(server.complete_sign_in(pid, "auth-code-67890"));
  EXPECT_TRUE(check(pid).ok);

  // Well formed but never handed out, so the lookup fails and not the format.
  auto unknown = check("00000000-0000-4000-8000-000000000000");
  EXPECT_EQ(unknown.error_message(), "Validation error: Polling ID not found or expired");
}

TEST_F(AuthCommandsTest, StalledIdentityProviderIsBounded) {
  auto [url, pid] = start();
  ASSERT_TRUE(server.complete_sign_in(pid, "auth-code-12345"));
  server.enqueue("POST", "/oauth/token", Reply::hanging());
  // Changes a copy and calls the exchange directly, because the application holds its own config
  // with the longer limit. 300 milliseconds keep the test short.
  Auth0Config quick = config;
  quick.exchange_timeout = std::chrono::milliseconds(300);
  auto exchange = runtime::block_on(exchange_authorization_code(quick, "auth-code-12345", "v", redirect_uri_for(server.base_url())));
  // Released before the fatal check, so the held reply is let go even when the test stops there.
  server.release_hanging();
  ASSERT_FALSE(exchange);
  EXPECT_TRUE(exchange.error().message().starts_with("Token exchange failed: ")) << exchange.error().message();
  EXPECT_EQ(Auth0Config::built_in().exchange_timeout, std::chrono::seconds(30));
}

TEST_F(AuthCommandsTest, LogoutWithAndWithoutAToken) {
  // The return address is escaped as a query value, while the origin and path in front of it stay
  // plain.
  const std::string expected_url = server.base_url() + "/v2/logout?client_id=" + config.client_id +
                                   "&returnTo=http%3A%2F%2F127.0.0.1%3A" + std::to_string(server.port()) +
                                   "%2Fauth%2Fauth0%2Flogged-out";
  // With no token there is nothing to end on the server, so no logout request is sent, but the
  // browser is still sent to the provider's logout page.
  auto r = app->invoke("logout_auth0");
  ASSERT_TRUE(r.ok) << r.text;
  EXPECT_TRUE(r.value.is_null());
  EXPECT_EQ(server.request_count("/api/auth/logout"), 0u);
  EXPECT_EQ(opener->urls(), std::vector<std::string>{expected_url});

  std::string signed_in = make_jwt(unix_now() + 3600);
  store(signed_in);
  // The server's refusal must not stop the sign-out: the command succeeds, the token is cleared
  // and the browser opens a second time.
  server.enqueue("POST", "/api/auth/logout", Reply::json(500, "{}"));
  ASSERT_TRUE(app->invoke("logout_auth0").ok);
  auto calls = server.requests("/api/auth/logout");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].bearer(), signed_in);
  EXPECT_FALSE(token());
  EXPECT_EQ(opener->urls().size(), 2u);

  // When the browser cannot be opened the command reports it, yet the token is already gone, so
  // the user is signed out locally either way.
  opener->refuse_with("no browser");
  store(signed_in);
  auto failed = app->invoke("logout_auth0");
  EXPECT_EQ(failed.error_code(), "EXTERNAL_SERVICE_ERROR");
  EXPECT_EQ(failed.error_message(), "External service error: Failed to open logout URL: no browser");
  EXPECT_FALSE(token());
}

TEST_F(AuthCommandsTest, TokenCommandsThroughTheDispatcher) {
  auto none = app->invoke("get_app_jwt");
  ASSERT_TRUE(none.ok);
  EXPECT_TRUE(none.value.is_null());
  // The text is stored as given; it need not have the form of a JWT.
  ASSERT_TRUE(app->invoke("set_app_jwt", {{"token", "abc"}}).ok);
  EXPECT_EQ(app->invoke("get_app_jwt").value, "abc");
  ASSERT_TRUE(app->invoke("set_app_jwt").ok);  // the key left out clears like null
  EXPECT_FALSE(token());
  // A number is turned down while the arguments are read, with an error that names both the
  // argument and the command.
  auto bad = app->invoke("set_app_jwt", {{"token", 1}});
  EXPECT_FALSE(bad.ok);
  EXPECT_NE(bad.error_text().find("invalid args `token` for command `set_app_jwt`"), std::string::npos) << bad.text;

  // Renewal: success stores the new token; a 401 clears it and is a SerializableError.
  std::string renewed = make_jwt(unix_now() + 7200);
  // The new token expires an hour later than the stored one, so the two differ and the comparison
  // shows that it was replaced.
  server.set_issued_token(renewed);
  store(make_jwt(unix_now() + 3600));
  ASSERT_TRUE(app->invoke("refresh_app_jwt_auth0").ok);
  EXPECT_EQ(token(), renewed);
  server.enqueue("POST", "/api/auth0/refresh-app-token", Reply::json(401, "{}"));
  auto refused = app->invoke("refresh_app_jwt_auth0");
  EXPECT_EQ(refused.error_code(), "AUTH_ERROR");
  EXPECT_EQ(refused.error_message(), "Authentication error: Refresh token invalid or expired");
  EXPECT_FALSE(token());

  // The user information through the client slot; an empty slot.
  store(make_jwt(unix_now() + 3600));
  auto user = app->invoke("get_user_info_with_app_jwt");
  ASSERT_TRUE(user.ok) << user.text;
  // Compares the raw text, which fixes the order of the keys as well as their values.
  EXPECT_EQ(user.text, R"({"id":"user-1","email":"user@example.com","name":"Test User","role":"user"})");
  // Empties the shared slot, so the command finds no client and must report that instead of using
  // an old one.
  runtime::block_on(slot->replace(nullptr));
  auto empty = app->invoke("get_user_info_with_app_jwt");
  EXPECT_EQ(empty.error_code(), "INITIALIZATION_ERROR");
  EXPECT_EQ(empty.error_message(), "Initialization error: Server proxy client not available");
}

TEST_F(AuthCommandsTest, UserInfoThatNeverArrivesTimesOut) {
  store(make_jwt(unix_now() + 3600));
  server.enqueue("GET", "/api/auth/userinfo", Reply::hanging());
  std::optional<vantrel::test_support::ScopedTimeScale> fast(std::in_place, 0.001);  // the 10 s bound on the runtime's clock
  auto r = app->invoke("get_user_info_with_app_jwt");
  // Normal time returns before the held reply is released, so only the command itself runs on the
  // shortened clock, where 10 seconds last about 10 milliseconds.
  fast.reset();
  server.release_hanging();
  EXPECT_EQ(r.error_code(), "NETWORK_ERROR");
  EXPECT_EQ(r.error_message(), "Network error: Timeout fetching user info from server");
}

TEST_F(AuthCommandsTest, LocalTestTokenBootstrapAndRefreshSkip) {
  // Blanks around the value and upper case are accepted on purpose, so this also tests how the
  // switch is read.
  ScopedEnv enable("VANTREL_ENABLE_LOCAL_TEST_AUTH", std::string(" TRUE "));
  ScopedEnv local("VANTREL_LOCAL_TEST_AUTH_TOKEN", std::string(kLocalToken));

  // A token that differs from the configured one is refused, and nothing may be stored.
  auto mismatch = app->invoke("bootstrap_local_test_auth_token", {{"token", "other"}});
  EXPECT_EQ(mismatch.error_code(), "AUTH_ERROR");
  EXPECT_EQ(mismatch.error_message(), "Authentication error: Provided local test auth token does not match configured token");
  EXPECT_FALSE(token());
  // A missing token, an empty one and one with blanks around it must all lead to the configured
  // token being stored without the blanks.
  for (Json args : {Json::object(), Json{{"token", ""}}, Json{{"token", std::string("  ") + kLocalToken + " "}}}) {
    // Clears the token left by the round before, so each form has to store it anew.
    store(std::nullopt);
    auto r = app->invoke("bootstrap_local_test_auth_token", args);
    ASSERT_TRUE(r.ok) << r.text;
    EXPECT_EQ(token(), kLocalToken);
  }
  // Empties the request log so that the count below covers the refresh alone. With the local test
  // token stored, the refresh succeeds without contacting the server.
  server.clear_log();
  ASSERT_TRUE(app->invoke("refresh_app_jwt_auth0").ok);
  EXPECT_EQ(server.request_count(), 0u);

  {
    // Overrides the switch for this block only. The outer value is back when the block ends, which
    // the next check relies on.
    ScopedEnv off("VANTREL_ENABLE_LOCAL_TEST_AUTH", std::string("no"));
    auto r = app->invoke("bootstrap_local_test_auth_token");
    EXPECT_EQ(r.error_message(),
              "Authentication error: Local test auth is not enabled or token is missing. Set "
              "VANTREL_ENABLE_LOCAL_TEST_AUTH=true and VANTREL_LOCAL_TEST_AUTH_TOKEN.");
  }
  // The switch and the token are valid again here, so the remote server address alone causes the
  // refusal.
  app_state->set_server_url("https://api-eu.example.com");
  auto remote = app->invoke("bootstrap_local_test_auth_token", {{"token", kLocalToken}});
  EXPECT_EQ(remote.error_message(),
            "Authentication error: Local test auth token can only be used with a localhost server URL");
}

}  // namespace
}  // namespace vantrel::auth
