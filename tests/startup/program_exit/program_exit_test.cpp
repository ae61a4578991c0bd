// The real program's exit with work in flight: the built `vantrel`, run with --headless against the
// fake server (its standard input takes the user's actions, see src/main.cpp), is quit from its tray
// 0.3 s after its start (the dictation's sidecar check still waiting for FFprobe) and in the middle
// of a transcription (the fake holds the reply behind a gate). Either way it ends with 0 and no
// signal. Runs under tests/net/run_with_secret_service.sh: the transcription needs a stored token.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include "auth/token_persistence.hpp"
#include "fake_server.hpp"
#include "headless/headless_app.hpp"
#include "headless/temp_dir.hpp"
#include "platform/keychain.hpp"
#include "runtime/process.hpp"
#include "runtime/runtime.hpp"
#include "runtime/timeout.hpp"

namespace vantrel::startup_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using test_support::eventually;

// FFmpeg's stand-in: "-version" succeeds. Otherwise it "opens" whatever its input: a WAV header
// without sizes and a second of samples in its output file, the first progress report and a note
// in the folder ("recording"); then it quits on "q".
constexpr const char* kFfmpeg = R"SH(#!/bin/bash
if [ "$1" = "-version" ]; then echo "ffmpeg version fake"; exit 0; fi
out="${@: -1}"
{ printf 'RIFF\x00\x00\x00\x00WAVEfmt \x10\x00\x00\x00\x01\x00\x01\x00\x80\x3e\x00\x00\x00\x7d\x00\x00\x02\x00\x10\x00data\x00\x00\x00\x00'
  head -c 32000 /dev/urandom; } > "$out"
echo "out_time_us=0"; echo "progress=continue"
touch "$FAKE_DIR/recording"
read -r line
exit 0
)SH";
// FFprobe's stand-in: "-version" succeeds, after "release" appears in the folder when
// FAKE_FFPROBE_WAITS is set (at most a minute); it notes its start and its end.
constexpr const char* kFfprobe = R"SH(#!/bin/sh
touch "$FAKE_DIR/ffprobe-started"
i=0
while [ -n "$FAKE_FFPROBE_WAITS" ] && [ ! -e "$FAKE_DIR/release" ] && [ $i -lt 1200 ]; do sleep 0.05; i=$((i + 1)); done
touch "$FAKE_DIR/ffprobe-done"
echo "ffprobe version fake"
)SH";

class ProgramExit : public ::testing::Test {
 protected:
  void TearDown() override {
    // A stand-in still waiting (the program ended without resuming its check) ends now, before
    // its folder goes.
    std::ofstream(folder.path / "release");
    if (fs::exists(folder.path / "ffprobe-started")) {
      EXPECT_TRUE(eventually([&] { return fs::exists(folder.path / "ffprobe-done"); }, 60s));
    }
    server.open_gate("transcription");
  }

  // A signed-in user: a token that has not expired in the keyring before the program starts.
  void store_token() {
    auto entry = platform::system_keychain()->open(auth::kKeychainService, auth::kKeychainAccount);
    ASSERT_TRUE(entry) << entry.error().message;
    auto saved = (*entry)->set_password(fake_server::make_jwt(fake_server::unix_now() + 3600));
    ASSERT_TRUE(saved) << saved.error().message;
  }

  void launch(bool ffprobe_waits) {
    const fs::path& t = folder.path;
    for (const char* dir : {"home", "data", "config", "cache", "run", "tmp", "work"}) fs::create_directories(t / dir);
    fs::permissions(t / "run", fs::perms::owner_all);
    std::map<std::string, std::string> env = runtime::current_environment();
    env["HOME"] = (t / "home").string();
    env["XDG_DATA_HOME"] = (t / "data").string();
    env["XDG_CONFIG_HOME"] = (t / "config").string();
    env["XDG_CACHE_HOME"] = (t / "cache").string();
    env["XDG_RUNTIME_DIR"] = (t / "run").string();
    env["TMPDIR"] = (t / "tmp").string();
    env["VANTREL_DEV_SERVER_URL"] = server.base_url();
    env["VANTREL_DEV_AUTH_ORIGIN"] = server.base_url();
    env["VANTREL_DEV_HEADLESS_CONTROL"] = "1";
    env["VANTREL_FFMPEG_PATH"] = folder.write("ffmpeg", kFfmpeg, true).string();
    env["VANTREL_FFPROBE_PATH"] = folder.write("ffprobe", kFfprobe, true).string();
    env["FAKE_DIR"] = t.string();
    if (ffprobe_waits) env["FAKE_FFPROBE_WAITS"] = "1";
    env["SPDLOG_LEVEL"] = "info";
    env.erase("VANTREL_DEV_RECORDING_CHILD");
    runtime::ProcessOptions o;
    o.program = VANTREL_PROGRAM;
    o.args = {"--headless"};
    o.env = env;
    o.working_dir = t / "work";  // no .env file above it
    o.end_with_parent = true;    // also when this test is killed
    auto started = runtime::Process::start(std::move(o));
    ASSERT_TRUE(started) << started.error().display();
    program.emplace(std::move(*started));
  }

  void say(const std::string& line) {
    auto written = runtime::block_on(program->write_stdin(line + "\n"));
    ASSERT_TRUE(written) << written.error().display();
  }

  // The next answer the program writes ("reply <command> ..."), or none when its output ends.
  std::optional<std::string> reply() {
    for (;;) {
      auto line = runtime::block_on(program->read_stdout_line());
      if (!line || line->starts_with("reply ")) return line;
    }
  }

  // Waits for the exit (at most a minute); its status.
  std::optional<runtime::ExitStatus> exit_status() { return runtime::block_on(program->wait_for(60s)); }

  // Reads the program's log until a line holds `text` (at most `limit`); what was read is kept.
  bool wait_for_log(const std::string& text, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      auto line = runtime::block_on(runtime::with_timeout(1s, program->read_stderr_line()));
      if (!line) continue;
      if (!*line) return false;  // the program has ended
      log_ += **line + "\n";
      if ((*line)->find(text) != std::string::npos) return true;
    }
    return false;
  }

  // The log so far (what the program wrote within a moment more).
  std::string log() {
    auto rest = runtime::block_on(runtime::with_timeout(2s, program->read_stderr_to_end()));
    if (rest) log_ += *rest;
    return log_;
  }

  ::vantrel::testing::TempFolder folder{"vantrel-program-exit"};
  fake_server::FakeServer server;
  std::optional<runtime::Process> program;
  std::string log_;
};

TEST_F(ProgramExit, AQuitRightAfterTheStartEndsWithZero) {
  ASSERT_NO_FATAL_FAILURE(launch(/*ffprobe_waits=*/true));
  std::this_thread::sleep_for(300ms);  // the scenario: the user quits 0.3 s after the start
  ASSERT_NO_FATAL_FAILURE(say("tray main tray-quit"));
  auto status = exit_status();
  ASSERT_TRUE(status) << "the program did not end after Quit";
  EXPECT_EQ(status->to_string(), "exit status: 0") << log();
}

TEST_F(ProgramExit, AQuitDuringATranscriptionEndsWithZero) {
  server.enqueue("POST", "/api/audio/transcriptions",
                 fake_server::Reply::json(200, R"({"text":"never delivered"})").held_until("transcription"));
  ASSERT_NO_FATAL_FAILURE(store_token());
  ASSERT_NO_FATAL_FAILURE(launch(/*ffprobe_waits=*/false));
  // The server chosen and its clients in their slots, the stored token loaded.
  ASSERT_TRUE(wait_for_log("Background initialization completed", 60s)) << log();
  EXPECT_NE(log_.find("TokenManager initialized successfully with persisted token"), std::string::npos) << log_;

  ASSERT_NO_FATAL_FAILURE(say(R"(invoke main set_dictation_listening_command {"listening":true})"));
  auto listening = reply();
  ASSERT_TRUE(listening) << log();
  EXPECT_TRUE(listening->starts_with("reply set_dictation_listening_command ok")) << *listening;

  ASSERT_NO_FATAL_FAILURE(say("tray main tray-start-dictation"));
  ASSERT_TRUE(eventually([&] { return fs::exists(folder.path / "recording"); }, 60s)) << "no recording started\n" << log();
  // A dictation shorter than half a second is not transcribed: this one lasts longer.
  std::this_thread::sleep_for(700ms);
  ASSERT_NO_FATAL_FAILURE(say("tray main tray-stop-dictation"));
  ASSERT_TRUE(eventually([&] { return server.held("transcription") == 1; }, 60s))
      << "the transcription never reached the fake\n" << log();

  ASSERT_NO_FATAL_FAILURE(say("tray main tray-quit"));
  auto status = exit_status();
  ASSERT_TRUE(status) << "the program did not end after Quit";
  EXPECT_EQ(status->to_string(), "exit status: 0") << log();
}

}  // namespace
}  // namespace vantrel::startup_test
