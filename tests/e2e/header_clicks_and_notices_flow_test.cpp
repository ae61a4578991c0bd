// The header and the dictation's notices in the real program, as a user meets them: a click on
// "Start Recording" and a second click at the same spot of the window (the X pointer, through
// xdotool) stops the recording and lists it, and the same for "Start Dictation", at 1400 px down
// to 640 px wide, the header holding its title on one line, its height and every control inside
// the window while they run, and the dictation's notice leaving Studio's list where it was; and a
// dictation started and
// stopped from Studio whose transcript arrives (the fake server holds it) after another window
// came to the front is copied, not pasted, and Studio says so, the other window getting no key;
// the transcript, answered after a 20 s hang, reads in Voice as made just now.
//
// The user is past onboarding with a token in the keyring: a first start stores the onboarding
// flag and the chosen server through the bridge, the program quits from its tray, the page's
// state goes into the database, and the second start opens the signed-in shell in Studio.

#include <chrono>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>


#include "desktop_tools.hpp"
#include "fake_control.hpp"
#include "fake_server.hpp"
#include "page.hpp"
#include "program_fixture.hpp"
#include "signed_in_fixture.hpp"
#include "tray_menu.hpp"

namespace vantrel::e2e {
namespace {

namespace fs = std::filesystem;

const std::string kStart = "//button[@data-testid='screen-recording-button' and normalize-space(.)='Start Recording']";
const std::string kStop =
    "//button[@data-testid='screen-recording-button' and starts-with(normalize-space(.), 'Stop Recording')]";
const std::string kStopDictation =
    "//button[@data-testid='dictation-button' and starts-with(normalize-space(.), 'Stop Dictation')]";

// What the pointer is over at a point of the page: the button's test id and text.
constexpr const char* kButtonAt = R"js(
const [x, y] = arguments;
const hit = document.elementFromPoint(x, y);
const button = hit ? hit.closest("button") : null;
return button ? (button.getAttribute("data-testid") || "") + " " + button.textContent.trim() : null;
)js";

// The centre of a header button (by test id) in the page, and the page's width.
constexpr const char* kCentreOf = R"js(
const b = document.querySelector(`[data-testid='${arguments[0]}']`);
if (!b) return null;
const r = b.getBoundingClientRect();
return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2), window.innerWidth];
)js";

// The header as the user sees it: its height, its title's lines, whether the title is cut, and
// the text of every control that leaves the window.
constexpr const char* kHeaderGeometry = R"js(
const header = document.querySelector("[data-testid='shell-header']");
const title = header.querySelector("h1");
const lines = Math.round(title.getBoundingClientRect().height / parseFloat(getComputedStyle(title).lineHeight));
const outside = [...header.querySelectorAll("button, [data-variant]")].filter((c) => {
  const r = c.getBoundingClientRect();
  return r.width > 0 && (r.left < 0 || r.top < 0 || r.right > window.innerWidth || r.bottom > window.innerHeight);
}).map((c) => c.textContent.trim());
const text = title.firstElementChild || title;
return { height: header.getBoundingClientRect().height, lines, cut: text.scrollWidth > text.clientWidth, outside };
)js";

// The places of the Recordings list's "Delete recording" buttons.
// Where the list's "Delete recording" buttons are, once the list has placed its entries by their
// measured sizes: an entry whose size changed (the window's width) is measured when the page's
// next frame reports it, and until then overlaps the next one.
constexpr const char* kDeleteButtons = R"js(
const done = arguments[arguments.length - 1];
const places = () => [...document.querySelectorAll("button[aria-label='Delete recording']")].map((b) => {
  const r = b.getBoundingClientRect();
  return [Math.round(r.left), Math.round(r.top)];
});
const placed = () => {
  const rows = [...document.querySelectorAll("[data-testid='recording-entry']")].map((e) => e.closest("[data-index]").getBoundingClientRect());
  return rows.every((row, i) => i === 0 || row.top >= rows[i - 1].bottom - 0.5);
};
const check = () => (placed() ? done(places()) : requestAnimationFrame(check));
requestAnimationFrame(() => requestAnimationFrame(check));
)js";

// Where the page saw the pointer last (its mousemove events), in the page's coordinates.
constexpr const char* kWatchPointer = R"js(
window.__VT_E2E_POINTER__ = null;
document.addEventListener("mousemove", (e) => { window.__VT_E2E_POINTER__ = [e.clientX, e.clientY]; }, true);
return "ok";
)js";

class HeaderAndNoticesTest : public SignedInTest {
 protected:
  void TearDown() override {
    other.stop(3s);
    SignedInTest::TearDown();
  }

  // A returning user whose stored page state is `state`, in the signed-in shell, in Studio.
  void open_signed_in_shell(const Json& state) {
    ASSERT_NO_FATAL_FAILURE(SignedInTest::open_signed_in_shell(state));
    ASSERT_PAGE(page::wait_for(*session, "//header//h1[normalize-space(.)='Studio']"));
  }

  // The X window of the program's main window (titled "Vantrel").
  std::optional<std::string> main_window() { return e2e::main_window(program.pid(), scratch); }

  // Sizes the program's window to `width` x 800 and waits until the page has that width; then
  // moves the X pointer to a point away from the controls and sees where the page sees it. The
  // answer is the offset from page to window coordinates (the web view's place in the window).
  // Use as ASSERT_NO_FATAL_FAILURE(size_window(...)).
  void size_window(WebDriverSession& s, const std::string& window, int width, std::pair<int, int>& offset) {
    ASSERT_TRUE(xdotool({"windowsize", "--sync", window, std::to_string(width), "800"}, scratch))
        << test_support::read_file(scratch / "xdotool.log");
    Json centre;
    ASSERT_TRUE(within(kHangGuard, [&] {
      auto seen = s.execute(kCentreOf, Json::array({"screen-recording-button"}));
      if (seen) centre = *seen;
      return centre.is_array() && centre[2] == width;
    })) << "the page is not " << width << " px wide: " << centre.dump();
    const int px = width / 4, py = 400;
    ASSERT_TRUE(s.execute("window.__VT_E2E_POINTER__ = null; return true;"));
    ASSERT_TRUE(xdotool({"mousemove", "--sync", "--window", window, std::to_string(px), std::to_string(py)}, scratch))
        << test_support::read_file(scratch / "xdotool.log");
    Json pointer;
    ASSERT_TRUE(within(kHangGuard, [&] {
      auto at = s.execute("return window.__VT_E2E_POINTER__;");
      if (at) pointer = *at;
      return pointer.is_array();
    })) << "the page saw no pointer";
    std::this_thread::sleep_for(300ms);  // the last of the move's events
    if (auto at = s.execute("return window.__VT_E2E_POINTER__;"); at && at->is_array()) pointer = *at;
    offset = {px - pointer[0].get<int>(), py - pointer[1].get<int>()};
    ASSERT_TRUE(offset.first >= 0 && offset.second >= 0)
        << "the page saw the pointer at " << pointer.dump() << " for " << px << "," << py;
  }

  // Clicks with the X pointer at a point of the page.
  void click_page_at(const std::string& window, std::pair<int, int> offset, int x, int y) {
    ASSERT_TRUE(xdotool({"mousemove", "--sync", "--window", window, std::to_string(x + offset.first),
                         std::to_string(y + offset.second), "click", "1"},
                        scratch))
        << test_support::read_file(scratch / "xdotool.log");
  }

  ChildProcess other;  // another X client, in front when the transcript arrives
};

Json header_geometry(WebDriverSession& s) {
  auto g = s.execute(kHeaderGeometry);
  return g ? *g : Json{{"error", g.error()}};
}

// While a recording or a dictation runs the header holds together: the title on one line and
// whole, at most 1.5 times the idle header's height, and every control inside the window.
void expect_header_held(WebDriverSession& s, const Json& idle, const std::string& state) {
  SCOPED_TRACE(state);
  const Json now = header_geometry(s);
  ASSERT_TRUE(now.contains("height")) << now.dump();
  EXPECT_EQ(now["lines"], 1) << now.dump();
  EXPECT_EQ(now["cut"], false) << now.dump();
  EXPECT_EQ(now["outside"], Json::array()) << now.dump();
  EXPECT_LE(now["height"].get<double>(), idle["height"].get<double>() * 1.5) << now.dump() << " idle " << idle.dump();
}

std::string button_at(WebDriverSession& s, int x, int y) {
  auto under = s.execute(kButtonAt, Json::array({x, y}));
  return under && under->is_string() ? under->get<std::string>() : (under ? under->dump() : under.error());
}

int entries(WebDriverSession& s) {
  auto n = s.execute("return document.querySelectorAll(\"[data-testid='recording-entry']\").length;");
  return n && n->is_number_integer() ? n->get<int>() : -1;
}

TEST_F(HeaderAndNoticesTest, ASecondClickWhereStartRecordingWasStopsAndListsTheRecordingAtEachWidth) {
  ScopedVariable mock("VANTREL_DEV_MOCK_CAPTURE", "1");
  ASSERT_NO_FATAL_FAILURE(open_signed_in_shell({{"activeView", "studio"}, {"preferences", Json::object()}}));
  WebDriverSession& s = *session;
  const auto window = main_window();
  ASSERT_TRUE(window) << test_support::read_file(scratch / "search.log");
  auto watching = s.execute(kWatchPointer);
  ASSERT_TRUE(watching && *watching == "ok") << (watching ? watching->dump() : watching.error());

  int listed = 0;
  for (const int width : {1400, 800, 760, 700, 640}) {
    SCOPED_TRACE(width);
    std::pair<int, int> offset;
    ASSERT_NO_FATAL_FAILURE(size_window(s, *window, width, offset));
    ASSERT_PAGE(page::wait_for(s, kStart));
    auto seen = s.execute(kCentreOf, Json::array({"screen-recording-button"}));
    ASSERT_TRUE(seen && seen->is_array()) << (seen ? seen->dump() : seen.error());
    const int x = (*seen)[0], y = (*seen)[1];
    ASSERT_TRUE(x + offset.first < width && y + offset.second < 800) << "offset " << offset.first << "," << offset.second;
    const Json idle = header_geometry(s);
    ASSERT_TRUE(idle.contains("height")) << idle.dump();
    EXPECT_EQ(idle["lines"], 1) << idle.dump();
    EXPECT_EQ(idle["outside"], Json::array()) << idle.dump();

    ASSERT_NO_FATAL_FAILURE(click_page_at(*window, offset, x, y));
    ASSERT_PAGE(page::wait_for(s, kStop));
    std::this_thread::sleep_for(3s);  // a few seconds recorded, the running time longer

    EXPECT_TRUE(button_at(s, x, y).starts_with("screen-recording-button Stop Recording (")) << button_at(s, x, y);
    expect_header_held(s, idle, "recording");
    if (width == 640) {
      auto shot = save_screenshot("e2e-recording-header-640");
      EXPECT_TRUE(shot) << shot.error();
    }
    ASSERT_TRUE(xdotool({"click", "1"}, scratch)) << test_support::read_file(scratch / "xdotool.log");

    ++listed;
    ASSERT_TRUE(within(kHangGuard, [&] { return entries(s) == listed; }, 200ms))
        << entries(s) << " entries\n" << page::visible_text(s) << logs();
    auto cancelled = page::displayed(s, page::text("Recording canceled."));
    ASSERT_TRUE(cancelled) << cancelled.error();
    EXPECT_TRUE(cancelled->empty()) << page::visible_text(s);
    ASSERT_PAGE(page::wait_for(s, kStart));
  }
  auto shot = save_screenshot("e2e-second-click-640");
  EXPECT_TRUE(shot) << shot.error();
}

TEST_F(HeaderAndNoticesTest, ASecondClickWhereStartDictationWasStopsItAtEachWidthAndItsNoticeMovesNothingInStudio) {
  ASSERT_NO_FATAL_FAILURE(start_microphone());
  Json recordings = Json::array();
  for (const char* name : {"a.webm", "b.webm", "c.webm"}) {
    recordings.push_back({{"path", (data_home / "com.vantrel.desktop" / "videos" / name).string()},
                          {"durationMs", 5000},
                          {"frameRate", 5},
                          {"fileSizeBytes", 1000000},
                          {"createdAt", 1767225600000},
                          {"attempts", Json::array()}});
  }
  ASSERT_NO_FATAL_FAILURE(open_signed_in_shell(
      {{"activeView", "studio"}, {"preferences", Json::object()}, {"recordings", recordings}, {"selectedPath", nullptr}}));
  WebDriverSession& s = *session;
  const auto window = main_window();
  ASSERT_TRUE(window) << test_support::read_file(scratch / "search.log");
  auto watching = s.execute(kWatchPointer);
  ASSERT_TRUE(watching && *watching == "ok") << (watching ? watching->dump() : watching.error());
  const std::string notice = "//*[@data-testid='dictation-notice']";

  for (const int width : {1400, 800, 760, 700, 640}) {
    SCOPED_TRACE(width);
    std::pair<int, int> offset;
    ASSERT_NO_FATAL_FAILURE(size_window(s, *window, width, offset));
    ASSERT_PAGE(page::wait_for(s, page::button("Start Dictation")));
    auto seen = s.execute(kCentreOf, Json::array({"dictation-button"}));
    ASSERT_TRUE(seen && seen->is_array()) << (seen ? seen->dump() : seen.error());
    const int x = (*seen)[0], y = (*seen)[1];
    const Json idle = header_geometry(s);
    ASSERT_TRUE(idle.contains("height")) << idle.dump();
    auto places = s.execute_async(kDeleteButtons, Json::array(), kHangGuard);
    ASSERT_TRUE(places && places->size() == 3) << (places ? places->dump() : places.error());
    const Json before = *places;

    ASSERT_NO_FATAL_FAILURE(click_page_at(*window, offset, x, y));
    ASSERT_PAGE(page::wait_for(s, kStopDictation));
    ASSERT_TRUE(pulse->play(tone())) << pulse->play_log();
    EXPECT_TRUE(button_at(s, x, y).starts_with("dictation-button Stop Dictation (")) << button_at(s, x, y);
    expect_header_held(s, idle, "dictating");
    if (width == 640) {
      auto shot = save_screenshot("e2e-dictating-header-640");
      EXPECT_TRUE(shot) << shot.error();
    }
    ASSERT_TRUE(xdotool({"click", "1"}, scratch)) << test_support::read_file(scratch / "xdotool.log");

    // The outcome's notice comes over the view: the list's buttons stay where they were.
    ASSERT_PAGE(page::wait_for(s, notice));
    auto with_notice = s.execute_async(kDeleteButtons, Json::array(), kHangGuard);
    ASSERT_TRUE(with_notice) << with_notice.error();
    EXPECT_EQ(*with_notice, before) << page::visible_text(s);
    if (width == 640) {
      auto shot = save_screenshot("e2e-dictation-notice-640");
      EXPECT_TRUE(shot) << shot.error();
    }
    auto kind = s.execute("return document.querySelector(\"[data-testid='dictation-notice']\")?.dataset.kind ?? null;");
    ASSERT_TRUE(kind) << kind.error();
    if (*kind != "delivered") ASSERT_PAGE(page::click(s, "//button[@aria-label='Dismiss dictation notice']"));
    ASSERT_PAGE(page::wait_gone(s, notice));
    auto after = s.execute_async(kDeleteButtons, Json::array(), kHangGuard);
    ASSERT_TRUE(after) << after.error();
    EXPECT_EQ(*after, before);
    ASSERT_PAGE(page::wait_for(s, page::button("Start Dictation")));
  }
}

TEST_F(HeaderAndNoticesTest, ADictationFinishedFromStudioAfterTheWindowChangedIsCopiedNotPastedAndStudioSaysSo) {
  ASSERT_NO_FATAL_FAILURE(start_microphone());
  ASSERT_NO_FATAL_FAILURE(open_signed_in_shell({{"activeView", "studio"}, {"preferences", Json::object()}}));
  WebDriverSession& s = *session;
  const std::string transcript = "Meant for the window in front at the stop";
  auto scripted = script_fake_reply(fake_url, {{"method", "POST"},
                                               {"path", "/api/audio/transcriptions"},
                                               {"status", 200},
                                               {"hold", "late"},
                                               {"body", Json{{"text", transcript}}.dump()}});
  ASSERT_TRUE(scripted) << scripted.error();

  // The program's window in front: the dictation is stopped there, its transcript meant for it.
  const auto window = main_window();
  ASSERT_TRUE(window) << test_support::read_file(scratch / "search.log");
  ASSERT_TRUE(xdotool({"windowfocus", "--sync", *window}, scratch)) << test_support::read_file(scratch / "xdotool.log");
  ASSERT_PAGE(page::click(s, page::button("Start Dictation")));
  ASSERT_PAGE(page::wait_for(s, kStopDictation));
  ASSERT_TRUE(pulse->play(tone())) << pulse->play_log();
  ASSERT_PAGE(page::click(s, kStopDictation));
  ASSERT_TRUE(within(kHangGuard, [&] {
    auto held = fake_held(fake_url, "late");
    return held && *held == 1;
  }, 200ms)) << "the upload never reached the fake\n" << logs();

  // Meanwhile another window comes to the front; then the server answers.
  ChildProcess::Options o;
  o.argv = {"/usr/bin/xev", "-name", "vantrel-e2e-other", "-event", "keyboard"};
  o.log = scratch / "xev.log";
  auto started = ChildProcess::start(o);
  ASSERT_TRUE(started) << started.error();
  other = std::move(*started);
  ASSERT_TRUE(xdotool({"search", "--sync", "--onlyvisible", "--name", "^vantrel-e2e-other$", "windowfocus", "--sync"}, scratch))
      << test_support::read_file(scratch / "xdotool.log");
  // The server hangs for 20 s (the page's idle clock ticks every 30 s) before it answers.
  std::this_thread::sleep_for(20s);
  auto opened = open_fake_gate(fake_url, "late");
  ASSERT_TRUE(opened) << opened.error();

  // Studio, where the user is, tells it; the transcript is on the clipboard, no key went out.
  auto notice = page::wait_for(
      s, "//*[@data-testid='dictation-notice' and @data-kind='not-pasted']//p[starts-with(normalize-space(.), "
         "'Transcript copied, not pasted:')]");
  ASSERT_TRUE(notice) << notice.error() << "\n" << page::visible_text(s) << logs();
  ASSERT_PAGE(page::wait_for(s, "//header//h1[normalize-space(.)='Studio']"));
  expect_clipboard(transcript);
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(test_support::read_file(scratch / "xev.log").find("KeyPress"), std::string::npos)
      << test_support::read_file(scratch / "xev.log");
  auto shot = save_screenshot("e2e-not-pasted-in-studio");
  EXPECT_TRUE(shot) << shot.error();

  // In Voice the late transcript reads as made just now (or its true age), never in the future.
  ASSERT_PAGE(page::click(s, "//nav[@aria-label='Main navigation']//button[.//span[normalize-space(.)='Voice']]"));
  auto age = s.execute(R"js(const e = document.querySelector("[data-testid='voice-entry'] span[title]");
return e ? e.textContent : null;)js");
  ASSERT_TRUE(within(kHangGuard, [&] {
    age = s.execute(R"js(const e = document.querySelector("[data-testid='voice-entry'] span[title]");
return e ? e.textContent : null;)js");
    return age && age->is_string();
  })) << page::visible_text(s);
  const std::string shown = age->get<std::string>();
  EXPECT_TRUE(shown.starts_with("just now") || shown.find("s ago") != std::string::npos) << shown;
  EXPECT_EQ(shown.find("from now"), std::string::npos) << shown;
}

}  // namespace
}  // namespace vantrel::e2e
