// The modifier-only shortcuts through their three commands and a scripted modifier source: the
// evaluation (exact sets, releases and presses), the refusals, the trust check with the settings
// pane, and the listener's running flag across failed starts and ended threads.

#include <gtest/gtest.h>

#include "shortcut_host.hpp"

namespace vantrel::shortcuts_test {
namespace {

using namespace shortcuts;

// "Pressed Option", ... from the recorded modifier events.
std::vector<std::string> modifier_changes(const std::vector<std::string>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) {
    constexpr std::string_view kName = "native_modifier_shortcut_event ";
    // Other events are passed over. kName ends with a blank, so the substr below leaves just the
    // JSON text: `{"shortcut":"Option","state":"Pressed"}` becomes "Pressed Option".
    if (!e.starts_with(kName)) continue;
    auto v = Json::parse(e.substr(kName.size()));
    out.push_back(v["state"].get<std::string>() + " " + v["shortcut"].get<std::string>());
  }
  return out;
}

test_support::InvokeResult register_id(ShortcutHost& host, const std::string& id,
                                       std::optional<bool> request = {}) {
  Json args{{"shortcut", id}};
  // Without a value the argument is left out altogether, which is not the same input as an
  // explicit false.
  if (request) args["requestAccessibilityPermission"] = *request;
  return host.app->invoke("register_native_modifier_shortcut_command", args);
}

bool registered(ShortcutHost& host, const std::string& id) {
  auto r = host.app->invoke("is_native_modifier_shortcut_registered_command", {{"shortcut", id}});
  // A failed lookup is recorded as a test failure here, so a false from this helper is not
  // mistaken for "not registered" without notice.
  EXPECT_TRUE(r.ok) << r.text;
  return r.value == true;
}

// Each delivery carries the whole set of held modifiers, not the one that changed. Adding Shift
// therefore ends the exact match of Option, and taking Shift away makes it match again, though
// Option itself was held all the time.
TEST(ModifierListener, OptionThenShiftAddedThenShiftReleased) {
  ShortcutHost host;
  auto r = register_id(host, "Option");
  ASSERT_TRUE(r.ok) << r.text;
  EXPECT_TRUE(r.value.is_null());
  host.sources.deliver(kFlagOption);
  host.sources.deliver(kFlagOption | kFlagShift);
  host.sources.deliver(kFlagOption);
  EXPECT_EQ(modifier_changes(host.events_after(3)),
            (std::vector<std::string>{"Pressed Option", "Released Option", "Pressed Option"}));
  // The payload exactly, members in order.
  EXPECT_EQ(host.events().front(),
            R"(native_modifier_shortcut_event {"shortcut":"Option","state":"Pressed"})");
}

// One delivery can end one match and begin another; the release is then sent before the press.
// Command gives "Pressed Cmd", Command with Shift gives "Released Cmd" and then "Pressed
// Cmd+Shift", and the empty set releases the pair.
TEST(ModifierListener, CommandThenShiftReleasesCmdAndPressesCmdShift) {
  ShortcutHost host;
  ASSERT_TRUE(register_id(host, "Cmd").ok);
  ASSERT_TRUE(register_id(host, "Cmd+Shift").ok);
  host.sources.deliver(kFlagCommand);
  host.sources.deliver(kFlagCommand | kFlagShift);
  host.sources.deliver(0);
  EXPECT_EQ(
      modifier_changes(host.events_after(4)),
      (std::vector<std::string>{"Pressed Cmd", "Released Cmd", "Pressed Cmd+Shift", "Released Cmd+Shift"}));
}

// Four deliveries make two events: Caps Lock alone matches nothing, Caps Lock with Option presses
// Alt, swapping Caps Lock for the function bit changes nothing, and the function bit alone counts
// as no modifier held, which releases Alt.
TEST(ModifierListener, CapsLockAndFunctionBitsDoNotAffectMatching) {
  ShortcutHost host;
  ASSERT_TRUE(register_id(host, "Alt").ok);
  host.sources.deliver(kFlagCapsLock);
  host.sources.deliver(kFlagCapsLock | kFlagOption);
  host.sources.deliver(kFlagOption | kFlagFunction);  // still the same set: no change
  host.sources.deliver(kFlagFunction);
  EXPECT_EQ(modifier_changes(host.events_after(2, 200ms)),
            (std::vector<std::string>{"Pressed Alt", "Released Alt"}));
}

TEST(ModifierListener, RegistrationRefusalsAndNormalizedIds) {
  ShortcutHost host;
  struct Case {
    std::string id;
    std::string error;
  };
  // Two kinds of refusal: an id with a part that is not an accepted modifier, which includes "fn",
  // and an id with no part left once blanks and plus signs are taken away.
  const Case refused[] = {
      {"Cmd+K", std::string(kModifiersOnly)},
      {"fn", std::string(kModifiersOnly)},
      {"+", std::string(kShortcutEmpty)},
      {"   ", std::string(kShortcutEmpty)},
  };
  for (const auto& c : refused) {
    auto r = register_id(host, c.id);
    EXPECT_FALSE(r.ok) << c.id;
    EXPECT_EQ(r.error_text(), c.error) << c.id;
  }
  EXPECT_EQ(host.sources.start_count(), 0) << "a refused id starts no listener";

  // Normalizing drops the blanks around the parts but keeps the letters' case. "Command + shift"
  // is kept as "Command+shift", and "command+Shift" is a second registration of its own, so the
  // spelling "Command+Shift" below finds neither.
  ASSERT_TRUE(register_id(host, "Command + shift").ok);
  ASSERT_TRUE(register_id(host, "command+Shift").ok);
  EXPECT_TRUE(registered(host, "Command+shift"));
  EXPECT_TRUE(registered(host, " Command +shift "));
  EXPECT_TRUE(registered(host, "command+Shift"));
  EXPECT_FALSE(registered(host, "Command+Shift"));

  // Unregistering: also an id never registered; the other id stays.
  EXPECT_TRUE(
      host.app->invoke("unregister_native_modifier_shortcut_command", {{"shortcut", "Command +shift"}}).ok);
  // Removing an id that was not there succeeds as well, so a caller need not look it up first.
  EXPECT_TRUE(host.app->invoke("unregister_native_modifier_shortcut_command", {{"shortcut", "Ctrl"}}).ok);
  EXPECT_FALSE(registered(host, "Command+shift"));
  EXPECT_TRUE(registered(host, "command+Shift"));
  EXPECT_EQ(host.sources.start_count(), 1) << "one listener for every registration";
}

// Registering again sends no release for the match it drops. Had the match been kept, the second
// delivery would bring no change and the list would hold one press instead of two.
TEST(ModifierListener, RegisteringAgainResetsTheMatchToNotMatching) {
  ShortcutHost host;
  ASSERT_TRUE(register_id(host, "Shift").ok);
  host.sources.deliver(kFlagShift);
  ASSERT_TRUE(register_id(host, "Shift").ok);  // held still, but now "not matching"
  host.sources.deliver(kFlagShift);            // the same modifiers: pressed again
  EXPECT_EQ(modifier_changes(host.events_after(2)),
            (std::vector<std::string>{"Pressed Shift", "Pressed Shift"}));
}

TEST(ModifierListener, UntrustedRefusesEveryTimeAndOpensThePaneOnlyWhenAsked) {
  ShortcutHost host({.trusted = false});
  // The refusal is not remembered: both rounds check the trust again and open the pane again. The
  // third registration leaves the flag out, so the opener ends with two entries for three
  // refusals.
  for (int i = 0; i < 2; ++i) {
    auto r = register_id(host, "Option", true);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error_text(), kAccessibilityRequired);
  }
  auto quiet = register_id(host, "Option");
  EXPECT_EQ(quiet.error_text(), kAccessibilityRequired);
  EXPECT_EQ(host.opener->opened(),
            (std::vector<std::string>{std::string(kAccessibilityPane), std::string(kAccessibilityPane)}));
  EXPECT_FALSE(registered(host, "Option"));
  // The trust check comes before the listener's start, so a refused registration leaves no thread
  // behind.
  EXPECT_EQ(host.sources.start_count(), 0);

  // A pane that cannot be opened changes nothing but the log.
  host.opener->fail_with("no opener");
  // The answer stays the trust refusal; the opener's own error does not take its place.
  EXPECT_EQ(register_id(host, "Option", true).error_text(), kAccessibilityRequired);
}

TEST(ModifierListener, FailedStartLeavesTheListenerStoppedAndTheNextRegistrationStartsIt) {
  ShortcutHost host;
  // The scripted failure is used up by one start. The failed attempt counts too, which is why
  // start_count is 2 after the second registration, and the id of the failed registration is not
  // kept.
  host.sources.fail_next_start = true;
  auto r = register_id(host, "Option");
  EXPECT_EQ(r.error_text(), "Native modifier shortcut listener failed to start (scripted).");
  EXPECT_FALSE(native_modifier_shortcuts().listener_running());
  EXPECT_FALSE(registered(host, "Option"));

  ASSERT_TRUE(register_id(host, "Option").ok);
  EXPECT_TRUE(native_modifier_shortcuts().listener_running());
  EXPECT_EQ(host.sources.start_count(), 2);
  host.sources.deliver(kFlagOption);
  EXPECT_EQ(modifier_changes(host.events_after(1)), (std::vector<std::string>{"Pressed Option"}));
}

TEST(ModifierListener, AnEndedListenerIsStartedAgainKeepingItsShortcuts) {
  ShortcutHost host;
  ASSERT_TRUE(register_id(host, "Option").ok);
  host.sources.deliver(kFlagOption);
  host.sources.end();
  // The end of the source clears the running flag but not the registered ids. It is the next
  // registration, of whatever id, that starts a new listener, and that one serves Option again as
  // well.
  EXPECT_FALSE(native_modifier_shortcuts().listener_running());
  EXPECT_TRUE(registered(host, "Option"));
  ASSERT_TRUE(register_id(host, "Shift").ok);
  EXPECT_EQ(host.sources.start_count(), 2);
  // The held modifiers and matches were cleared with the old thread: Option matches anew.
  host.sources.deliver(kFlagOption);
  EXPECT_EQ(modifier_changes(host.events_after(2)),
            (std::vector<std::string>{"Pressed Option", "Pressed Option"}));
}

TEST(ModifierListener, WithoutAnX11DisplayTheListenerFailsWithAClearText) {
  ShortcutHost host({.scripted_source = false});
  // Declared after the host, so DISPLAY gets its value back before the host is torn down. With no
  // scripted source the registration goes to the real listener, which needs a display.
  ScopedEnv no_display("DISPLAY", std::nullopt);
  auto r = register_id(host, "Option");
  EXPECT_FALSE(r.ok);
  // Only the fixed beginning and the word X11 are compared; the rest of the reason is left free.
  EXPECT_TRUE(r.error_text().starts_with("Native modifier shortcut listener failed to start ("))
      << r.error_text();
  EXPECT_NE(r.error_text().find("X11"), std::string::npos) << r.error_text();
  EXPECT_FALSE(native_modifier_shortcuts().listener_running());
}

}  // namespace
}  // namespace vantrel::shortcuts_test
