// The configuration and clearing commands and the start-up bootstrap: the outcome table (empty,
// conflicting, modifier-only video, the Tab keys, native voice, fall-back and its combined text,
// refused ids, normalized ids), what is unregistered, the stored preferences, the poisoned state, and a
// bootstrap and a configuration started together.

#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include "headless/scoped_env.hpp"
#include "runtime/log.hpp"
#include "shortcut_host.hpp"
#include "shortcuts/shortcut_configuration.hpp"
#include "headless/hang_guard.hpp"

namespace vantrel::shortcuts_test {
namespace {

using namespace shortcuts;

using Ordered = nlohmann::ordered_json;

// The error member is present in either case, as null when there is no text, because the page's
// record has it so. An ordered object keeps the members in the order they are set here, so
// `registered` has to come first.
Ordered entry(bool registered, std::optional<std::string> error = std::nullopt) {
  Ordered out = Ordered::object();
  out["registered"] = registered;
  out["error"] = error ? Ordered(*error) : Ordered(nullptr);
  return out;
}

TEST(ConfigureShortcuts, OutcomeTable) {
  // When the native way is refused, the voice shortcut is tried with the global-shortcut service.
  // If that fails too, the answer joins both reasons: the native one in parentheses, then the
  // service's.
  const std::string untrusted_fallback = "Native modifier shortcut unavailable (" +
                                         std::string(kAccessibilityRequired) +
                                         "). Fallback registration failed: the shortcut names no key: Option";
  struct Case {
    std::string name, video, voice;
    bool trusted;
    Ordered video_entry, voice_entry;
    std::set<std::string> global;  // what the global-shortcut service holds after
    // What the runtime state remembers as registered; nullopt when that side ended with no
    // registration.
    std::optional<std::string> remembered_video, remembered_voice;
    // True when the voice shortcut is held by the modifier listener. It is then missing from
    // `global`, though `remembered_voice` names it.
    bool native;
  };
  // Rows that keep "Ctrl+Alt+1" and "Ctrl+Alt+2" were refused by the checks made before anything
  // is unregistered. There the faulty side carries the error and the other side is false with
  // null, except that an empty id puts the same text on both sides and a conflict gives each side
  // its own. In the other rows the old pair is gone and each side stands for itself: "Alt+X" fails
  // only when the service is asked to register it, so the voice shortcut of that row is registered
  // all the same.
  const std::vector<Case> cases = {
      {"toggle",
       "Command+Shift+R",
       "Command+Shift+D",
       true,
       entry(true),
       entry(true),
       {"Command+Shift+R", "Command+Shift+D"},
       "Command+Shift+R",
       "Command+Shift+D",
       false},
      {"same id",
       "Command+Shift+R",
       "Command+Shift+R",
       true,
       entry(false, std::string(kConflictsWithDictation)),
       entry(false, std::string(kConflictsWithVideo)),
       {"Ctrl+Alt+1", "Ctrl+Alt+2"},
       "Ctrl+Alt+1",
       "Ctrl+Alt+2",
       false},
      {"empty voice",
       "Command+Shift+R",
       " + ",
       true,
       entry(false, std::string(kShortcutEmpty)),
       entry(false, std::string(kShortcutEmpty)),
       {"Ctrl+Alt+1", "Ctrl+Alt+2"},
       "Ctrl+Alt+1",
       "Ctrl+Alt+2",
       false},
      {"empty video",
       "",
       "Command+Shift+D",
       true,
       entry(false, std::string(kShortcutEmpty)),
       entry(false, std::string(kShortcutEmpty)),
       {"Ctrl+Alt+1", "Ctrl+Alt+2"},
       "Ctrl+Alt+1",
       "Ctrl+Alt+2",
       false},
      {"modifier-only video",
       "Command+Shift",
       "Command+Shift+D",
       true,
       entry(false, std::string(kVideoNeedsKey)),
       entry(false),
       {"Ctrl+Alt+1", "Ctrl+Alt+2"},
       "Ctrl+Alt+1",
       "Ctrl+Alt+2",
       false},
      {"a video text the service cannot parse",
       "Shift+Foo",
       "Command+Shift+D",
       true,
       entry(false, std::string("unknown key in shortcut Shift+Foo")),
       entry(false),
       {"Ctrl+Alt+1", "Ctrl+Alt+2"},
       "Ctrl+Alt+1",
       "Ctrl+Alt+2",
       false},
      {"a voice text the service cannot parse",
       "Command+Shift+R",
       "Shift+Foo",
       true,
       entry(false),
       entry(false, std::string("unknown key in shortcut Shift+Foo")),
       {"Ctrl+Alt+1", "Ctrl+Alt+2"},
       "Ctrl+Alt+1",
       "Ctrl+Alt+2",
       false},
      // Tab alone or with Shift alone moves between controls: never grabbed, in any case or spacing.
      {"Shift+Tab as the voice shortcut",
       "Command+Shift+R",
       "Shift+Tab",
       true,
       entry(false),
       entry(false, std::string(kTabMovesFocus)),
       {"Ctrl+Alt+1", "Ctrl+Alt+2"},
       "Ctrl+Alt+1",
       "Ctrl+Alt+2",
       false},
      {"shift + TAB as the video shortcut",
       " shift + TAB ",
       "Command+Shift+D",
       true,
       entry(false, std::string(kTabMovesFocus)),
       entry(false),
       {"Ctrl+Alt+1", "Ctrl+Alt+2"},
       "Ctrl+Alt+1",
       "Ctrl+Alt+2",
       false},
      {"Tab alone as the voice shortcut",
       "Command+Shift+R",
       "tab",
       true,
       entry(false),
       entry(false, std::string(kTabMovesFocus)),
       {"Ctrl+Alt+1", "Ctrl+Alt+2"},
       "Ctrl+Alt+1",
       "Ctrl+Alt+2",
       false},
      // Under its other key names too: Shift+Tab arrives as ISO_Left_Tab, the keypad's Tab as KP_Tab.
      {"ISO_Left_Tab as the voice shortcut",
       "Command+Shift+R",
       "ISO_Left_Tab",
       true,
       entry(false),
       entry(false, std::string(kTabMovesFocus)),
       {"Ctrl+Alt+1", "Ctrl+Alt+2"},
       "Ctrl+Alt+1",
       "Ctrl+Alt+2",
       false},
      {"Shift+ISO_Left_Tab as the video shortcut",
       "Shift+iso_left_tab",
       "Command+Shift+D",
       true,
       entry(false, std::string(kTabMovesFocus)),
       entry(false),
       {"Ctrl+Alt+1", "Ctrl+Alt+2"},
       "Ctrl+Alt+1",
       "Ctrl+Alt+2",
       false},
      {"KP_Tab as the voice shortcut",
       "Command+Shift+R",
       "KP_Tab",
       true,
       entry(false),
       entry(false, std::string(kTabMovesFocus)),
       {"Ctrl+Alt+1", "Ctrl+Alt+2"},
       "Ctrl+Alt+1",
       "Ctrl+Alt+2",
       false},
      {"Tab with another modifier",
       "Control+Tab",
       "Alt+Shift+Tab",
       true,
       entry(true),
       entry(true),
       {"Control+Tab", "Alt+Shift+Tab"},
       "Control+Tab",
       "Alt+Shift+Tab",
       false},
      {"push-to-talk",
       "Command+Shift+R",
       "Option",
       true,
       entry(true),
       entry(true),
       {"Command+Shift+R"},
       "Command+Shift+R",
       "Option",
       true},
      {"untrusted push-to-talk",
       "Command+Shift+R",
       "Option",
       false,
       entry(true),
       entry(false, untrusted_fallback),
       {"Command+Shift+R"},
       "Command+Shift+R",
       std::nullopt,
       false},
      {"refused by the service",
       "Alt+X",
       "Command+Shift+D",
       true,
       entry(false, std::string("refused by the service: Alt+X")),
       entry(true),
       {"Command+Shift+D"},
       std::nullopt,
       "Command+Shift+D",
       false},
      {"blanks",
       " Command + Shift + R ",
       "Command+Shift+D ",
       true,
       entry(true),
       entry(true),
       {"Command+Shift+R", "Command+Shift+D"},
       "Command+Shift+R",
       "Command+Shift+D",
       false},
      {"case differs",
       "Command+Shift+r",
       "Command+Shift+R",
       true,
       entry(true),
       entry(true),
       {"Command+Shift+r", "Command+Shift+R"},
       "Command+Shift+r",
       "Command+Shift+R",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new host for each row, so that no registration or trust setting carries over to the next
    // one.
    ShortcutHost host({.trusted = c.trusted});
    // The two scripted refusals act at different moments: "Shift+Foo" cannot be parsed and is
    // caught by the early checks, while "Alt+X" parses and is refused at its registration, after
    // the old pair has been given up.
    host.service->refuse("Alt+X");
    host.service->mark_invalid("Shift+Foo");
    // What an earlier configuration registered stays when the new one is refused (checked before
    // anything is given up), and is replaced otherwise.
    ASSERT_TRUE(host.configure("Ctrl+Alt+1", "Ctrl+Alt+2").ok);
    auto r = host.configure(c.video, c.voice);
    // A refused shortcut is not a failed command. The command answers ok and the refusal stands in
    // the record's entries.
    ASSERT_TRUE(r.ok) << r.text;
    EXPECT_EQ(r.value["video"], c.video_entry);
    EXPECT_EQ(r.value["voice"], c.voice_entry);
    EXPECT_EQ(host.service->registered(), c.global);
    auto s = host.state();
    EXPECT_EQ(s.registered_video_shortcut, c.remembered_video);
    EXPECT_EQ(s.registered_voice_shortcut, c.remembered_voice);
    EXPECT_EQ(s.voice_uses_native_modifier, c.native);
    // The registry answers with an optional; no answer counts as not registered here. Only the
    // trusted push-to-talk row expects Option to be found.
    EXPECT_EQ(native_modifier_shortcuts().is_registered("Option").value_or(false), c.native);
  }
}

TEST(ConfigureShortcuts, AnswerIsTheResponseRecordInOrder) {
  ShortcutHost host;
  // A video shortcut of modifiers alone shows both forms of the error member in one answer: a text
  // for video, null for voice.
  auto r = host.configure("Command+Shift", "Command+Shift+D");
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.text, R"({"video":{"registered":false,"error":")" + std::string(kVideoNeedsKey) +
                        R"("},"voice":{"registered":false,"error":null}})");
  // A missing argument is the framework's argument error; the permission flag may be null.
  auto missing = host.app->invoke("configure_native_shortcuts_command", {{"videoShortcut", "Alt+V"}});
  // Here the command itself fails, unlike for a refused shortcut, and its text names the argument
  // that was left out.
  EXPECT_FALSE(missing.ok);
  EXPECT_NE(missing.error_text().find("voiceShortcut"), std::string::npos);
  EXPECT_TRUE(
      host.app
          ->invoke("configure_native_shortcuts_command", {{"videoShortcut", "Alt+V"},
                                                          {"voiceShortcut", "Alt+D"},
                                                          {"requestAccessibilityPermission", nullptr}})
          .ok);
}

// The opener's list grows over the three configurations, so the expected sizes are 0, 1 and 1: the
// flag with an ordinary voice shortcut opens nothing, with Option it opens the pane once, and
// Option without the flag adds nothing. All three commands answer ok, although the host is
// untrusted.
TEST(ConfigureShortcuts, RequestFlagReachesTheTrustCheckOnlyForAModifierOnlyVoice) {
  ShortcutHost host({.trusted = false});
  ASSERT_TRUE(host.configure("Command+Shift+R", "Command+Shift+D", true).ok);
  EXPECT_TRUE(host.opener->opened().empty());
  ASSERT_TRUE(host.configure("Command+Shift+R", "Option", true).ok);
  EXPECT_EQ(host.opener->opened().size(), 1u);
  ASSERT_TRUE(host.configure("Command+Shift+R", "Option").ok);
  EXPECT_EQ(host.opener->opened().size(), 1u);
}

TEST(ConfigureShortcuts, WithoutADisplayAModifierOnlyVoiceFallsBack) {
  ShortcutHost host({.scripted_source = false});
  ScopedEnv no_display("DISPLAY", std::nullopt);
  // Lets the scripted service take an id without a key, so that the fall-back can succeed: Option
  // then sits in the service's set and the state does not mark it as native.
  host.service->accept_modifier_only = true;
  auto r = host.configure("Command+Shift+R", "Option");
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.value["voice"], entry(true));
  EXPECT_EQ(host.service->registered(), (std::set<std::string>{"Command+Shift+R", "Option"}));
  EXPECT_FALSE(host.state().voice_uses_native_modifier);

  // Now the service refuses Option as well, and the entry carries the combined text. Its beginning
  // and end are compared, and the listener's own reason in the middle is left open.
  host.service->accept_modifier_only = false;
  r = host.configure("Command+Shift+R", "Option");
  auto text = r.value["voice"]["error"].get<std::string>();
  EXPECT_TRUE(text.starts_with(
      "Native modifier shortcut unavailable (Native modifier shortcut listener failed to start ("))
      << text;
  EXPECT_TRUE(text.ends_with("Fallback registration failed: the shortcut names no key: Option")) << text;
}

TEST(ClearShortcuts, UnregistersEverythingAndKeepsTheListeners) {
  ShortcutHost host;
  // Clearing goes by what the state remembers as registered. With nothing remembered the service
  // is not called at all, and the command still answers ok with null.
  auto none = host.app->invoke("clear_native_shortcuts_command");
  ASSERT_TRUE(none.ok);
  EXPECT_TRUE(none.value.is_null());
  EXPECT_TRUE(host.service->log().empty()) << "nothing was registered, nothing is unregistered";

  ASSERT_TRUE(host.configure("Command+Shift+R", "Option").ok);
  // Drops the calls made by the configuration, so that the log below holds only those of the
  // clearing. One line is expected, since Option was held by the modifier listener and not by the
  // service.
  host.service->clear_log();
  ASSERT_TRUE(host.app->invoke("clear_native_shortcuts_command").ok);
  EXPECT_EQ(host.service->log(), (std::vector<std::string>{"unregister Command+Shift+R"}));
  EXPECT_TRUE(host.service->registered().empty());
  EXPECT_FALSE(*native_modifier_shortcuts().is_registered("Option"));
  auto s = host.state();
  EXPECT_FALSE(s.registered_video_shortcut || s.registered_voice_shortcut || s.voice_uses_native_modifier);
  // Only the registrations go. Both listener ids and the running modifier listener outlast a
  // clearing.
  EXPECT_TRUE(s.modifier_listener_id && s.activity_listener_id);
  EXPECT_TRUE(native_modifier_shortcuts().listener_running());
}

TEST(ConfigureShortcuts, APoisonedStateFailsTheCommandsAndSilencesTheHandlers) {
  ShortcutHost host;
  ASSERT_TRUE(host.configure("Command+Shift+R", "Command+Shift+D").ok);
  // An exception that leaves the callback reaches the caller and also marks the state as poisoned.
  // From then on the commands refuse to work with it, since the callback may have stopped halfway
  // through a change.
  EXPECT_THROW(
      dictation::with_shortcut_state([](dictation::ShortcutRuntimeState&) { throw std::runtime_error("x"); }),
      std::runtime_error);
  EXPECT_EQ(host.configure("Alt+V", "Alt+D").error_text(), "Native shortcut runtime lock poisoned.");
  EXPECT_EQ(host.app->invoke("clear_native_shortcuts_command").error_text(),
            "Native shortcut runtime lock poisoned.");
  // Both shortcuts were registered before the poisoning, so these presses test the handlers and
  // not a missing registration: the voice one must start no dictation and the video one must send
  // no event.
  host.service->send("Command+Shift+D", KeyState::pressed);
  host.service->send("Command+Shift+R", KeyState::pressed);
  EXPECT_TRUE(host.dictation->calls().empty());
  EXPECT_TRUE(host.events_after(0, 150ms).empty());
}

// The defaults the page shows and registers (defaultShortcutPreferences in the page's stored
// state): with Command on macOS, with Control elsewhere.
#if defined(__APPLE__)
const std::string kVideoDefault = "Command+Shift+R";
const std::string kVoiceDefault = "Command+Shift+D";
#else
const std::string kVideoDefault = "Control+Shift+R";
const std::string kVoiceDefault = "Control+Shift+D";
#endif

// Push-to-talk held while its registration goes away would never see its release: the running
// dictation is finalized first, whatever takes the registration away.
TEST(ConfigureShortcuts, AHeldPushToTalkIsFinalizedWhenItsRegistrationGoes) {
  struct Case {
    std::string name;
    // The assertions inside these functions return only from the function itself, not from the
    // test. The loop goes on after such a failure and the checks behind the call still run.
    std::function<void(ShortcutHost&)> take_away;
  } cases[] = {
      {"reconfigured", [](ShortcutHost& h) { ASSERT_TRUE(h.configure("Command+Shift+R", "Option").ok); }},
      {"cleared", [](ShortcutHost& h) { ASSERT_TRUE(h.app->invoke("clear_native_shortcuts_command").ok); }},
      {"the dictation provider goes",
       [](ShortcutHost& h) {
         ASSERT_TRUE(h.app->invoke("set_dictation_listening_command", {{"listening", false}}).ok);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ShortcutHost host;
    // A voice shortcut of a modifier alone is push-to-talk: holding Shift starts the dictation and
    // letting go would end it. No release is delivered in this test, so the "finalize" can only
    // come from the registration going away.
    ASSERT_TRUE(host.configure("Command+Shift+R", "Shift").ok);
    host.sources.deliver(kFlagShift);
    // The start has to be seen before the registration is taken away; otherwise the removal could
    // come first and there would be no dictation to finalize.
    ASSERT_TRUE(test_support::eventually([&] { return host.dictation->calls().size() == 1; }));
    c.take_away(host);
    // Polled because the finalizing may follow the command's answer: the listening announcement,
    // for one, answers before its work on the shortcut thread is done.
    ASSERT_TRUE(test_support::eventually([&] { return host.dictation->calls().size() == 2; }));
    EXPECT_EQ(host.dictation->calls(), (std::vector<std::string>{"start", "finalize"}));
    // The held mark has to go together with the registration, or the state would still claim a key
    // is down that no listener watches.
    EXPECT_FALSE(host.state().voice_modifier_held);
  }
}

// Nothing is recorded that nobody delivers: the voice shortcut is registered only while the
// page's dictation provider listens, and kept as asked for meanwhile. The announcement answers at
// once; the registration follows on the shortcut thread.
TEST(ConfigureShortcuts, TheVoiceShortcutIsRegisteredOnlyWhileThePageListens) {
  // The host starts with no provider listening, so the first configuration meets a page that
  // cannot take a transcript yet.
  ShortcutHost host({.delivery = false});
  // Checks the part that takes effect with the answer, the delivery flag. The registrations change
  // later and are awaited by registered_becomes.
  auto listening = [&](bool on) {
    auto r = host.app->invoke("set_dictation_listening_command", {{"listening", on}});
    ASSERT_TRUE(r.ok) << r.text;
    EXPECT_EQ(dictation::transcript_delivery_ready(), on);
  };
  auto registered_becomes = [&](const std::set<std::string>& ids) {
    // The whole set is compared, so a video shortcut lost or registered under another id on the
    // way would fail the wait too.
    return test_support::eventually([&] { return host.service->registered() == ids; }, test_support::kHangGuard);
  };
  const std::set<std::string> video_only{"Command+Shift+R"};
  const std::set<std::string> both{"Command+Shift+R", "Command+Shift+D"};
  auto r = host.configure("Command+Shift+R", "Command+Shift+D");
  ASSERT_TRUE(r.ok) << r.text;
  EXPECT_EQ(r.value["video"], entry(true));
  // The voice entry is false with a text that says it waits, yet the id is kept: the announcement
  // below registers it without another configuration.
  EXPECT_EQ(r.value["voice"], entry(false, std::string(kVoiceWaitsForDictation)));
  EXPECT_EQ(host.service->registered(), video_only);
  listening(true);
  EXPECT_TRUE(registered_becomes(both));
  // The state is awaited on its own, because the service's set and the remembered id are not
  // changed in one step that the test could see.
  EXPECT_TRUE(test_support::eventually([&] { return host.state().registered_voice_shortcut == "Command+Shift+D"; }, test_support::kHangGuard));
  listening(false);
  EXPECT_TRUE(registered_becomes(video_only));
  EXPECT_TRUE(test_support::eventually([&] { return !host.state().registered_voice_shortcut; }, test_support::kHangGuard));
  // False means that no registration took the key press.
  EXPECT_FALSE(host.service->send("Command+Shift+D", KeyState::pressed));
  listening(true);
  EXPECT_TRUE(registered_becomes(both));
  // A clearing forgets it: the next announcement registers nothing (the clearing runs after the
  // registration of the announcement before it, and a configuration after it finds it made).
  listening(false);
  ASSERT_TRUE(host.app->invoke("clear_native_shortcuts_command").ok);
  listening(true);
  // This call stands here for its place in the queue. It runs on the shortcut thread behind the
  // work of listening(true), so once it has answered that work is over and the empty set can be
  // checked without polling. Removing Shift itself changes nothing, as it was not registered.
  ASSERT_TRUE(host.app->invoke("unregister_native_modifier_shortcut_command", {{"shortcut", "Shift"}}).ok);
  EXPECT_TRUE(host.service->registered().empty());
  EXPECT_TRUE(host.dictation->calls().empty());
}

// Works on the pure part of the start-up, without a host: the stored text is parsed, then the pair
// to register is chosen.
TEST(BootstrapShortcuts, StoredPreferencesTable) {
  struct Case {
    std::string name;
    std::optional<std::string> stored;
    std::string video, voice;
  };
  // A text that does not parse, or a member of a wrong kind, throws the whole record away: with 5
  // as the voice shortcut even the good "Alt+V" gives way to its default. The old
  // "CommandOrControl+Shift+D" replaces only its own side, so "Alt+V" stays there. Blank and null
  // members take the default, stored ids lose their outer blanks (" Alt+V " becomes "Alt+V"), and
  // unknown members are ignored.
  const std::vector<Case> cases = {
      {"nothing stored", std::nullopt, kVideoDefault, kVoiceDefault},
      {"not JSON", "{videoShortcut: Alt+V", kVideoDefault, kVoiceDefault},
      {"not an object", R"(["Alt+V"])", kVideoDefault, kVoiceDefault},
      {"a member of another kind", R"({"videoShortcut":"Alt+V","voiceShortcut":5})", kVideoDefault,
       kVoiceDefault},
      {"both stored", R"({"videoShortcut":" Alt+V ","voiceShortcut":"Alt+D","other":1})", "Alt+V", "Alt+D"},
      {"legacy voice", R"({"videoShortcut":"Alt+V","voiceShortcut":"CommandOrControl+Shift+D"})", "Alt+V",
       kVoiceDefault},
      {"blank and null", R"({"videoShortcut":"   ","voiceShortcut":null})", kVideoDefault,
       kVoiceDefault},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // No stored text and a text that cannot be used both arrive as nullopt, so the choice of
    // defaults has one case to deal with.
    auto prefs = c.stored ? parse_shortcut_preferences(*c.stored) : std::nullopt;
    EXPECT_EQ(bootstrap_shortcuts_from(prefs), std::make_pair(c.video, c.voice));
  }
}

TEST(BootstrapShortcuts, ReadsTheSettingsAndRegistersWithoutAskingForPermission) {
  {
    ShortcutHost host({.with_database = true});
    // The old spelling is replaced by the default and not translated: "CommandOrControl+D" has no
    // Shift, yet the default with Shift is what gets registered.
    host.set_setting("shortcut_preferences_v1",
                     R"({"videoShortcut":"Alt+V","voiceShortcut":"CommandOrControl+D"})");
    runtime::block_on(bootstrap_native_shortcuts(host.handle()));
    EXPECT_EQ(host.service->registered(), (std::set<std::string>{"Alt+V", kVoiceDefault}));
  }
  {
    ShortcutHost host({.with_database = true});
    host.set_setting("shortcut_preferences_v1", "not json at all");
    runtime::block_on(bootstrap_native_shortcuts(host.handle()));
    EXPECT_EQ(host.service->registered(), (std::set<std::string>{kVideoDefault, kVoiceDefault}));
  }
  {
    ShortcutHost host({.trusted = false, .with_database = true});
    // The video shortcut is absent and takes its default. Option is a valid stored choice, so it
    // is not replaced; its registration then fails, natively for want of trust and in the service
    // for want of a key, and only the video shortcut is left.
    host.set_setting("shortcut_preferences_v1", R"({"voiceShortcut":"Option"})");
    runtime::block_on(bootstrap_native_shortcuts(host.handle()));
    EXPECT_TRUE(host.opener->opened().empty()) << "the start-up never opens the settings pane";
    EXPECT_EQ(host.service->registered(), (std::set<std::string>{kVideoDefault}));
  }
  {
    // A stored text that would be refused is replaced by its default; the other one stays.
    ShortcutHost host({.with_database = true});
    // Has to be set before the bootstrap, which asks the service whether a stored text can be
    // parsed before it settles on the pair.
    host.service->mark_invalid("Ctrl+F99999999999");
    host.set_setting("shortcut_preferences_v1",
                     R"({"videoShortcut":"Ctrl+F99999999999","voiceShortcut":"Alt+D"})");
    runtime::block_on(bootstrap_native_shortcuts(host.handle()));
    EXPECT_EQ(host.service->registered(), (std::set<std::string>{kVideoDefault, "Alt+D"}));
  }
  {
    // Shift+Tab stored when the page took it for a shortcut: the default is registered instead.
    ShortcutHost host({.with_database = true});
    host.set_setting("shortcut_preferences_v1", R"({"videoShortcut":"Alt+V","voiceShortcut":"Shift+Tab"})");
    runtime::block_on(bootstrap_native_shortcuts(host.handle()));
    EXPECT_EQ(host.service->registered(), (std::set<std::string>{"Alt+V", kVoiceDefault}));
  }
  {
    ShortcutHost host({.with_database = true});
    // With the same id on both sides neither is preferred: both go back to their defaults.
    host.set_setting("shortcut_preferences_v1", R"({"videoShortcut":"Alt+D","voiceShortcut":"Alt+D"})");
    runtime::block_on(bootstrap_native_shortcuts(host.handle()));
    EXPECT_EQ(host.service->registered(), (std::set<std::string>{kVideoDefault, kVoiceDefault}));
  }
  {
    // Without a repository the start-up does the same as with nothing stored, and does not fail.
    ShortcutHost host;  // no settings repository
    runtime::block_on(bootstrap_native_shortcuts(host.handle()));
    EXPECT_EQ(host.service->registered(), (std::set<std::string>{kVideoDefault, kVoiceDefault}));
  }
}

// A stored text can be kilobytes long: its refusal is logged in one short line that shows its
// beginning and its length, never the whole text.
TEST(BootstrapShortcuts, ARefusedLongStoredTextIsLoggedOnceAndCut) {
  // 5 bytes of "Ctrl+" and 10,000 of Q make the 10005 bytes that the log line has to name.
  const std::string stored = "Ctrl+" + std::string(10'000, 'Q');
  std::string log;
  {
    vantrel::test_support::ScopedEnv level("SPDLOG_LEVEL", "warn");
    // Reads the level set just above, so the order matters. The local string `log` does not hide
    // the namespace, because a name before `::` is looked up among namespaces and types only.
    log::init_from_env();
    ShortcutHost host({.with_database = true});
    host.service->mark_invalid(stored);
    host.set_setting("shortcut_preferences_v1",
                     nlohmann::json({{"videoShortcut", stored}, {"voiceShortcut", "Alt+D"}}).dump());
    ::testing::internal::CaptureStderr();
    runtime::block_on(bootstrap_native_shortcuts(host.handle()));
    log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(host.service->registered(), (std::set<std::string>{kVideoDefault, "Alt+D"}));
  }
  // The scope above has put SPDLOG_LEVEL back, so this second call returns the logger to the level
  // it had for the other tests.
  log::init_from_env();
  // The excerpt shows 64 bytes, "Ctrl+" and 59 times Q, so a run of 200 can only come from a text
  // that was not cut. The failure message is cut as well, to keep the test's own output short.
  EXPECT_EQ(log.find(std::string(200, 'Q')), std::string::npos) << log.substr(0, 400);
  std::vector<std::string> lines;
  std::istringstream in(log);
  // Other warnings may stand in the captured output; only the lines about the stored video
  // shortcut are counted, and there must be exactly one.
  for (std::string line; std::getline(in, line);)
    if (line.find("The stored video shortcut") != std::string::npos) lines.push_back(line);
  ASSERT_EQ(lines.size(), 1u) << log.substr(0, 400);
  EXPECT_LT(lines[0].size(), 400u) << lines[0];
  EXPECT_NE(lines[0].find("\"" + stored.substr(0, 64) + "…\" (10005 bytes) is refused"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("; using " + kVideoDefault), std::string::npos) << lines[0];
}

// The bootstrap's registration is held inside the service while the page configures: the page's
// configuration waits for the whole bootstrap, then replaces it. What stays registered is what
// the later run asked for, and what the state remembers is what is registered.
TEST(BootstrapShortcuts, ABootstrapAndAConfigurationStartedTogetherLeaveTheLaterOnesRegistrations) {
  ShortcutHost host;
  host.service->hold();
  auto app = host.handle();
  // The handle is captured by value, as the task runs on its own beside the test's body.
  runtime::spawn([app] { return bootstrap_native_shortcuts(app); }, "bootstrap");
  // Makes sure the bootstrap is the earlier run: it is already held inside the service when the
  // configuration starts. Without this wait either of them could be first, and the order checked
  // at the end would be left to chance.
  ASSERT_TRUE(host.service->wait_entered());
  auto call = host.app->start_invoke("configure_native_shortcuts_command",
                                     {{"videoShortcut", "Alt+V"}, {"voiceShortcut", "Alt+D"}});
  // A configuration that did not wait for the bootstrap would get this time to slip its calls in
  // between, where the log would show them.
  std::this_thread::sleep_for(300ms);  // the configuration is under way (or waiting) meanwhile
  host.service->open();
  auto r = host.app->wait(call);
  ASSERT_TRUE(r.ok) << r.text;
  EXPECT_EQ(r.value["video"], entry(true));
  EXPECT_EQ(r.value["voice"], entry(true));
  ASSERT_TRUE(test_support::eventually([&] { return host.service->log().size() >= 6; }));
  // Time for a late call of the earlier run to show itself before the final set is compared.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(host.service->registered(), (std::set<std::string>{"Alt+V", "Alt+D"}));
  auto s = host.state();
  EXPECT_EQ(s.registered_video_shortcut, "Alt+V");
  EXPECT_EQ(s.registered_voice_shortcut, "Alt+D");
  // The runs did not interleave: the bootstrap's two registrations, then the configuration's
  // unregistrations and registrations (each registration unregisters its id first).
  auto log = host.service->log();
  ASSERT_GE(log.size(), 4u);
  // Each registration writes two lines, the unregistering of its id and then the registering. The
  // bootstrap therefore fills entries 0 to 3, with its registrations at 1 and 3, and entry 4 is
  // the first call of the configuration, which gives up the bootstrap's video shortcut.
  EXPECT_EQ(log[1], "register " + kVideoDefault);
  EXPECT_EQ(log[3], "register " + kVoiceDefault);
  EXPECT_EQ(log[4], "unregister " + kVideoDefault);
}

}  // namespace
}  // namespace vantrel::shortcuts_test
