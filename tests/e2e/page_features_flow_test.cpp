// The signed-in shell's own features in the real program, driven through its page: the Account
// screen showing the server's balance, the header's dictation button recording a tone from a
// private PulseAudio daemon with the transcript landing in the Voice view and on the clipboard,
// push-to-talk: the configured modifier held down with xdotool on the program's display while the
// tone plays, the transcript on the clipboard once it is released; and a global shortcut typed
// with xdotool into the Settings capture field, registered natively and then pressed anywhere to
// start and stop a dictation; Tab keys typed into that field moving between controls, never
// stored; and a screen recording from the mock display source, appended in
// pieces, re-muxed by FFmpeg, shown in Studio with its HUD on top meanwhile, and analysed through
// the fake server; one stopped right after its first piece, the container's header alone, listed
// as holding no stream and never sent for analysis.
//
// The user is past onboarding with a token in the keyring: a first start stores the onboarding
// flag, the chosen server and the page's state through the bridge, the program quits from its
// tray, and the second start opens the signed-in shell.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fake_control.hpp"
#include "fake_server.hpp"
#include "page.hpp"

#include "desktop_tools.hpp"
#include "program_fixture.hpp"
#include "signed_in_fixture.hpp"
#include "tray_menu.hpp"

namespace vantrel::e2e {
namespace {

namespace fs = std::filesystem;
using test_support::ChildProcess;

const std::string kMainNavigation = "//nav[@aria-label='Main navigation']";

std::string nav_button(std::string_view label) {
  return kMainNavigation + "//button[normalize-space(.)=" + page::xpath_literal(label) + "]";
}

std::string header_title(std::string_view title) {
  return "//header//h1[normalize-space(.)=" + page::xpath_literal(title) + "]";
}

const std::string kStopDictation = "//button[@data-testid='dictation-button' and starts-with(normalize-space(.), 'Stop Dictation')]";

std::string voice_entry(std::string_view text) {
  return "//li[@data-testid='voice-entry']//p[normalize-space(.)=" + page::xpath_literal(text) + "]";
}

// The element of that test id whose text is `usd` once every kind of space is taken out.
std::string amount(std::string_view test_id, std::string_view usd) {
  return "//*[@data-testid=" + page::xpath_literal(test_id) + " and translate(normalize-space(.), ' \u00a0\u202f\u2009', '')=" +
         page::xpath_literal(usd) + "]";
}

using PageFeaturesTest = SignedInTest;

const Json kVoiceView = {{"activeView", "voice"}, {"preferences", Json::object()}};

TEST_F(PageFeaturesTest, AccountScreenShowsTheServersBalance) {
  ASSERT_NO_FATAL_FAILURE(open_signed_in_shell(kVoiceView));
  WebDriverSession& s = *session;
  ASSERT_PAGE(page::click(s, nav_button("Account")));
  ASSERT_PAGE(page::wait_for(s, header_title("Account")));
  // The fake's dashboard: 12.5 in credit, 5 free (the amounts as the locale writes them, spaces
  // aside).
  auto shown = page::wait_for(s, amount("credit-balance", "$12.50"));
  ASSERT_TRUE(shown) << shown.error() << "\n" << page::visible_text(s);
  ASSERT_PAGE(page::wait_for(s, amount("free-credits", "$5.00")));
  auto dashboards = fake_requests(fake_url, "/api/billing/dashboard");
  ASSERT_TRUE(dashboards) << dashboards.error();
  ASSERT_FALSE(dashboards->empty());
  EXPECT_TRUE(dashboards->back().header("Authorization").value_or("").starts_with("Bearer "));
  auto shot = save_screenshot("e2e-account-balance");
  EXPECT_TRUE(shot) << shot.error();
}

TEST_F(PageFeaturesTest, DictationButtonRecordsTheMicrophoneAndTheTranscriptLandsInTheVoiceViewAndOnTheClipboard) {
  ASSERT_NO_FATAL_FAILURE(start_microphone());
  ASSERT_NO_FATAL_FAILURE(open_signed_in_shell(kVoiceView));
  WebDriverSession& s = *session;
  ASSERT_PAGE(page::wait_for(s, header_title("Voice")));
  const std::string transcript = "Dictated from the header button";
  ASSERT_NO_FATAL_FAILURE(script_transcript(transcript));

  ASSERT_PAGE(page::click(s, page::button("Start Dictation")));
  ASSERT_PAGE(page::wait_for(s, kStopDictation));
  ASSERT_TRUE(pulse->play(tone())) << pulse->play_log();
  ASSERT_PAGE(page::click(s, kStopDictation));

  auto entry = page::wait_present(s, voice_entry(transcript));
  ASSERT_TRUE(entry) << entry.error() << "\n" << page::visible_text(s);
  expect_clipboard(transcript);
  ASSERT_PAGE(page::wait_for(s, page::button("Start Dictation")));

  // One recording reached the server.
  auto uploads = fake_requests(fake_url, "/api/audio/transcriptions");
  ASSERT_TRUE(uploads) << uploads.error();
  EXPECT_EQ(uploads->size(), 1u);
}

TEST_F(PageFeaturesTest, HoldingThePushToTalkModifierRecordsUntilReleasedAndTheTranscriptLandsOnTheClipboard) {
  ASSERT_NO_FATAL_FAILURE(start_microphone());
  Json state = kVoiceView;
  state["shortcutPreferences"] = {{"videoShortcut", "Command+Shift+R"}, {"voiceShortcut", "Control"}};
  ASSERT_NO_FATAL_FAILURE(open_signed_in_shell(state));
  WebDriverSession& s = *session;
  ASSERT_PAGE(page::wait_for(s, header_title("Voice")));

  // The stored modifier-only shortcut is registered with the modifier listener, as the page
  // configures it.
  auto registered = invoke_until("is_native_modifier_shortcut_registered_command", {{"shortcut", "Control"}}, true);
  ASSERT_TRUE(registered) << registered.error();
  ASSERT_EQ(registered->value, true) << registered->describe();
  const std::string transcript = "Spoken while the key was held";
  ASSERT_NO_FATAL_FAILURE(script_transcript(transcript));

  struct KeyUp {
    const fs::path& scratch;
    bool held = false;
    ~KeyUp() {
      if (held) xdotool({"keyup", "ctrl"}, scratch);
    }
  } key{scratch};
  ASSERT_TRUE(xdotool({"keydown", "ctrl"}, scratch)) << test_support::read_file(scratch / "xdotool.log");
  key.held = true;
  ASSERT_PAGE(page::wait_for(s, kStopDictation));
  ASSERT_TRUE(pulse->play(tone())) << pulse->play_log();
  ASSERT_TRUE(xdotool({"keyup", "ctrl"}, scratch)) << test_support::read_file(scratch / "xdotool.log");
  key.held = false;

  auto entry = page::wait_present(s, voice_entry(transcript));
  ASSERT_TRUE(entry) << entry.error() << "\n" << page::visible_text(s);
  expect_clipboard(transcript);
  auto uploads = fake_requests(fake_url, "/api/audio/transcriptions");
  ASSERT_TRUE(uploads) << uploads.error();
  EXPECT_EQ(uploads->size(), 1u);
}

TEST_F(PageFeaturesTest, AShortcutCapturedInSettingsIsRegisteredNativelyAndPressingItDictates) {
  ASSERT_NO_FATAL_FAILURE(start_microphone());
  Json state = kVoiceView;
  state["shortcutPreferences"] = {{"videoShortcut", "Control+Shift+R"}, {"voiceShortcut", "Control+Alt+J"}};
  ASSERT_NO_FATAL_FAILURE(open_signed_in_shell(state));
  WebDriverSession& s = *session;
  ASSERT_PAGE(page::click(s, nav_button("Settings")));
  ASSERT_PAGE(page::wait_for(s, header_title("Settings")));
  const std::string voice_panel = "//div[@data-testid='shortcut-voice']";
  ASSERT_PAGE(page::wait_for(s, voice_panel + "//*[normalize-space(.)='Ready']"));

  // The keys reach the page through the display: its window takes the keyboard focus, the
  // capture field the page's focus, and xdotool types the new combination.
  const std::string pid = std::to_string(program.pid());
  ASSERT_TRUE(xdotool({"search", "--sync", "--onlyvisible", "--pid", pid, ".*", "windowfocus", "--sync"}, scratch))
      << test_support::read_file(scratch / "xdotool.log");
  ASSERT_PAGE(page::click(s, "//input[@id='shortcut-voice-field']"));
  ASSERT_PAGE(page::wait_for(s, "//input[@id='shortcut-voice-field' and @placeholder='Press keys, release to apply']"));
  ASSERT_TRUE(xdotool({"key", "--clearmodifiers", "ctrl+shift+k"}, scratch))
      << test_support::read_file(scratch / "xdotool.log");

  // Committed, stored, and registered with the desktop's global shortcuts once the capture ended.
  ASSERT_PAGE(page::wait_for(s, "//input[@id='shortcut-voice-field' and @value='Control+Shift+K']"));
  ASSERT_PAGE(page::wait_for(s, voice_panel + "//*[normalize-space(.)='Ready']"));
  // The accepted change shows no error under the field.
  auto errors = s.execute(
      R"js(return [...document.querySelectorAll("[data-testid='shortcut-voice'] [role='alert']")].map((e) => e.textContent);)js");
  ASSERT_TRUE(errors) << errors.error();
  EXPECT_EQ(*errors, Json::array()) << errors->dump();
  std::string stored;
  EXPECT_TRUE(within(kHangGuard, [&] {
    auto answer = invoke("get_key_value_command", {{"key", "shortcut_preferences_v1"}});
    stored = answer && answer->ok ? answer->value.dump() : std::string();
    return stored.find("Control+Shift+K") != std::string::npos;
  }, 300ms)) << "stored shortcuts: " << stored;

  // Pressed outside the page's field, the new shortcut starts a dictation and then stops it.
  const std::string transcript = "Started from the captured shortcut";
  ASSERT_NO_FATAL_FAILURE(script_transcript(transcript));
  ASSERT_TRUE(xdotool({"key", "ctrl+shift+k"}, scratch)) << test_support::read_file(scratch / "xdotool.log");
  ASSERT_PAGE(page::wait_for(s, kStopDictation));
  ASSERT_TRUE(pulse->play(tone())) << pulse->play_log();
  ASSERT_TRUE(xdotool({"key", "ctrl+shift+k"}, scratch)) << test_support::read_file(scratch / "xdotool.log");
  expect_clipboard(transcript);
  ASSERT_PAGE(page::wait_for(s, page::button("Start Dictation")));
  auto uploads = fake_requests(fake_url, "/api/audio/transcriptions");
  ASSERT_TRUE(uploads) << uploads.error();
  EXPECT_EQ(uploads->size(), 1u);
}

// The page's focused element: its id, else its text.
std::string focused_control(WebDriverSession& s) {
  auto answer = s.execute(R"js(const el = document.activeElement;
return el ? (el.id || el.textContent.trim() || el.tagName) : "";)js");
  return answer && answer->is_string() ? answer->get<std::string>() : std::string();
}

// The view the user last chose comes back after a reload, also when the page reloads right after
// the click, before its quiet period has passed; with a long history the stored state is over a
// megabyte (it reaches the page handed over in pieces, cut among two- and three-byte
// characters), and what comes back is that history whole.
TEST_F(PageFeaturesTest, TheChosenViewAndTheHistoryAreStoredAcrossAReload) {
  Json state = {{"activeView", "studio"}, {"preferences", Json::object()}};
  Json items = Json::array();
  std::string filler;
  for (int n = 0; n < 40; ++n) filler += " caf\u00e9 \u2028 \"q\"";
  for (int i = 0; i < 2'000; ++i)
    items.push_back({{"id", "kept-" + std::to_string(i)}, {"createdAt", 1'700'000'000'000LL - i * 60'000LL},
                     {"durationMs", 4'000}, {"text", "Kept note " + std::to_string(i) + filler},
                     {"languageCode", "en"}, {"pasted", false}, {"mood", {{"kept", i}}}});
  state["voiceItems"] = items;
  state["selectedVoiceId"] = "kept-0";
  state["voicePreferences"] = nullptr;
  ASSERT_NO_FATAL_FAILURE(open_signed_in_shell(state));
  WebDriverSession& s = *session;
  ASSERT_PAGE(page::wait_for(s, header_title("Studio")));

  for (const char* view : {"Account", "Settings"}) {
    SCOPED_TRACE(view);
    ASSERT_PAGE(page::click(s, nav_button(view)));
    ASSERT_PAGE(page::wait_for(s, header_title(view)));
    auto reloaded = s.refresh();  // at once: the change is still within its quiet period
    ASSERT_TRUE(reloaded) << reloaded.error();
    ASSERT_PAGE(page::wait_for(s, header_title(view)));
  }
  auto stored = invoke("get_key_value_command", {{"key", "state_v1"}});
  ASSERT_TRUE(stored) << stored.error();
  ASSERT_TRUE(stored->ok && stored->value.is_string()) << stored->describe().substr(0, 300);
  const Json written = Json::parse(stored->value.get<std::string>());
  EXPECT_EQ(written["activeView"], "settings");
  EXPECT_EQ(written["version"], 4);
  EXPECT_EQ(written["voiceItems"], items);
}

// The Voice list with the keys typed on the display: one Tab reaches it from the button before it,
// the arrows and End move through the transcripts, the right arrow reaches the focused one's copy
// button, Enter picks one and shows it in its card, and one Tab leaves the list for that card.
TEST_F(PageFeaturesTest, TheVoiceListIsOneTabStopWhoseArrowsAndEnterPickATranscript) {
  Json state = kVoiceView;
  Json items = Json::array();
  const long long now_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  for (int i = 0; i < 40; ++i) {
    items.push_back({{"id", "note-" + std::to_string(i)}, {"createdAt", now_ms - i * 60'000LL}, {"durationMs", 4'000},
                     {"text", "Note " + std::to_string(i) + " from the keyboard walk"}, {"languageCode", "en"}, {"pasted", false}});
  }
  state["voiceItems"] = items;
  state["selectedVoiceId"] = "note-0";
  state["voicePreferences"] = nullptr;
  ASSERT_NO_FATAL_FAILURE(open_signed_in_shell(state));
  WebDriverSession& s = *session;
  ASSERT_PAGE(page::wait_for(s, header_title("Voice")));
  ASSERT_PAGE(page::wait_present(s, voice_entry("Note 0 from the keyboard walk")));

  const std::string pid = std::to_string(program.pid());
  ASSERT_TRUE(xdotool({"search", "--sync", "--onlyvisible", "--pid", pid, ".*", "windowfocus", "--sync"}, scratch))
      << test_support::read_file(scratch / "xdotool.log");
  auto keys = [&](const std::string& combination) { return xdotool({"key", "--clearmodifiers", combination}, scratch); };
  // The focused control: its entry's position in the list (0 outside it) and its name ("entry" for
  // the entry's own control, else its label or its tag).
  auto focus_is = [&](int position, const std::string& name) {
    std::string seen;
    const bool reached = within(kHangGuard, [&] {
      auto answer = s.execute(R"js(const el = document.activeElement;
const entry = el && el.closest("li[aria-posinset]");
const own = el && el.hasAttribute("data-entry-control") ? "entry" : el ? el.tagName : "";
return (entry ? entry.getAttribute("aria-posinset") : "0") + " " + ((el && el.getAttribute("aria-label")) || own);)js");
      seen = answer && answer->is_string() ? answer->get<std::string>() : std::string();
      return seen == std::to_string(position) + " " + name;
    }, 100ms);
    return reached ? ::testing::AssertionSuccess() : ::testing::AssertionFailure() << "focus on " << seen;
  };

  ASSERT_TRUE(s.execute("document.querySelector(\"[aria-label='Clear voice history']\").focus(); return true;"));
  ASSERT_TRUE(focus_is(0, "Clear voice history"));
  ASSERT_TRUE(keys("Tab"));
  ASSERT_TRUE(focus_is(1, "entry"));
  ASSERT_TRUE(keys("Down"));
  ASSERT_TRUE(keys("Down"));
  ASSERT_TRUE(focus_is(3, "entry"));
  ASSERT_TRUE(keys("Right"));
  ASSERT_TRUE(focus_is(3, "Copy transcript"));
  ASSERT_TRUE(keys("Left"));
  ASSERT_TRUE(keys("End"));
  ASSERT_TRUE(focus_is(40, "entry"));
  ASSERT_TRUE(keys("Return"));
  std::string card;
  EXPECT_TRUE(within(kHangGuard, [&] {
    auto text = s.execute("const t = document.querySelector(\"textarea[aria-label='Transcript text']\"); return t ? t.value : '';");
    card = text && text->is_string() ? text->get<std::string>() : std::string();
    return card == "Note 39 from the keyboard walk";
  }, 100ms)) << "the card shows '" << card << "'";
  ASSERT_TRUE(keys("Tab"));
  ASSERT_TRUE(focus_is(0, "Transcript text"));
  ASSERT_TRUE(keys("shift+Tab"));
  ASSERT_TRUE(focus_is(40, "entry"));
}

// Tab keys typed on the display into the Settings capture fields: Shift+Tab in the dictation field
// moves back and is neither stored nor registered, Tab moves on through both fields, and Esc ends a
// capture with its refusal cleared and the focus kept on the field; natively, Shift+Tab is refused.
TEST_F(PageFeaturesTest, ShiftTabInTheDictationFieldIsNotStoredAndTabMovesOn) {
  Json state = {{"activeView", "settings"}, {"preferences", Json::object()}};
  state["shortcutPreferences"] = {{"videoShortcut", "Control+Shift+R"}, {"voiceShortcut", "Control+Alt+J"}};
  ASSERT_NO_FATAL_FAILURE(open_signed_in_shell(state));
  WebDriverSession& s = *session;
  ASSERT_PAGE(page::wait_for(s, header_title("Settings")));
  const std::string voice_panel = "//div[@data-testid='shortcut-voice']";
  const std::string ready = voice_panel + "//*[normalize-space(.)='Ready']";
  const std::string voice_capturing = "//input[@id='shortcut-voice-field' and @placeholder='Press keys, release to apply']";
  ASSERT_PAGE(page::wait_for(s, ready));

  const std::string pid = std::to_string(program.pid());
  ASSERT_TRUE(xdotool({"search", "--sync", "--onlyvisible", "--pid", pid, ".*", "windowfocus", "--sync"}, scratch))
      << test_support::read_file(scratch / "xdotool.log");
  auto keys = [&](const std::string& combination) {
    return xdotool({"key", "--clearmodifiers", combination}, scratch);
  };
  auto focus_becomes = [&](const std::string& control) {
    std::string seen;
    bool reached = within(kHangGuard, [&] {
      seen = focused_control(s);
      return seen == control;
    }, 100ms);
    return reached ? ::testing::AssertionSuccess() : ::testing::AssertionFailure() << "focus on " << seen;
  };

  ASSERT_PAGE(page::click(s, "//input[@id='shortcut-voice-field']"));
  ASSERT_PAGE(page::wait_for(s, voice_capturing));
  ASSERT_TRUE(keys("shift+Tab")) << test_support::read_file(scratch / "xdotool.log");
  ASSERT_TRUE(focus_becomes("shortcut-video-field"));
  ASSERT_TRUE(keys("Tab"));
  ASSERT_TRUE(focus_becomes("shortcut-voice-field"));
  ASSERT_TRUE(keys("Tab"));
  ASSERT_TRUE(focus_becomes("Re-register Shortcuts"));
  ASSERT_PAGE(page::wait_for(s, ready));
  ASSERT_PAGE(page::wait_for(s, voice_panel + "//input[@value='Control+Alt+J']"));
  auto stored = invoke("get_key_value_command", {{"key", "shortcut_preferences_v1"}});
  ASSERT_TRUE(stored && stored->ok) << (stored ? stored->describe() : stored.error());
  EXPECT_NE(stored->value.dump().find("Control+Alt+J"), std::string::npos) << stored->describe();
  EXPECT_EQ(stored->value.dump().find("Tab"), std::string::npos) << stored->describe();
  auto grabbed = invoke("plugin:global-shortcut|is_registered", {{"shortcut", "Shift+Tab"}});
  ASSERT_TRUE(grabbed && grabbed->ok) << (grabbed ? grabbed->describe() : grabbed.error());
  EXPECT_EQ(grabbed->value, false);

  // Esc: the refusal under the field goes, the field keeps the focus without capturing, Tab moves on.
  ASSERT_TRUE(keys("shift+Tab"));
  ASSERT_TRUE(focus_becomes("shortcut-voice-field"));
  ASSERT_PAGE(page::wait_for(s, voice_capturing));
  ASSERT_TRUE(keys("k"));
  const std::string refusal = voice_panel + "//*[@role='alert' and normalize-space(.)='Shortcut must include at least one modifier.']";
  ASSERT_PAGE(page::wait_for(s, refusal));
  ASSERT_TRUE(keys("Escape"));
  ASSERT_PAGE(page::wait_gone(s, refusal));
  ASSERT_PAGE(page::wait_gone(s, voice_capturing));
  EXPECT_EQ(focused_control(s), "shortcut-voice-field");
  ASSERT_TRUE(keys("Tab"));
  ASSERT_TRUE(focus_becomes("Re-register Shortcuts"));
  ASSERT_PAGE(page::wait_for(s, ready));

  // The native side refuses Shift+Tab as a shortcut, whoever asks.
  auto refused = invoke("configure_native_shortcuts_command",
                        {{"videoShortcut", "Control+Shift+R"}, {"voiceShortcut", "Shift+Tab"}, {"requestAccessibilityPermission", false}});
  ASSERT_TRUE(refused && refused->ok) << (refused ? refused->describe() : refused.error());
  EXPECT_EQ(refused->value["voice"]["registered"], false) << refused->describe();
  EXPECT_EQ(refused->value["voice"]["error"], "Tab and Shift+Tab move between controls, so they cannot be a shortcut.")
      << refused->describe();
  auto shot = save_screenshot("e2e-settings-tab-keys");
  EXPECT_TRUE(shot) << shot.error();
}

// The program's viewable X windows, as the display lists them (a GTK window maps more than one).
std::vector<std::string> visible_windows(pid_t pid, const fs::path& scratch) {
  const fs::path out = scratch / "windows.log";
  std::vector<std::string> ids;
  if (run_tool({"/usr/bin/xdotool", "search", "--onlyvisible", "--pid", std::to_string(pid), ".*"}, out, kHangGuard) != 0)
    return ids;
  std::istringstream lines(test_support::read_file(out));
  for (std::string line; std::getline(lines, line);)
    if (!line.empty()) ids.push_back(line);
  return ids;
}

// True when one of the windows asks to be kept above the others.
bool one_kept_above(const std::vector<std::string>& ids, const fs::path& scratch) {
  for (const auto& id : ids) {
    const fs::path out = scratch / "xprop.log";
    if (run_tool({"/usr/bin/xprop", "-id", id, "_NET_WM_STATE"}, out, kHangGuard) != 0) continue;
    if (test_support::read_file(out).find("_NET_WM_STATE_ABOVE") != std::string::npos) return true;
  }
  return false;
}

TEST_F(PageFeaturesTest, AScreenRecordingIsRemuxedShownInStudioAndAnalysedWithItsHudOnTopMeanwhile) {
  ScopedVariable mock("VANTREL_DEV_MOCK_CAPTURE", "1");
  Json state = {{"activeView", "studio"}, {"preferences", Json::object()}};
  ASSERT_NO_FATAL_FAILURE(open_signed_in_shell(state));
  WebDriverSession& s = *session;
  ASSERT_PAGE(page::wait_for(s, header_title("Studio")));
  const std::size_t windows_before = visible_windows(program.pid(), scratch).size();
  EXPECT_FALSE(one_kept_above(visible_windows(program.pid(), scratch), scratch));

  const std::string start = "//button[@data-testid='screen-recording-button' and normalize-space(.)='Start Recording']";
  const std::string stop = "//button[@data-testid='screen-recording-button' and starts-with(normalize-space(.), 'Stop Recording')]";
  ASSERT_PAGE(page::click(s, start));
  ASSERT_PAGE(page::wait_for(s, stop));
  const auto began = std::chrono::steady_clock::now();
  std::vector<std::string> during;
  EXPECT_TRUE(within(kHangGuard, [&] {
    during = visible_windows(program.pid(), scratch);
    return during.size() > windows_before && one_kept_above(during, scratch);
  }, 200ms)) << "the HUD is not shown on top while recording: " << windows_before << " windows before, "
             << during.size() << " now";
  // What the HUD shows meanwhile: the recording (its red dot), a running time and an enabled Stop.
  auto main_window = s.window_handle();
  ASSERT_TRUE(main_window) << main_window.error();
  std::string hud_state;
  auto read_hud = [&] {
    auto handles = s.window_handles();
    if (!handles) return false;
    for (const auto& h : *handles) {
      if (h == *main_window || !s.switch_to_window(h)) continue;
      auto state = s.execute(R"js(const pill = document.querySelector("[role='status'][aria-label='Screen recording']");
const stop = document.querySelector("button[aria-label='Stop recording']");
const time = document.querySelector("[data-testid='hud-time']");
return pill && stop && time ? [pill.dataset.recording, time.textContent, !stop.disabled].join(" ") : null;)js");
      (void)s.switch_to_window(*main_window);
      if (state && state->is_string()) {
        hud_state = state->get<std::string>();
        return hud_state.starts_with("true ") && !hud_state.starts_with("true 0:00 ") && hud_state.ends_with(" true");
      }
    }
    return false;
  };
  EXPECT_TRUE(within(kHangGuard, read_hud, 200ms)) << "the HUD does not show the recording: '" << hud_state << "'";
  std::this_thread::sleep_for(4s);
  ASSERT_PAGE(page::click(s, stop));
  const double recorded_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();

  const std::string entry = "//li[@data-testid='recording-entry']";
  auto shown = page::wait_present(s, entry);
  ASSERT_TRUE(shown) << shown.error() << "\n" << page::visible_text(s);
  EXPECT_TRUE(within(kHangGuard, [&] { return visible_windows(program.pid(), scratch).size() == windows_before; }, 200ms))
      << "the HUD is still shown after the recording";

  // The re-muxed file: FFprobe reads it, and it holds most of the recording. The recorder's first
  // frames can come a second or more after the button shows Stop on a busy machine, so the file may
  // be shorter than the time the button was held, never longer.
  auto path = s.execute(R"js(const e = document.querySelector("[data-testid='recording-entry'] span[title]");
return e ? e.title : null;)js");
  ASSERT_TRUE(path && path->is_string()) << (path ? path->dump() : path.error());
  const std::string file = path->get<std::string>();
  ASSERT_EQ(run_tool({"/usr/bin/ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", file},
                     scratch / "ffprobe.log", kHangGuard),
            0)
      << test_support::read_file(scratch / "ffprobe.log");
  const double duration = std::atof(test_support::read_file(scratch / "ffprobe.log").c_str());
  EXPECT_GE(duration, 2.0) << file << " held for " << recorded_s << " s";
  EXPECT_LE(duration, recorded_s + 0.5) << file;

  // Signed in, the recording is analysed at once; the fake's answer is the attempt's text.
  auto analysed = page::wait_present(
      s, "//textarea[@aria-label='Analysis result' and contains(., 'A short screen recording.')]");
  ASSERT_TRUE(analysed) << analysed.error() << "\n" << page::visible_text(s);
  auto uploads = fake_requests(fake_url, "/api/llm/video/analyze");
  ASSERT_TRUE(uploads) << uploads.error();
  EXPECT_EQ(uploads->size(), 1u);
}

// Installed in the page before a recording starts: its recorder hands the page only the boxes of
// the first piece with data before its first media fragment (`moof`, or `mdat`), the header
// alone, and every later piece empty, as a recorder stopped right after its first piece does. What
// each piece held is kept in window.__VT_E2E_PIECES__, the header's length in __VT_E2E_HEADER__.
const char* const kHeaderOnlyRecorder = R"js(
const Real = window.MediaRecorder;
const pieces = (window.__VT_E2E_PIECES__ = []);
const boxes = (bytes) => {
  const found = [];
  let at = 0;
  while (at + 8 <= bytes.length) {
    const size = ((bytes[at] << 24) >>> 0) + (bytes[at + 1] << 16) + (bytes[at + 2] << 8) + bytes[at + 3];
    found.push({ type: String.fromCharCode(...bytes.slice(at + 4, at + 8)), at });
    if (size < 8) break;
    at += size;
  }
  return found;
};
window.MediaRecorder = class extends Real {
  constructor(stream, options) {
    super(stream, options);
    let first = true;
    this.addEventListener("dataavailable", (event) => {
      event.stopImmediatePropagation();
      const data = event.data;
      if (!first || data.size === 0) {
        pieces.push({ size: data.size });
        this.ondataavailable?.(new BlobEvent("dataavailable", { data: new Blob([]) }));
        return;
      }
      first = false;
      void data.arrayBuffer().then((buffer) => {
        const bytes = new Uint8Array(buffer);
        const found = boxes(bytes);
        const media = found.find((box) => box.type === "moof" || box.type === "mdat");
        const header = media ? bytes.slice(0, media.at) : bytes;
        pieces.push({ size: data.size, boxes: found.map((box) => box.type).join(" ") });
        window.__VT_E2E_HEADER__ = header.length;
        this.ondataavailable?.(new BlobEvent("dataavailable", { data: new Blob([header]) }));
      });
    });
  }
};
return "ok";
)js";

TEST_F(PageFeaturesTest, ARecordingStoppedRightAfterItsHeaderIsListedWithoutAStreamAndNeverAnalysed) {
  ScopedVariable mock("VANTREL_DEV_MOCK_CAPTURE", "1");
  Json state = {{"activeView", "studio"}, {"preferences", Json::object()}};
  ASSERT_NO_FATAL_FAILURE(open_signed_in_shell(state));
  WebDriverSession& s = *session;
  ASSERT_PAGE(page::wait_for(s, header_title("Studio")));
  auto installed = s.execute(kHeaderOnlyRecorder);
  ASSERT_TRUE(installed && *installed == "ok") << (installed ? installed->dump() : installed.error());

  const std::string start = "//button[@data-testid='screen-recording-button' and normalize-space(.)='Start Recording']";
  const std::string stop = "//button[@data-testid='screen-recording-button' and starts-with(normalize-space(.), 'Stop Recording')]";
  ASSERT_PAGE(page::click(s, start));
  ASSERT_PAGE(page::wait_for(s, stop));
  // The first piece's header reached the file: then the user stops.
  long long header = -1;
  fs::path file;
  EXPECT_TRUE(within(kHangGuard, [&] {
    auto seen = s.execute("return window.__VT_E2E_HEADER__ ?? null;");
    if (!seen || !seen->is_number()) return false;
    header = seen->get<long long>();
    std::error_code ec;
    for (const auto& item : fs::recursive_directory_iterator(data_home, ec)) {
      if (item.is_regular_file() && item.path().filename().string().find("screen-recordings") != std::string::npos &&
          static_cast<long long>(item.file_size()) == header) {
        file = item.path();
        return true;
      }
    }
    return false;
  }, 200ms)) << "the header of " << header << " bytes did not reach a recording's file";
  ASSERT_FALSE(file.empty());
  ASSERT_PAGE(page::click(s, stop));

  // Listed once the re-mux answered, with a note in plain words, not analysed and never sent.
  const std::string entry = "//li[@data-testid='recording-entry']";
  auto shown = page::wait_present(s, entry);
  ASSERT_TRUE(shown) << shown.error() << "\n" << page::visible_text(s);
  auto noted = page::wait_for(s, entry + "//*[@data-testid='recording-note' and normalize-space(.)="
                                         "'No video was recorded in this file, so it was not analyzed.']");
  auto pieces = s.execute("return window.__VT_E2E_PIECES__;");
  ASSERT_TRUE(noted) << noted.error() << "\nthe recorder's pieces: " << (pieces ? pieces->dump() : pieces.error());
  // The badge is drawn with the entry: an analysis started for it would show "Running" at once.
  ASSERT_PAGE(page::wait_for(s, entry + "//*[normalize-space(.)='Not analyzed']"));
  auto completed = page::displayed(s, page::text("Completed"));
  ASSERT_TRUE(completed) << completed.error();
  EXPECT_TRUE(completed->empty()) << page::visible_text(s);
  auto path = s.execute(R"js(const e = document.querySelector("[data-testid='recording-entry'] span[title]");
return e ? e.title : null;)js");
  ASSERT_TRUE(path && path->is_string()) << (path ? path->dump() : path.error());
  EXPECT_EQ(fs::path(path->get<std::string>()), file);
  // The file is the recording as written, and the entry gives its size.
  std::error_code ec;
  EXPECT_EQ(static_cast<long long>(fs::file_size(file, ec)), header) << file;
  const std::string size = header < 1024 ? std::to_string(header) + " B" : [&] {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f KB", static_cast<double>(header) / 1024);
    return std::string(text);
  }();
  ASSERT_PAGE(page::wait_present(s, entry + "//span[contains(., " + page::xpath_literal(size) + ")]"));
  auto uploads = fake_requests(fake_url, "/api/llm/video/analyze");
  ASSERT_TRUE(uploads) << uploads.error();
  EXPECT_EQ(uploads->size(), 0u);
}

}  // namespace
}  // namespace vantrel::e2e
