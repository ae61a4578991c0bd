// The signed-in shell in the real program's own web view: axe-core's accessibility rules on the
// four views with a short history, and Enter pressed twice on "Manage billing", typed on the
// display, opening one page and asking the server once.

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "desktop_tools.hpp"
#include "fake_control.hpp"
#include "page.hpp"
#include "signed_in_fixture.hpp"
#include "within.hpp"

namespace vantrel::e2e {
namespace {

using PageRulesTest = SignedInTest;

const std::string kMainNavigation = "//nav[@aria-label='Main navigation']";

// The view's button of the navigation (Voice's also shows the number of transcripts).
std::string nav_button(std::string_view label) {
  const std::string name = page::xpath_literal(label);
  return kMainNavigation + "//button[normalize-space(.)=" + name + " or .//span[normalize-space(.)=" + name + "]]";
}

std::string header_title(std::string_view title) {
  return "//header//h1[normalize-space(.)=" + page::xpath_literal(title) + "]";
}

// A few transcripts and recordings, newest first, so that both lists and their cards show.
Json short_history_state() {
  const long long now_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  Json voice = Json::array();
  Json recordings = Json::array();
  for (int i = 0; i < 6; ++i) {
    voice.push_back({{"id", "note-" + std::to_string(i)}, {"createdAt", now_ms - i * 60'000LL}, {"durationMs", 4'000},
                     {"text", "Note " + std::to_string(i)}, {"languageCode", "en"}, {"pasted", i % 2 == 0}});
    Json attempts = Json::array();
    if (i % 2 == 0) {
      attempts.push_back({{"id", "attempt-" + std::to_string(i)}, {"createdAt", now_ms - i * 60'000LL + 5'000},
                          {"prompt", "Summarise"}, {"status", "done"}, {"result", {{"analysis", "Run " + std::to_string(i)}}}});
    }
    recordings.push_back({{"path", "/nonexistent/recording-" + std::to_string(i) + ".webm"}, {"durationMs", 30'000},
                          {"frameRate", 5}, {"fileSizeBytes", 2'000'000}, {"createdAt", now_ms - i * 60'000LL},
                          {"attempts", attempts}});
  }
  return {{"activeView", "studio"},     {"preferences", Json::object()}, {"recordings", recordings},
          {"selectedPath", nullptr},    {"voiceItems", voice},           {"selectedVoiceId", nullptr},
          {"voicePreferences", nullptr}};
}

// Findings that a name the page must give a control causes: the rule, a piece of the element's
// opening tag, and why it stays.
struct Accepted {
  const char* rule;
  const char* element;
  const char* reason;
};
constexpr Accepted kAccepted[] = {
    {"label-content-name-mismatch", "aria-label=\"Go to Studio\"",
     "the sidebar's product button is named \"Go to Studio\" while it shows the product's initial, name and line"},
    {"label-content-name-mismatch", "aria-label=\"Add payment method\"",
     "the payment badge's button is named \"Add payment method\" while it shows \"No payment method\""},
};

// axe-core's violations on what the page shows, one line each ("rule at element: summary"),
// without the accepted ones; or what kept the engine from running.
Outcome<std::vector<std::string>> axe_violations(WebDriverSession& s) {
  auto present = s.execute("return typeof window.axe === 'object';");
  if (!present) return std::unexpected(present.error());
  if (!present->is_boolean() || !present->get<bool>()) {
    const std::string source = test_support::read_file(VANTREL_AXE_SCRIPT);
    if (source.empty()) return std::unexpected(std::string("no axe-core script at ") + VANTREL_AXE_SCRIPT);
    auto loaded = s.execute(source + "\n;return typeof window.axe === 'object';");
    if (!loaded) return std::unexpected("loading axe-core: " + loaded.error());
    if (!loaded->is_boolean() || !loaded->get<bool>()) return std::unexpected(std::string("axe-core did not load"));
  }
  auto answer = s.execute_async(R"js(const done = arguments[arguments.length - 1];
window.axe.run(document, { resultTypes: ["violations"] }).then(
  (result) => done(result.violations.flatMap((v) => v.nodes.map((n) => ({
    rule: v.id,
    html: n.html.slice(0, n.html.indexOf(">") + 1),
    line: v.id + " at " + n.target.join(" ") + ": " + (n.failureSummary || v.help).replace(/\s+/g, " "),
  })))),
  (error) => done({ error: String(error) }));)js",
                                Json::array(), kHangGuard);
  if (!answer) return std::unexpected(answer.error());
  if (answer->is_object()) return std::unexpected("axe-core failed: " + answer->dump());
  std::vector<std::string> lines;
  for (const Json& finding : *answer) {
    const std::string rule = finding.value("rule", "");
    const std::string html = finding.value("html", "");
    bool accepted = false;
    for (const Accepted& a : kAccepted) accepted = accepted || (rule == a.rule && html.find(a.element) != std::string::npos);
    if (!accepted) lines.push_back(finding.value("line", ""));
  }
  return lines;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += "\n  " + line;
  return text;
}

TEST_F(PageRulesTest, TheFourViewsMeetTheAccessibilityRulesInTheProgramsWebView) {
  ASSERT_NO_FATAL_FAILURE(open_signed_in_shell(short_history_state()));
  WebDriverSession& s = *session;
  ASSERT_TRUE(s.set_script_timeout(kHangGuard));
  struct View {
    const char* label;
    const char* ready;  // an element the view shows once its content is there
  };
  const View views[] = {
      {"Studio", "//*[@data-view='studio']//h2[normalize-space(.)='Analysis Results']"},
      {"Voice", "//*[@data-view='voice']//textarea[@aria-label='Transcript text']"},
      {"Account", "//*[@data-testid='credit-balance' and normalize-space(.)!='—']"},
      {"Settings", "//*[@data-view='settings']//h2[normalize-space(.)='Global Shortcuts']"},
  };
  for (const View& view : views) {
    SCOPED_TRACE(view.label);
    ASSERT_PAGE(page::click(s, nav_button(view.label)));
    ASSERT_PAGE(page::wait_for(s, header_title(view.label)));
    ASSERT_PAGE(page::wait_present(s, view.ready));
    auto violations = axe_violations(s);
    ASSERT_TRUE(violations) << violations.error();
    EXPECT_TRUE(violations->empty()) << view.label << ":" << joined(*violations);
  }
}

TEST_F(PageRulesTest, EnterTwiceOnManageBillingOpensOnePage) {
  Json state = {{"activeView", "account"}, {"preferences", Json::object()}};
  ASSERT_NO_FATAL_FAILURE(open_signed_in_shell(state));
  WebDriverSession& s = *session;
  const std::string manage = "//button[normalize-space(.)='Manage billing']";
  ASSERT_PAGE(page::wait_for(s, header_title("Account")));
  // Enabled once the view's first billing refresh has ended.
  ASSERT_TRUE(within(kHangGuard, [&] {
    auto buttons = page::displayed(s, manage);
    if (!buttons || buttons->empty()) return false;
    auto enabled = s.element_enabled(buttons->front());
    return enabled && *enabled;
  }, 100ms)) << page::visible_text(s);

  // The page notes each Enter it is given and whether the button could take it then.
  ASSERT_TRUE(s.execute(R"js(window.__enters = [];
window.addEventListener("keydown", (event) => {
  if (event.key !== "Enter") return;
  const button = [...document.querySelectorAll("button")].find((b) => b.textContent.trim() === "Manage billing");
  window.__enters.push(button ? (button.disabled ? "disabled" : "enabled") : "gone");
}, true);
[...document.querySelectorAll("button")].find((b) => b.textContent.trim() === "Manage billing").focus();
return true;)js"));
  const std::string pid = std::to_string(program.pid());
  ASSERT_TRUE(xdotool({"search", "--sync", "--onlyvisible", "--pid", pid, ".*", "windowfocus", "--sync"}, scratch))
      << test_support::read_file(scratch / "xdotool.log");
  auto enters = [&] {
    auto seen = s.execute("return window.__enters;");
    return seen && seen->is_array() ? *seen : Json::array();
  };

  // Two presses 0.3 s apart, as a user's double press comes: one xdotool run types both, so that
  // no start of a tool lies between them.
  ASSERT_TRUE(xdotool({"key", "--clearmodifiers", "--delay", "300", "Return", "Return"}, scratch))
      << test_support::read_file(scratch / "xdotool.log");
  ASSERT_TRUE(within(kHangGuard, [&] { return enters().size() == 2; }, 100ms)) << enters().dump();
  ASSERT_TRUE(within(kHangGuard, [&] { return !opened_urls().empty(); }, 100ms)) << "nothing opened";
  // The second press met the busy button: it could not start a second flow.
  EXPECT_EQ(enters(), Json::parse(R"(["enabled", "disabled"])"));
  EXPECT_EQ(opened_urls(), std::vector<std::string>{fake_url + "/portal/session_1"});
  auto portals = fake_requests(fake_url, "/api/billing/create-portal-session");
  ASSERT_TRUE(portals) << portals.error();
  EXPECT_EQ(portals->size(), 1u);

  // A few seconds later, the user not back from a browser, the button opens a page again.
  ASSERT_TRUE(within(kHangGuard, [&] {
    auto buttons = page::displayed(s, manage);
    if (!buttons || buttons->empty()) return false;
    auto enabled = s.element_enabled(buttons->front());
    return enabled && *enabled;
  }, 100ms)) << page::visible_text(s);
  ASSERT_PAGE(page::click(s, manage));
  ASSERT_TRUE(within(kHangGuard, [&] { return opened_urls().size() == 2; }, 100ms)) << "opened " << opened_urls().size();
}

}  // namespace
}  // namespace vantrel::e2e
