#pragma once
// A returning user in the real program: a token in the keyring, onboarding done and the fake
// chosen as the server, the page's stored state as the test gives it; with a private PulseAudio
// daemon and a tone to play into it when the test records.

#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "desktop_tools.hpp"
#include "program_fixture.hpp"

namespace vantrel::e2e {

class SignedInTest : public ProgramTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A first start, signed out, stores the onboarding flag and the chosen server through the
  // bridge and quits from its tray; then the token goes into the keyring and the page's stored
  // state `state` (with the shortcuts in it also under their own key) into the database while the
  // program is stopped, so that no write of the first start's page can overtake it; the second
  // start shows the signed-in shell.
  // Both starts take `options`. Use as ASSERT_NO_FATAL_FAILURE(open_signed_in_shell(state)).
  void open_signed_in_shell(const nlohmann::json& state, LaunchOptions options = {});
  // The same with the stored texts as given: `state_text` under "state_v1" and, when there is
  // one, `shortcut_text` under "shortcut_preferences_v1".
  void open_signed_in_shell_with_texts(const std::string& state_text, const std::optional<std::string>& shortcut_text,
                                       LaunchOptions options = {});
  // A signed-in user: a token that has not expired in the keyring before the program starts.
  void store_token();

  // The private PulseAudio daemon, inherited by the program, and a 1.5 s tone to play into it.
  void start_microphone();
  std::filesystem::path tone() const { return scratch / "tone.wav"; }

  // The fake server's next transcription answer.
  void script_transcript(const std::string& text);
  // Waits for the clipboard to hold `text` (a failure says what it held).
  void expect_clipboard(const std::string& text);

  std::filesystem::path scratch;
  // Declared after the fixture's programs, ended before them; the variables outlive the daemon.
  std::optional<ScopedVariable> pulse_server;
  std::optional<ScopedVariable> pulse_runtime;
  std::optional<PrivatePulse> pulse;
};

}  // namespace vantrel::e2e
