// On a real X server (Xvfb): modifier keys pressed with xdotool reach the XInput2 listener, a held
// Shift configured as the push-to-talk shortcut starts a dictation and its release finalizes it
// on the dictation queue, and a regular shortcut grabbed by the global-shortcut plug-in toggles a
// dictation. The dictation records a lavfi tone instead of a microphone.

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "../../dictation/fake_tools.hpp"
#include "commands/command_table.hpp"
#include "dictation/dictation.hpp"
#include "dictation/microphone.hpp"
#include "dictation/shortcut_runtime_state.hpp"
#include "headless/headless_app.hpp"
#include "plugins/global_shortcut.hpp"
#include "shortcuts/native_modifier_shortcuts.hpp"
#include "headless/hang_guard.hpp"

namespace vantrel::shortcuts_test {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

void xdotool(const std::string& args) { ASSERT_EQ(std::system(("xdotool " + args).c_str()), 0) << args; }

class X11Host {
 public:
  X11Host() {
    dictation::reset_shortcut_state_for_tests();
    dictation::reset_recording_folders_for_tests();
    shortcuts::native_modifier_shortcuts().reset_for_tests();
    framework::Builder builder;
    auto config = std::make_shared<dictation::DictationConfig>();
    config->candidates = {{"lavfi", "lavfi", "sine=frequency=440:sample_rate=16000,arealtime"}};
    builder.manage(config);
    builder.plugin(std::make_shared<plugins::GlobalShortcutPlugin>());
    EXPECT_TRUE(install_command_table(builder));
    test_support::HeadlessOptions options;
    options.timeout = 60s;  // a start waits for the real FFmpeg on a busy machine
    app = std::make_unique<test_support::HeadlessApp>(std::move(builder), std::move(options));
    EXPECT_TRUE(app->ready());
    // The page's dictation provider listens, as it does in the signed-in program.
    auto listening = app->invoke("set_dictation_listening_command", {{"listening", true}});
    EXPECT_TRUE(listening.ok) << listening.text;
    for (const char* name : {"native_modifier_shortcut_event", "native_dictation_event"}) {
      app->handle().listen(name, [this, name](const framework::Event& e) {
        auto v = Json::parse(e.payload);
        std::lock_guard lock(mutex);
        if (std::string_view(name) == "native_dictation_event")
          events.push_back(v["eventType"].get<std::string>());
        else
          events.push_back(v["state"].get<std::string>() + " " + v["shortcut"].get<std::string>());
      });
    }
  }
  ~X11Host() {
    (void)test_support::eventually([] { return dictation::dictation_queue().pending() == 0; });
    if (dictation::current_dictation_state() == dictation::DictationRuntime::Recording)
      runtime::block_on(dictation::finalize_native_dictation_internal(app->handle()));
    (void)app->invoke("clear_native_shortcuts_command");
    shortcuts::native_modifier_shortcuts().reset_for_tests();
    app.reset();
  }

  bool seen(const std::string& event, std::chrono::milliseconds timeout = test_support::kHangGuard) {
    return test_support::eventually(
        [&] {
          std::lock_guard lock(mutex);
          return std::find(events.begin(), events.end(), event) != events.end();
        },
        timeout);
  }
  std::vector<std::string> recorded() {
    std::lock_guard lock(mutex);
    return events;
  }

  dictation_test::HostFolders folders;  // TMPDIR and the data folder of this host alone
  std::unique_ptr<test_support::HeadlessApp> app;
  std::mutex mutex;
  std::vector<std::string> events;
};

TEST(XInputListener, ModifierKeysReachTheRegisteredShortcuts) {
  X11Host host;
  for (const char* id : {"Shift", "Alt+Shift"}) {
    auto r = host.app->invoke("register_native_modifier_shortcut_command", {{"shortcut", id}});
    ASSERT_TRUE(r.ok) << r.text;
  }
  EXPECT_TRUE(shortcuts::native_modifier_shortcuts().listener_running());
  xdotool("keydown shift");
  ASSERT_TRUE(host.seen("Pressed Shift"));
  xdotool("keydown alt");
  ASSERT_TRUE(host.seen("Pressed Alt+Shift"));
  xdotool("keyup alt");
  xdotool("keyup shift");
  ASSERT_TRUE(host.seen("Released Alt+Shift"));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(host.recorded(),
            (std::vector<std::string>{"Pressed Shift", "Released Shift", "Pressed Alt+Shift",
                                      "Released Alt+Shift", "Pressed Shift", "Released Shift"}));
}

TEST(XInputListener, HeldShiftStartsADictationAndItsReleaseFinalizesIt) {
  X11Host host;
  auto r = host.app->invoke("configure_native_shortcuts_command",
                            {{"videoShortcut", "Command+Shift+R"}, {"voiceShortcut", "Shift"}});
  ASSERT_TRUE(r.ok) << r.text;
  ASSERT_EQ(r.value["voice"]["registered"], true) << r.text;
  xdotool("keydown shift");
  ASSERT_TRUE(host.seen("started"));
  EXPECT_EQ(dictation::current_dictation_state(), dictation::DictationRuntime::Recording);
  xdotool("keyup shift");
  ASSERT_TRUE(host.seen("processing"));
  // The tone ran for less than the shortest dictation or went to an absent server: either way the
  // finalize took the recording and the dictation ends idle.
  ASSERT_TRUE(test_support::eventually(
      [] { return dictation::current_dictation_state() == dictation::DictationRuntime::Idle; }));
}

TEST(GlobalShortcutToggle, ARegularShortcutStartsAndThenFinalizesADictation) {
  X11Host host;
  auto r = host.app->invoke("configure_native_shortcuts_command",
                            {{"videoShortcut", "Command+Shift+R"}, {"voiceShortcut", "Command+Shift+D"}});
  ASSERT_TRUE(r.ok) << r.text;
  ASSERT_EQ(r.value["voice"]["registered"], true) << r.text;
  xdotool("key --delay 50 super+shift+d");
  ASSERT_TRUE(host.seen("started"));
  std::this_thread::sleep_for(700ms);  // past the debounce
  xdotool("key --delay 50 super+shift+d");
  ASSERT_TRUE(host.seen("processing"));
  ASSERT_TRUE(test_support::eventually(
      [] { return dictation::current_dictation_state() == dictation::DictationRuntime::Idle; }));
}

// Function keys are F1 to F24; a longer number is no key, never an exception.
TEST(Accelerators, FunctionKeyNumbersParseWithoutThrowing) {
  struct Case {
    std::string text;
    bool parses;
  } cases[] = {{"Ctrl+F1", true},           {"F24", true},          {"Ctrl+F0", false},
               {"Ctrl+F25", false},         {"Ctrl+F99999999999", false},
               {"Ctrl+F2147483648", false}, {"Ctrl+F007", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = plugins::parse_accelerator(c.text);
    EXPECT_EQ(parsed.has_value(), c.parses);
    if (!parsed) {
      const std::string key = c.text.substr(c.text.rfind('+') + 1);
      EXPECT_EQ(parsed.error().message(), "unknown key `" + key + "` in shortcut " + c.text);
    }
  }
}

// A refused text (an impossible function key, an unknown key) through the command: the program
// goes on, and the registration made before stays.
TEST(GlobalShortcutToggle, ARefusedTextKeepsTheRegistrationAndTheProgram) {
  X11Host host;
  auto r = host.app->invoke("configure_native_shortcuts_command",
                            {{"videoShortcut", "Control+Shift+R"}, {"voiceShortcut", "Control+Shift+D"}});
  ASSERT_TRUE(r.ok) << r.text;
  ASSERT_EQ(r.value["voice"]["registered"], true) << r.text;
  for (const char* voice : {"Ctrl+F99999999999", "F2147483648", "Shift+Foo"}) {
    SCOPED_TRACE(voice);
    auto refused = host.app->invoke("configure_native_shortcuts_command",
                                    {{"videoShortcut", "Control+Shift+R"}, {"voiceShortcut", voice}});
    ASSERT_TRUE(refused.ok) << refused.text;
    EXPECT_EQ(refused.value["voice"]["registered"], false);
    EXPECT_TRUE(refused.value["voice"]["error"].get<std::string>().find("unknown key") != std::string::npos)
        << refused.text;
  }
  xdotool("key --delay 50 ctrl+shift+d");
  ASSERT_TRUE(host.seen("started"));
  std::this_thread::sleep_for(700ms);  // past the debounce
  xdotool("key --delay 50 ctrl+shift+d");
  ASSERT_TRUE(host.seen("processing", 30s));
  ASSERT_TRUE(test_support::eventually(
      [] { return dictation::current_dictation_state() == dictation::DictationRuntime::Idle; }));
}

}  // namespace
}  // namespace vantrel::shortcuts_test
