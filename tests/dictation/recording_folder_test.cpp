// Where a recording lives and how it ends when nobody delivers it: the recording folder beneath
// the data folder (this user's alone, 0700; the forms another user or a link could give it), the
// recordings an ended run left removed at start and nothing else, and the end of the program
// while a dictation records (FFmpeg asked to finish its file, not killed; the next run removes
// it), by the tray's Quit and by the shutdown's own step.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "app_state/child_registry.hpp"
#include "dictation/dictation.hpp"
#include "dictation/microphone.hpp"
#include "dictation_host.hpp"
#include "tray/tray_controller.hpp"
#include "headless/hang_guard.hpp"

namespace vantrel::dictation_test {
namespace {

namespace fs = std::filesystem;
using dictation::DictationRuntime;

constexpr std::string_view kPath = "/api/audio/transcriptions";

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}
uid_t owner_of(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
}

// The output path FFmpeg was given (its last argument).
fs::path output_of_args(const fs::path& args_file) {
  std::string args = read_file(args_file);
  while (!args.empty() && args.back() == '\n') args.pop_back();
  return fs::path(args.substr(args.rfind('\n') + 1));
}

TEST(RecordingFolder, TheRecordingIsWrittenInTheUsersPrivateFolderAndGoneAfterTheFinalize) {
  FakeTools tools;
  const fs::path args = tools.tmp / "args";
  ScopedEnv a("FAKE_ARGS_FILE", args.string());
  DictationHost host({.config = with_candidates({{"fake", "fake", "args"}})});
  ASSERT_TRUE(host.app->invoke("start_native_dictation_command", Json::object()).ok);
  const fs::path out = output_of_args(args);
  EXPECT_EQ(out.parent_path(), host.folders.recording_folder());
  EXPECT_TRUE(fs::exists(out));
  EXPECT_EQ(mode_of(host.folders.recording_folder()), 0700u);
  EXPECT_EQ(mode_of(host.folders.data_folder()), 0700u);
  EXPECT_EQ(owner_of(host.folders.recording_folder()), ::geteuid());
  EXPECT_TRUE(HostFolders::recordings_in(host.folders.tmp()).empty());
  ASSERT_TRUE(host.app->invoke("stop_native_dictation_command", Json::object()).ok);
  EXPECT_EQ(host.folders.left_recordings(), std::vector<fs::path>{});
}

// The folder as another user, a link or a wide mode could leave it before the first start.
TEST(RecordingFolder, OnlyAFolderOfTheUsersOwnIsRecordedInto) {
  const bool root = ::geteuid() == 0;  // only root can give a folder to another user
  struct Case {
    std::string name;
    std::function<void(const HostFolders&)> setup;
    std::string error;  // empty: usable, and then 0700
    bool needs_root = false;
  } cases[] = {
      {"nothing there yet", [](const HostFolders&) {}, ""},
      {"a recording folder anyone may enter",
       [](const HostFolders& f) {
         fs::create_directories(f.recording_folder());
         ::chmod(f.recording_folder().c_str(), 0777);
       },
       ""},
      {"a data folder others may read",
       [](const HostFolders& f) {
         fs::create_directories(f.data_folder());
         ::chmod(f.data_folder().c_str(), 0755);
       },
       ""},
      {"a data folder that is the user's link to a folder of their own",
       [](const HostFolders& f) {
         fs::create_directories(f.data_home() / "elsewhere");
         fs::create_directory_symlink(f.data_home() / "elsewhere", f.data_folder());
       },
       ""},
      {"a recording folder that links to another folder",
       [](const HostFolders& f) {
         fs::create_directories(f.data_folder());
         fs::create_directories(f.data_home() / "shared");
         ::chmod((f.data_home() / "shared").c_str(), 0777);
         fs::create_directory_symlink(f.data_home() / "shared", f.recording_folder());
       },
       "is not a folder of its own (a link or a file)"},
      {"a file in the recording folder's place",
       [](const HostFolders& f) {
         fs::create_directories(f.data_folder());
         write_script(f.recording_folder(), "");
       },
       "is not a folder of its own (a link or a file)"},
      {"a recording folder of another user",
       [](const HostFolders& f) {
         fs::create_directories(f.recording_folder());
         ::chmod(f.recording_folder().c_str(), 0777);
         (void)!::chown(f.recording_folder().c_str(), 65534, 65534);
       },
       "belongs to another user", true},
      {"a data folder of another user",
       [](const HostFolders& f) {
         fs::create_directories(f.data_folder());
         ::chmod(f.data_folder().c_str(), 0777);
         (void)!::chown(f.data_folder().c_str(), 65534, 65534);
       },
       "belongs to another user", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && !root) continue;
    HostFolders folders;
    dictation::reset_recording_folders_for_tests();
    c.setup(folders);
    auto made = dictation::prepare_recording_folder();
    if (c.error.empty()) {
      ASSERT_TRUE(made) << made.error();
      EXPECT_EQ(*made, folders.recording_folder());
      EXPECT_EQ(mode_of(fs::canonical(folders.data_folder())), 0700u);
      EXPECT_EQ(mode_of(folders.recording_folder()), 0700u);
      EXPECT_EQ(owner_of(folders.recording_folder()), ::geteuid());
    } else {
      ASSERT_FALSE(made);
      EXPECT_NE(made.error().find(c.error), std::string::npos) << made.error();
    }
  }
}

// A start refuses such a folder before FFmpeg runs, and nothing is written where the link leads.
TEST(RecordingFolder, AStartRefusesALinkedFolderBeforeFfmpegRuns) {
  FakeTools tools;
  const fs::path runs = tools.tmp / "runs";
  ScopedEnv r("FAKE_RUNS_FILE", runs.string());
  HostFolders run;
  fs::create_directories(run.data_folder());
  const fs::path shared = run.data_home() / "shared";
  fs::create_directories(shared);
  fs::create_directory_symlink(shared, run.recording_folder());
  DictationHost host({.config = with_candidates({{"fake", "fake", "bytes:4096"}}), .data_home = run.data_home()});
  auto r2 = host.app->invoke("start_native_dictation_command", Json::object());
  ASSERT_FALSE(r2.ok);
  const std::string want = "Failed to start microphone recording: the recording folder is not usable: " +
                           run.recording_folder().string() + " is not a folder of its own (a link or a file)";
  EXPECT_EQ(r2.error_text(), want);
  ASSERT_TRUE(host.wait_for_event("error"));
  EXPECT_EQ((*host.last_event("error"))["message"], want);
  EXPECT_FALSE(fs::exists(runs));
  EXPECT_TRUE(fs::is_empty(shared));
  EXPECT_EQ(dictation::current_dictation_state(), DictationRuntime::Idle);
}

TEST(LeftOverRecordings, AStartRemovesTheOnesAnEndedRunLeftAndNothingElse) {
  FakeTools tools;
  HostFolders run;
  const fs::path folder = run.recording_folder();
  fs::create_directories(folder);
  ::chmod(folder.c_str(), 0700);
  const fs::path left = folder / "vantrel-dictation-0b5c2a64-6d0e-4c44-9d0e-2f6b1c0e7a11.wav";
  const fs::path empty_left = folder / "vantrel-dictation-1.wav";
  write_script(left, "RIFF");
  write_script(empty_left, "");
  const fs::path victim = run.data_home() / "victim.wav";
  write_script(victim, "not ours to remove");
  const fs::path link = folder / "vantrel-dictation-link.wav";
  fs::create_symlink(victim, link);
  const fs::path a_folder = folder / "vantrel-dictation-folder.wav";
  fs::create_directories(a_folder);
  const fs::path other_names[] = {folder / "notes.txt", folder / "vantrel-dictation-1.txt", folder / "dictation-1.wav"};
  for (const auto& p : other_names) write_script(p, "");

  DictationHost host({.config = with_candidates({{"fake", "fake", "bytes:4096"}}), .data_home = run.data_home()});
  ASSERT_TRUE(test_support::eventually([&] { return !fs::exists(left) && !fs::exists(empty_left); }))
      << "the recordings of the ended run stayed";
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(read_file(victim), "#!/bin/bash\nnot ours to remove");
  EXPECT_TRUE(fs::is_directory(a_folder));
  for (const auto& p : other_names) EXPECT_TRUE(fs::exists(p)) << p;

  // The running dictation's own recording stays while the next start checks the folder.
  ASSERT_TRUE(host.app->invoke("start_native_dictation_command", Json::object()).ok);
  auto live = HostFolders::recordings_in(folder);
  std::erase(live, link);
  std::erase(live, a_folder);
  ASSERT_EQ(live.size(), 1u);
  ASSERT_TRUE(dictation::prepare_recording_folder());
  EXPECT_TRUE(fs::exists(live[0]));
  ASSERT_TRUE(host.app->invoke("stop_native_dictation_command", Json::object()).ok);
  EXPECT_FALSE(fs::exists(live[0]));
}

// The end of the program while a dictation records: FFmpeg reads its "q" and finishes the file,
// which stays whole in the recording folder until the next run removes it.
struct EndingRun {
  FakeTools tools;
  fs::path quit_file = tools.tmp / "quit";
  ScopedEnv quit_env{"FAKE_QUIT_FILE", quit_file.string()};
  HostFolders run;

  dictation::DictationConfig config() const {
    auto c = with_candidates({{"fake", "fake", "gated"}});
    c.timings.quit_wait = 60s;  // the bound of the caller is what ends the wait
    return c;
  }
  // After the end: FFmpeg quit by itself, and its whole file is left (1 s of samples, its sizes set).
  void expect_a_whole_file_left() const {
    EXPECT_EQ(read_file(quit_file), "quit\n") << "FFmpeg did not finish: it was killed";
    auto left = HostFolders::recordings_in(run.recording_folder());
    ASSERT_EQ(left.size(), 1u);
    const std::string wav = read_file(left[0]);
    ASSERT_EQ(wav.size(), 32044u);
    EXPECT_EQ(wav.substr(0, 4), "RIFF");
    EXPECT_EQ(dictation::current_dictation_state(), DictationRuntime::Idle);
    EXPECT_TRUE(app_state::ChildRegistry::instance().pids().empty());
  }
  // The next run on the same data folder removes it at start.
  void expect_the_next_run_removes_it() const {
    DictationHost next({.config = config(), .data_home = run.data_home()});
    EXPECT_TRUE(test_support::eventually([&] { return HostFolders::recordings_in(run.recording_folder()).empty(); }))
        << "the recording of the ended run stayed";
  }
};

TEST(EndWhileRecording, TheShutdownsStepFinishesTheFile) {
  EndingRun ending;
  {
    DictationHost host({.config = ending.config(), .data_home = ending.run.data_home()});
    ASSERT_TRUE(host.app->invoke("start_native_dictation_command", Json::object()).ok);
    ASSERT_TRUE(host.wait_for_event("started", test_support::kHangGuard));  // its event may come after the answer
    host.clear_events();
    runtime::block_on(dictation::stop_recording_for_exit(host.handle()));
    ASSERT_NO_FATAL_FAILURE(ending.expect_a_whole_file_left());
    EXPECT_TRUE(host.events().empty());  // nothing is delivered
    EXPECT_EQ(host.server.request_count(kPath), 0u);
    // Nothing records any more: a second call does nothing.
    runtime::block_on(dictation::stop_recording_for_exit(host.handle()));
  }
  ending.expect_the_next_run_removes_it();
}

TEST(EndWhileRecording, TheTraysQuitWaitsForTheFileThenEnds) {
  EndingRun ending;
  {
    DictationHost host({.config = ending.config(), .data_home = ending.run.data_home()});
    auto tray = tray::TrayController::init(host.handle());
    ASSERT_TRUE(tray);
    ASSERT_TRUE(host.app->invoke("start_native_dictation_command", Json::object()).ok);
    host.app->backend().click_tray_item("main", "tray-quit");
    EXPECT_EQ(host.app->wait_for_exit(30s), 0);
    ASSERT_NO_FATAL_FAILURE(ending.expect_a_whole_file_left());
  }
  ending.expect_the_next_run_removes_it();
}

TEST(EndWhileRecording, TheTraysQuitEndsAtOnceWhenNothingRecords) {
  DictationHost host;
  auto tray = tray::TrayController::init(host.handle());
  ASSERT_TRUE(tray);
  host.app->backend().click_tray_item("main", "tray-quit");
  EXPECT_EQ(host.app->wait_for_exit(10s), 0);
}

}  // namespace
}  // namespace vantrel::dictation_test
