/*
 * Brings the program to the state of a returning user by running it twice: the first run stores
 * the onboarding flag and server choice and quits, then the database and keyring are written
 * directly, and the second run shows the signed-in shell. It builds on the base fixture's launch,
 * bridge calls and temporary folder, and adds helpers for sound, transcription and the clipboard.
 * Sound must be set up before a launch, because the program gets its PulseAudio address from the
 * environment.
 */
#include "signed_in_fixture.hpp"

#include <cstdint>
#include <utility>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "auth/token_persistence.hpp"
#include "fake_control.hpp"
#include "fake_server.hpp"
#include "page.hpp"
#include "platform/keychain.hpp"
#include "tray_menu.hpp"

namespace vantrel::e2e {

using Json = nlohmann::json;

void SignedInTest::SetUp() {
  ProgramTest::SetUp();
  // A fatal assertion leaves only the base SetUp(), not this one, and temp may then be empty.
  if (HasFatalFailure()) return;
  scratch = temp->path() / "scratch";
  fs::create_directories(scratch);
}

void SignedInTest::TearDown() {
  // The program is ended first, while its sound daemon is still there; the daemon then goes before
  // the variables that name it.
  ProgramTest::TearDown();
  pulse.reset();
  pulse_runtime.reset();
  pulse_server.reset();
}

void SignedInTest::store_token() {
  auto entry = platform::system_keychain()->open(auth::kKeychainService, auth::kKeychainAccount);
  ASSERT_TRUE(entry) << entry.error().message;
  auto saved = (*entry)->set_password(fake_server::make_jwt(fake_server::unix_now() + 3600));
  ASSERT_TRUE(saved) << saved.error().message;
}

void SignedInTest::open_signed_in_shell(const Json& state, LaunchOptions options) {
  std::optional<std::string> shortcuts;
  // The shortcuts are stored twice: inside the whole state and as a text of their own.
  // {"shortcutPreferences":{"a":1}} gives the second text {"a":1}.
  if (state.contains("shortcutPreferences")) shortcuts = state["shortcutPreferences"].dump();
  open_signed_in_shell_with_texts(state.dump(), shortcuts, std::move(options));
}

void SignedInTest::open_signed_in_shell_with_texts(const std::string& state_text,
                                                   const std::optional<std::string>& shortcut_text,
                                                   LaunchOptions options) {
  // The first start is signed out: until the fake is its chosen server, a release build talks to
  // the built-in one, which must never see the token (nor answer for it).
  ASSERT_NO_FATAL_FAILURE(launch(options));
  for (const auto& [command, args] : std::vector<std::pair<std::string, Json>>{
           {"set_onboarding_completed_command", nullptr}, {"set_selected_server_url_command", {{"url", fake_url}}}}) {
    auto done = invoke(command, args);
    ASSERT_TRUE(done && done->ok) << command << ": " << (done ? done->describe() : done.error());
  }
  auto quit = click_tray_item(program.pid(), "Quit", kHangGuard);
  ASSERT_TRUE(quit) << quit.error();
  // Exit code 0 shows that the program shut down by itself; only then may its database be written
  // from here.
  auto code = program.wait_exit(kHangGuard);
  ASSERT_TRUE(code && *code == 0) << "the program did not end after Quit\n" << logs();

  std::vector<std::pair<std::string, std::string>> keys{{"state_v1", state_text}};
  if (shortcut_text) keys.emplace_back("shortcut_preferences_v1", *shortcut_text);
  {
    // Without SQLite's create flag a missing file throws, so the first run must have made the
    // database and its table. The block closes the connection before the second start.
    SQLite::Database db((data_home / "com.vantrel" / "appdata.db").string(), SQLite::OPEN_READWRITE);
    for (const auto& [key, value] : keys) {
      SQLite::Statement q(db,
                          "INSERT INTO key_value_store (key, value, updated_at) VALUES (?, ?, ?) "
                          "ON CONFLICT (key) DO UPDATE SET value = excluded.value, updated_at = excluded.updated_at");
      q.bind(1, key);
      q.bind(2, value);
      // Seconds to milliseconds, widened first: 1700000000 * 1000 does not fit in 32 bits.
      q.bind(3, static_cast<std::int64_t>(fake_server::unix_now()) * 1000);
      q.exec();
    }
  }

  ASSERT_NO_FATAL_FAILURE(store_token());
  ASSERT_NO_FATAL_FAILURE(launch(std::move(options)));
  ASSERT_PAGE(page::wait_for(*session, page::text("Authenticated")));
  for (const char* gone : {"Welcome to Vantrel", "Choose Your Server Region", "Sign in with your preferred provider"}) {
    auto shown = page::displayed(*session, page::text(gone));
    ASSERT_TRUE(shown) << shown.error();
    ASSERT_TRUE(shown->empty()) << "\"" << gone << "\" is shown in the signed-in shell";
  }
}

void SignedInTest::start_microphone() {
  pulse.emplace(scratch / "pulse");
  ASSERT_TRUE(pulse->ok()) << "PulseAudio could not be started: " << pulse->failure();
  pulse_server.emplace("PULSE_SERVER", pulse->server());
  pulse_runtime.emplace("PULSE_RUNTIME_PATH", pulse->runtime_path().string());
  ASSERT_EQ(run_tool({"/usr/bin/ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                      "sine=frequency=440:sample_rate=16000:duration=1.5", tone().string()},
                     scratch / "ffmpeg.log", kHangGuard),
            0)
      << test_support::read_file(scratch / "ffmpeg.log");
}

void SignedInTest::script_transcript(const std::string& text) {
  // The reply's body is itself JSON text, so dump() also escapes quotes in the transcript: hi
  // becomes {"text":"hi"}.
  auto scripted = script_fake_reply(fake_url, {{"method", "POST"},
                                               {"path", "/api/audio/transcriptions"},
                                               {"status", 200},
                                               {"body", Json{{"text", text}}.dump()}});
  ASSERT_TRUE(scripted) << scripted.error();
}

void SignedInTest::expect_clipboard(const std::string& text) {
  std::string clipboard;
  // EXPECT lets the test go on after a mismatch; the message shows the last text read.
  EXPECT_TRUE(within(kHangGuard, [&] {
    clipboard = read_clipboard(scratch);
    return clipboard == text;
  }, 200ms)) << "clipboard: \"" << clipboard << "\"";
}

}  // namespace vantrel::e2e
