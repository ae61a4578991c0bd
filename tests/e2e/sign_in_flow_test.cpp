// A new user's first start in the real program, driven as the user would through WebDriver
// clicks: the two onboarding steps, the server region, the browser sign-in at the identity
// provider, the shell with the signed-in badge; then a restart that finds the token in the
// keychain and opens the shell in the view the user left.

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "auth/token_persistence.hpp"
#include "fake_control.hpp"
#include "page.hpp"
#include "platform/keychain.hpp"
#include "program_fixture.hpp"
#include "tray_menu.hpp"

namespace vantrel::e2e {
namespace {

namespace fs = std::filesystem;

const std::string kMainNavigation = "//nav[@aria-label='Main navigation']";

std::string nav_button(std::string_view label) {
  return kMainNavigation + "//button[normalize-space(.)=" + page::xpath_literal(label) + "]";
}

std::string header_title(std::string_view title) {
  return "//header//h1[normalize-space(.)=" + page::xpath_literal(title) + "]";
}

std::optional<std::string> keychain_token() {
  auto entry = platform::system_keychain()->open(auth::kKeychainService, auth::kKeychainAccount);
  if (!entry) return std::nullopt;
  auto secret = (*entry)->get_password();
  if (!secret) return std::nullopt;
  return *secret;
}

TEST_F(ProgramTest, FreshStartWalksOnboardingRegionAndSignInThenARestartKeepsTheUserAndTheView) {
  // Region detection waits at the fake until the test opens its gate, as on a slow network, so
  // the page finds no server chosen yet whatever the machine's pace; the program is told to wait
  // for the detection's answers for as long as the test takes.
  for (const char* path : {"/api/geo", "/cdn-cgi/trace"}) {
    auto scripted = script_fake_reply(
        fake_url, {{"method", "GET"}, {"path", path}, {"status", 404}, {"hold", "region-detection"}, {"fixed", true}});
    ASSERT_TRUE(scripted) << scripted.error();
  }
  ASSERT_FALSE(fs::exists(data_home / "com.vantrel"));
  ASSERT_NO_FATAL_FAILURE(launch({.env = {{"VANTREL_DEV_REGION_DETECTION_TIMEOUT_MS", "600000"}}}));
  WebDriverSession& s = *session;

  // Onboarding: the welcome, then the background and tray step.
  ASSERT_PAGE(page::wait_for(s, page::text("Welcome to Vantrel")));
  ASSERT_PAGE(page::click(s, page::button("Continue to Login")));
  ASSERT_PAGE(page::wait_for(s, page::text("Background Operation & System Tray")));
  ASSERT_PAGE(page::click(s, page::button("Continue")));

  // The region chooser; Continue waits for a choice.
  auto chooser = page::wait_for(s, page::text("Choose Your Server Region"));
  ASSERT_TRUE(chooser) << "no region chooser (did the start-up choose a server before the page asked?): "
                       << chooser.error();
  auto proceed = page::wait_for(s, page::button("Continue"));
  ASSERT_TRUE(proceed) << proceed.error();
  auto enabled = s.element_enabled(*proceed);
  ASSERT_TRUE(enabled) << enabled.error();
  EXPECT_FALSE(*enabled) << "Continue is enabled before a region is chosen";
  ASSERT_PAGE(page::click(s, page::role("combobox", "Server region")));
  ASSERT_PAGE(page::click(s, page::role("option", "EU")));
  ASSERT_PAGE(page::click(s, page::button("Continue")));

  // The sign-in page; the region choice is stored.
  ASSERT_PAGE(page::wait_for(s, page::text("Sign in with your preferred provider")));
  auto held = fake_held(fake_url, "region-detection");
  ASSERT_TRUE(held) << held.error();
  EXPECT_EQ(*held, 1u) << "the start-up's region detection is not waiting for its answer";

  // The detection ends now; the start-up keeps the server the user chose meanwhile.
  auto opened = open_fake_gate(fake_url, "region-detection");
  ASSERT_TRUE(opened) << opened.error();
  const std::string kept_line = "Server selected during start-up kept: " + fake_url;
  bool detection_kept = false;
  for (auto until = std::chrono::steady_clock::now() + kHangGuard; !detection_kept && std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(100ms))
    detection_kept = program.log_text().find(kept_line) != std::string::npos;
  ASSERT_TRUE(detection_kept) << "the start-up did not keep the chosen server after its detection ended:\n" << logs();
  auto selected = invoke("get_selected_server_url_command");
  ASSERT_TRUE(selected) << selected.error();
  EXPECT_EQ(selected->value, fake_url) << selected->describe();
  auto onboarded = invoke("is_onboarding_completed_command");
  ASSERT_TRUE(onboarded) << onboarded.error();
  EXPECT_EQ(onboarded->value, true) << onboarded->describe();

  ASSERT_PAGE(page::click(s, page::button("Google")));
  const std::string sign_in_prefix = fake_url + "/auth/auth0/initiate-login?";
  std::optional<std::string> sign_in_url;
  for (auto until = std::chrono::steady_clock::now() + kHangGuard; !sign_in_url && std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(100ms)) {
    for (const auto& url : opened_urls())
      if (url.starts_with(sign_in_prefix)) sign_in_url = url;
  }
  ASSERT_TRUE(sign_in_url) << "the program opened no sign-in page; it opened: " << testing::PrintToString(opened_urls());
  EXPECT_EQ(query_value(*sign_in_url, "connection"), "google-oauth2");
  EXPECT_EQ(query_value(*sign_in_url, "redirect_uri"), fake_url + "/auth/auth0/callback");

  // The user signs in at the provider in the browser; the page's next check takes it up.
  auto landed = sign_in_as_browser(*sign_in_url, kHangGuard);
  ASSERT_TRUE(landed) << landed.error();
  ASSERT_PAGE(page::wait_for(s, page::text("Authenticated")));
  ASSERT_PAGE(page::wait_present(s, page::text("user@example.com")));
  ASSERT_PAGE(page::wait_gone(s, page::text("Sign in with your preferred provider")));
  auto shot = save_screenshot("e2e-signed-in-shell");
  ASSERT_TRUE(shot) << shot.error();
  EXPECT_EQ(test_support::read_file(*shot).substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));

  // The code was exchanged once, with the verifier, and the token sits in the keychain.
  auto exchanges = fake_requests(fake_url, "/oauth/token");
  ASSERT_TRUE(exchanges) << exchanges.error();
  EXPECT_EQ(exchanges->size(), 1u);
  auto token = keychain_token();
  ASSERT_TRUE(token && !token->empty()) << "no token in the keychain after the sign-in";
  auto jwt = invoke("get_app_jwt");
  ASSERT_TRUE(jwt) << jwt.error();
  EXPECT_EQ(jwt->value, *token) << jwt->describe();

  // The user moves to the Account view; the page stores it.
  ASSERT_PAGE(page::click(s, nav_button("Account")));
  ASSERT_PAGE(page::wait_for(s, header_title("Account")));
  std::string stored_view;
  for (auto until = std::chrono::steady_clock::now() + kHangGuard;
       stored_view != "account" && std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(200ms)) {
    auto state = invoke("get_key_value_command", {{"key", "state_v1"}});
    if (!state || !state->ok || !state->value.is_string()) continue;
    Json parsed = Json::parse(state->value.get<std::string>(), nullptr, false);
    if (parsed.is_object()) stored_view = parsed.value("activeView", "");
  }
  EXPECT_EQ(stored_view, "account");

  // Quit from the tray and start again on the same data folder and keychain.
  auto quit = click_tray_item(program.pid(), "Quit", kHangGuard);
  ASSERT_TRUE(quit) << quit.error();
  auto code = program.wait_exit(kHangGuard);
  ASSERT_TRUE(code) << "the program did not end after Quit";
  EXPECT_EQ(*code, 0);
  const std::size_t opened_before = opened_urls().size();
  auto before_restart = fake_requests(fake_url, "/api/auth/userinfo");
  ASSERT_TRUE(before_restart) << before_restart.error();

  ASSERT_NO_FATAL_FAILURE(launch());
  WebDriverSession& again = *session;
  ASSERT_PAGE(page::wait_for(again, page::text("Authenticated")));
  ASSERT_PAGE(page::wait_for(again, header_title("Account")));
  auto current = page::displayed(again, nav_button("Account"));
  ASSERT_TRUE(current && !current->empty()) << (current ? "no Account button" : current.error());
  auto marked = again.element_attribute(current->front(), "aria-current");
  ASSERT_TRUE(marked) << marked.error();
  EXPECT_EQ(marked->value_or(""), "page");
  for (const char* gone : {"Welcome to Vantrel", "Choose Your Server Region", "Sign in with your preferred provider"}) {
    auto shown = page::displayed(again, page::text(gone));
    ASSERT_TRUE(shown) << shown.error();
    EXPECT_TRUE(shown->empty()) << "\"" << gone << "\" is shown after the restart";
  }

  // The stored token was checked at the server, and nothing was opened for a new sign-in.
  auto checks = fake_requests(fake_url, "/api/auth/userinfo");
  ASSERT_TRUE(checks) << checks.error();
  ASSERT_GT(checks->size(), before_restart->size()) << "the stored token was not checked after the restart";
  EXPECT_EQ(checks->back().header("Authorization").value_or(""), "Bearer " + *token);
  auto kept = invoke("get_app_jwt");
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_EQ(kept->value, *token) << kept->describe();
  EXPECT_EQ(opened_urls().size(), opened_before);

  // Signed in, the start loads the fake's runtime configuration with the stored token, and logs
  // nothing at error level.
  bool loaded = false;
  for (auto until = std::chrono::steady_clock::now() + kHangGuard; !loaded && std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(200ms))
    loaded = program.log_text().find("Runtime AI configuration loaded after API client initialization") != std::string::npos;
  EXPECT_TRUE(loaded) << "the signed-in start did not load the runtime configuration:\n" << logs();
  auto configuration = fake_requests(fake_url, "/api/config/desktop-runtime-config");
  ASSERT_TRUE(configuration) << configuration.error();
  ASSERT_FALSE(configuration->empty());
  EXPECT_EQ(configuration->back().header("Authorization").value_or(""), "Bearer " + *token);
  auto errors = error_lines();
  EXPECT_TRUE(errors.empty()) << "error-level lines on a signed-in start:\n" << testing::PrintToString(errors);

  auto restarted = save_screenshot("e2e-signed-in-shell-after-restart");
  ASSERT_TRUE(restarted) << restarted.error();
}

}  // namespace
}  // namespace vantrel::e2e
