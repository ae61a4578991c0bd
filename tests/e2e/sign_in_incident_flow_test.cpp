// A returning user starts the real program while the server has an incident: the start's user
// lookup is answered 503. The sign-in page says what went wrong, the token stays in the keyring
// and nothing clears it; once the server is back, the next start opens the signed-in shell
// without a new sign-in in the browser.

#include <chrono>
#include <optional>
#include <string>

#include "auth/token_persistence.hpp"
#include "fake_control.hpp"
#include "page.hpp"
#include "platform/keychain.hpp"
#include "signed_in_fixture.hpp"
#include "tray_menu.hpp"

namespace vantrel::e2e {
namespace {

std::optional<std::string> keychain_token() {
  auto entry = platform::system_keychain()->open(auth::kKeychainService, auth::kKeychainAccount);
  if (!entry) return std::nullopt;
  auto secret = (*entry)->get_password();
  if (!secret) return std::nullopt;
  return *secret;
}

using SignInIncidentTest = SignedInTest;

TEST_F(SignInIncidentTest, AStartWhoseUserLookupMeetsAServerIncidentKeepsTheSignInForTheNextStart) {
  ASSERT_NO_FATAL_FAILURE(open_signed_in_shell(Json{{"activeView", "account"}}));
  const auto token = keychain_token();
  ASSERT_TRUE(token && !token->empty());
  auto quit = click_tray_item(program.pid(), "Quit", kHangGuard);
  ASSERT_TRUE(quit) << quit.error();
  ASSERT_TRUE(program.wait_exit(kHangGuard)) << "the program did not end after Quit";

  // The server's incident: every user lookup is answered 503.
  auto scripted = script_fake_reply(fake_url, {{"method", "GET"},
                                               {"path", "/api/auth/userinfo"},
                                               {"status", 503},
                                               {"body", "upstream is down"},
                                               {"contentType", "text/plain"},
                                               {"fixed", true}});
  ASSERT_TRUE(scripted) << scripted.error();
  auto before = fake_requests(fake_url, "/api/auth/userinfo");
  ASSERT_TRUE(before) << before.error();

  ASSERT_NO_FATAL_FAILURE(launch());
  ASSERT_PAGE(page::wait_for(*session, page::text("Sign in with your preferred provider")));
  ASSERT_PAGE(page::wait_for(*session, page::text("Server proxy error: Server error: upstream is down")));
  auto during = fake_requests(fake_url, "/api/auth/userinfo");
  ASSERT_TRUE(during) << during.error();
  ASSERT_GT(during->size(), before->size()) << "the start did not look the user up";
  EXPECT_EQ(during->back().header("Authorization").value_or(""), "Bearer " + *token);
  // Nothing cleared the token: neither the page nor the native side.
  auto kept = invoke("get_app_jwt");
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_EQ(kept->value, *token) << kept->describe();
  EXPECT_EQ(keychain_token(), token);

  quit = click_tray_item(program.pid(), "Quit", kHangGuard);
  ASSERT_TRUE(quit) << quit.error();
  ASSERT_TRUE(program.wait_exit(kHangGuard)) << "the program did not end after Quit";

  // The server is back: the next start signs the user in with the kept token.
  auto recovered = script_fake_reply(fake_url, {{"method", "GET"},
                                                {"path", "/api/auth/userinfo"},
                                                {"status", 200},
                                                {"body", R"({"id":"user-1","email":"user@example.com","name":"Test User","role":"user"})"},
                                                {"fixed", true}});
  ASSERT_TRUE(recovered) << recovered.error();
  const std::size_t opened_before = opened_urls().size();
  ASSERT_NO_FATAL_FAILURE(launch());
  ASSERT_PAGE(page::wait_for(*session, page::text("Authenticated")));
  ASSERT_PAGE(page::wait_present(*session, page::text("user@example.com")));
  auto shown = page::displayed(*session, page::text("Sign in with your preferred provider"));
  ASSERT_TRUE(shown) << shown.error();
  EXPECT_TRUE(shown->empty()) << "the sign-in page is shown after the server came back";
  EXPECT_EQ(opened_urls().size(), opened_before) << "a new sign-in was opened in the browser";
  EXPECT_EQ(keychain_token(), token);
}

}  // namespace
}  // namespace vantrel::e2e
