// The real program's exit with work in flight: the built `vantrel`, run with --headless against the
// fake server (its standard input takes the user's actions, see src/main.cpp), is quit from its tray
// 0.3 s after its start (the dictation's sidecar check still waiting for FFprobe) and in the middle
// of a transcription (the fake holds the reply behind a gate). Either way it ends with 0 and no
// signal. And the one running program: a start while the running one waits at its end for a
// recording becomes the running program; a second start hands over also when XDG_RUNTIME_DIR
// names a folder the program may not use; without any instance folder a start ends before it
// touches the data; arguments and a working folder that are not UTF-8 start it and are handed
// over byte for byte. Runs under tests/net/run_with_secret_service.sh: the transcription needs a
// stored token.

#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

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
// in the folder ("recording"); then, on "q", it writes the header's sizes as FFmpeg's trailer does
// and quits (with FAKE_FFMPEG_HOLDS set it does not: the program's end waits for it up to its
// bound).
constexpr const char* kFfmpeg = R"SH(#!/bin/bash
if [ "$1" = "-version" ]; then echo "ffmpeg version fake"; exit 0; fi
out="${@: -1}"
{ printf 'RIFF\x00\x00\x00\x00WAVEfmt \x10\x00\x00\x00\x01\x00\x01\x00\x80\x3e\x00\x00\x00\x7d\x00\x00\x02\x00\x10\x00data\x00\x00\x00\x00'
  head -c 32000 /dev/urandom; } > "$out"
echo "out_time_us=0"; echo "progress=continue"
touch "$FAKE_DIR/recording"
read -r line
[ -n "$FAKE_FFMPEG_HOLDS" ] && exec sleep 60
printf '\x24\x7d\x00\x00' | dd of="$out" bs=1 seek=4 conv=notrunc status=none
printf '\x00\x7d\x00\x00' | dd of="$out" bs=1 seek=40 conv=notrunc status=none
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

// One run of the program: its standard input takes the user's actions, its log is read back.
class Launched {
 public:
  explicit Launched(runtime::Process process) : process_(std::move(process)) {}

  int pid() const { return process_.pid(); }

  void say(const std::string& line) {
    auto written = runtime::block_on(process_.write_stdin(line + "\n"));
    ASSERT_TRUE(written) << written.error().display();
  }

  // The next answer the program writes ("reply <command> ..."), or none when its output ends.
  std::optional<std::string> reply() {
    for (;;) {
      auto line = runtime::block_on(process_.read_stdout_line());
      if (!line || line->starts_with("reply ")) return line;
    }
  }

  // Waits for the exit (at most a minute); its status.
  std::optional<runtime::ExitStatus> exit_status() { return runtime::block_on(process_.wait_for(60s)); }

  // Reads the program's log until a line holds `text` (at most `limit`); what was read is kept.
  bool wait_for_log(const std::string& text, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      auto line = runtime::block_on(runtime::with_timeout(1s, process_.read_stderr_line()));
      if (!line) continue;
      if (!*line) return false;  // the program has ended
      log_ += **line + "\n";
      if ((*line)->find(text) != std::string::npos) return true;
    }
    return false;
  }

  // The log so far (what the program wrote within a moment more).
  std::string log() {
    auto rest = runtime::block_on(runtime::with_timeout(2s, process_.read_stderr_to_end()));
    if (rest) log_ += *rest;
    return log_;
  }
  // What has been read of the log so far.
  const std::string& log_read() const { return log_; }

 private:
  runtime::Process process_;
  std::string log_;
};

// The uid and gid of "nobody", when this process may give a folder to them (it runs as root).
std::optional<std::pair<uid_t, gid_t>> other_user() {
  if (::geteuid() != 0) return std::nullopt;
  const passwd* pw = ::getpwnam("nobody");
  if (!pw) return std::nullopt;
  return std::pair{pw->pw_uid, pw->pw_gid};
}

class ProgramExit : public ::testing::Test {
 protected:
  void TearDown() override {
    // A stand-in still waiting (the program ended without resuming its check) ends now, before
    // its folder goes.
    std::ofstream(folder.path() / "release");
    if (fs::exists(folder.path() / "ffprobe-started")) {
      EXPECT_TRUE(eventually([&] { return fs::exists(folder.path() / "ffprobe-done"); }, test_support::kHangGuard));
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
    auto run = start_program(ffprobe_waits);
    ASSERT_TRUE(run);
    program.emplace(std::move(*run));
  }

  // The program's environment beneath the test's folder; `changed` is applied last (an empty
  // value removes the variable).
  std::optional<Launched> start_program(bool ffprobe_waits = false, const std::map<std::string, std::string>& changed = {},
                                   std::vector<std::string> args = {"--headless"}, fs::path working_dir = {}) {
    const fs::path& t = folder.path();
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
    for (const auto& [name, value] : changed) {
      if (value.empty())
        env.erase(name);
      else
        env[name] = value;
    }
    runtime::ProcessOptions o;
    o.program = VANTREL_PROGRAM;
    o.args = std::move(args);
    o.env = env;
    o.working_dir = working_dir.empty() ? t / "work" : working_dir;  // no .env file above it
    o.end_with_parent = true;    // also when this test is killed
    auto started = runtime::Process::start(std::move(o));
    EXPECT_TRUE(started) << started.error().display();
    if (!started) return std::nullopt;
    return Launched(std::move(*started));
  }

  void say(const std::string& line) { program->say(line); }
  std::optional<std::string> reply() { return program->reply(); }
  std::optional<runtime::ExitStatus> exit_status() { return program->exit_status(); }
  bool wait_for_log(const std::string& text, std::chrono::seconds limit) { return program->wait_for_log(text, limit); }
  std::string log() { return program->log(); }

  // A dictation recording in `run` (its FFmpeg's note in the folder).
  void start_recording(Launched& run) {
    ASSERT_TRUE(run.wait_for_log("Background initialization completed", 60s)) << run.log();
    run.say(R"(invoke main set_dictation_listening_command {"listening":true})");
    auto listening = run.reply();
    ASSERT_TRUE(listening) << run.log();
    EXPECT_TRUE(listening->starts_with("reply set_dictation_listening_command ok")) << *listening;
    run.say("tray main tray-start-dictation");
    ASSERT_TRUE(eventually([&] { return fs::exists(folder.path() / "recording"); }, test_support::kHangGuard))
        << "no recording started\n" << run.log();
  }

  // The program in `run` answers a page's call.
  void expect_it_answers(Launched& run) {
    run.say(R"(invoke main get_key_value_command {"key":"nothing"})");
    auto answer = run.reply();
    ASSERT_TRUE(answer) << "the program does not answer\n" << run.log();
    EXPECT_TRUE(answer->starts_with("reply get_key_value_command ok")) << *answer;
  }

  ::vantrel::test_support::TempFolder folder{"vantrel-program-exit"};
  fake_server::FakeServer server;
  std::optional<Launched> program;
};

TEST_F(ProgramExit, AQuitRightAfterTheStartEndsWithZero) {
  ASSERT_NO_FATAL_FAILURE(launch(/*ffprobe_waits=*/true));
  std::this_thread::sleep_for(300ms);  // the scenario: the user quits 0.3 s after the start
  ASSERT_NO_FATAL_FAILURE(say("tray main tray-quit"));
  auto status = exit_status();
  ASSERT_TRUE(status) << "the program did not end after Quit";
  EXPECT_EQ(status->to_string(), "exit status: 0") << log();
}

// Dictation's preparation comes a few seconds after the start: a quit while its FFprobe check
// runs ends the program all the same.
TEST_F(ProgramExit, AQuitDuringDictationsPreparationEndsWithZero) {
  ASSERT_NO_FATAL_FAILURE(launch(/*ffprobe_waits=*/true));
  ASSERT_TRUE(eventually([&] { return fs::exists(folder.path() / "ffprobe-started"); }, test_support::kHangGuard))
      << "the preparation's check never ran";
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
  EXPECT_NE(program->log_read().find("TokenManager initialized successfully with persisted token"), std::string::npos)
      << program->log_read();

  ASSERT_NO_FATAL_FAILURE(say(R"(invoke main set_dictation_listening_command {"listening":true})"));
  auto listening = reply();
  ASSERT_TRUE(listening) << log();
  EXPECT_TRUE(listening->starts_with("reply set_dictation_listening_command ok")) << *listening;

  ASSERT_NO_FATAL_FAILURE(say("tray main tray-start-dictation"));
  ASSERT_TRUE(eventually([&] { return fs::exists(folder.path() / "recording"); }, test_support::kHangGuard)) << "no recording started\n" << log();
  // A dictation shorter than half a second is not transcribed: this one lasts longer.
  std::this_thread::sleep_for(700ms);
  ASSERT_NO_FATAL_FAILURE(say("tray main tray-stop-dictation"));
  ASSERT_TRUE(eventually([&] { return server.held("transcription") == 1; }, test_support::kHangGuard))
      << "the transcription never reached the fake\n" << log();

  ASSERT_NO_FATAL_FAILURE(say("tray main tray-quit"));
  auto status = exit_status();
  ASSERT_TRUE(status) << "the program did not end after Quit";
  EXPECT_EQ(status->to_string(), "exit status: 0") << log();
}

// The running program is told to end while a dictation records, and so waits up to its bound for
// FFmpeg (which here never finishes); a start made meanwhile is not swallowed by the ending
// program: once both are through, it is the one program running, and a further start hands over
// to it.
struct Ending {
  const char* name;
  bool by_signal;  // SIGTERM, else the tray's Quit
};

class ProgramEnd : public ProgramExit, public ::testing::WithParamInterface<Ending> {};

TEST_P(ProgramEnd, AStartDuringTheEndsWaitIsTheOneProgramRunningAfterIt) {
  ASSERT_NO_FATAL_FAILURE(store_token());
  auto first = start_program(false, {{"FAKE_FFMPEG_HOLDS", "1"}});
  ASSERT_TRUE(first);
  ASSERT_NO_FATAL_FAILURE(start_recording(*first));

  if (GetParam().by_signal)
    ASSERT_EQ(::kill(first->pid(), SIGTERM), 0);
  else
    first->say("tray main tray-quit");
  ASSERT_TRUE(first->wait_for_log("a further start now waits for it", 60s)) << first->log();

  auto second = start_program(false, {}, {"--headless", "--the-second-start"});
  ASSERT_TRUE(second);
  auto first_status = first->exit_status();
  ASSERT_TRUE(first_status) << "the first program did not end\n" << first->log();
  EXPECT_EQ(first_status->to_string(), "exit status: 0") << first->log();

  // The second start runs on as the program (it did not hand over to the ending one and exit).
  ASSERT_TRUE(second->wait_for_log("Background initialization completed", 60s)) << second->log();
  ASSERT_NO_FATAL_FAILURE(expect_it_answers(*second));
  std::ifstream cmdline("/proc/" + std::to_string(second->pid()) + "/cmdline");
  std::string args((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
  EXPECT_NE(args.find("--the-second-start"), std::string::npos);

  // It is the running instance: a further start hands over to it.
  auto third = start_program();
  ASSERT_TRUE(third);
  auto third_status = third->exit_status();
  ASSERT_TRUE(third_status);
  EXPECT_EQ(third_status->to_string(), "exit status: 0") << third->log();
  EXPECT_TRUE(second->wait_for_log("Another instance tried to launch", 60s)) << second->log();

  second->say("tray main tray-quit");
  auto second_status = second->exit_status();
  ASSERT_TRUE(second_status) << second->log();
  EXPECT_EQ(second_status->to_string(), "exit status: 0") << second->log();
}

INSTANTIATE_TEST_SUITE_P(Ways, ProgramEnd,
                         ::testing::Values(Ending{"Sigterm", true}, Ending{"TraysQuit", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// File names on Linux are bytes: a start with an argument and from a working folder named in
// Latin-1 ("été.wav" in "Müsik") runs as any other, and beside a running program it hands them
// over byte for byte (the running program logs what it was given) and ends with 0.
TEST_F(ProgramExit, AnArgumentAndAWorkingFolderThatAreNotUtf8StartAndAreHandedOverByteForByte) {
  const std::string file = "\xe9t\xe9.wav";
  const fs::path work = folder.path() / "M\xfcsik";
  fs::create_directories(work);
  const std::map<std::string, std::string> env = {{"SPDLOG_LEVEL", "info,app::plugins::single_instance=debug"}};
  auto first = start_program(false, env, {"--headless", file}, work);
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->wait_for_log("Background initialization completed", 60s)) << first->log();
  ASSERT_NO_FATAL_FAILURE(expect_it_answers(*first));

  const std::string in_folder = "M\xfcsik/\xe9t\xe9.wav";
  auto second = start_program(false, env, {"--headless", file, in_folder}, work);
  ASSERT_TRUE(second);
  auto second_status = second->exit_status();
  ASSERT_TRUE(second_status);
  EXPECT_EQ(second_status->to_string(), "exit status: 0") << second->log();
  ASSERT_TRUE(first->wait_for_log("A further start handed over", 60s)) << first->log();
  const std::string& seen = first->log_read();
  const std::string handed = seen.substr(seen.rfind("A further start handed over"));
  EXPECT_NE(handed.find("from the working folder [" + work.string() + "]:"), std::string::npos) << handed;
  EXPECT_NE(handed.find(" [--headless] [" + file + "] [" + in_folder + "]\n"), std::string::npos) << handed;
  EXPECT_TRUE(first->wait_for_log("Another instance tried to launch", 60s)) << first->log();

  first->say("tray main tray-quit");
  auto first_status = first->exit_status();
  ASSERT_TRUE(first_status) << first->log();
  EXPECT_EQ(first_status->to_string(), "exit status: 0") << first->log();
}

// XDG_RUNTIME_DIR names a folder the program may not use (what su without "-" or sudo -E leaves
// behind, or a shared folder): the lock goes beneath the cache folder, and a second start still
// hands over to the first and ends with 0.
struct RefusedRuntime {
  const char* name;
  bool another_users;  // else one everyone may write in
};

class RefusedRuntimeFolder : public ProgramExit, public ::testing::WithParamInterface<RefusedRuntime> {};

TEST_P(RefusedRuntimeFolder, ASecondStartHandsOverToTheFirst) {
  const fs::path refused = folder.path() / "refused-run";
  fs::create_directories(refused);
  if (GetParam().another_users) {
    const auto nobody = other_user();
    if (!nobody) GTEST_SKIP() << "needs root, to give a folder to another user";
    ::chmod(refused.c_str(), 0700);
    ASSERT_EQ(::chown(refused.c_str(), nobody->first, nobody->second), 0);
  } else {
    ::chmod(refused.c_str(), 0777);
  }
  const std::map<std::string, std::string> env = {{"XDG_RUNTIME_DIR", refused.string()}};
  auto first = start_program(false, env);
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->wait_for_log("Background initialization completed", 60s)) << first->log();
  EXPECT_NE(first->log_read().find("the instance socket lies in " + (folder.path() / "cache" / "com.vantrel" / "instance").string()),
            std::string::npos)
      << first->log_read();

  auto second = start_program(false, env);
  ASSERT_TRUE(second);
  auto second_status = second->exit_status();
  ASSERT_TRUE(second_status);
  EXPECT_EQ(second_status->to_string(), "exit status: 0") << second->log();
  EXPECT_TRUE(first->wait_for_log("Another instance tried to launch", 60s)) << first->log();
  EXPECT_TRUE(fs::is_empty(refused));

  first->say("tray main tray-quit");
  auto first_status = first->exit_status();
  ASSERT_TRUE(first_status) << first->log();
  EXPECT_EQ(first_status->to_string(), "exit status: 0") << first->log();
}

INSTANTIATE_TEST_SUITE_P(Folders, RefusedRuntimeFolder,
                         ::testing::Values(RefusedRuntime{"WorldWritable", false}, RefusedRuntime{"AnotherUsers", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Neither the runtime folder nor the cache folder can hold the lock: the start says so and ends
// with 1 before it opens the database or touches the recordings.
TEST_F(ProgramExit, WithoutAnyInstanceFolderTheStartEndsBeforeItTouchesTheData) {
  const fs::path refused = folder.path() / "refused-run";
  fs::create_directories(refused);
  ::chmod(refused.c_str(), 0777);
  const fs::path not_a_folder = folder.path() / "cache-file";
  std::ofstream(not_a_folder) << "a file where the cache folder should be";
  auto run = start_program(false, {{"XDG_RUNTIME_DIR", refused.string()}, {"XDG_CACHE_HOME", not_a_folder.string()}});
  ASSERT_TRUE(run);
  auto status = run->exit_status();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->to_string(), "exit status: 1");
  const std::string log = run->log();
  EXPECT_NE(log.find("Vantrel could not start: Vantrel could not make sure that no other copy of it is running"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(refused.string()), std::string::npos) << log;
  EXPECT_FALSE(fs::exists(folder.path() / "data" / "com.vantrel")) << "the start touched the data folder";
}

}  // namespace
}  // namespace vantrel::startup_test
