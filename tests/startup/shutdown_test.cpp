// Close requests and the shutdown: the close-flag table, the recording overlay, the 5 s bound,
// one shutdown at a time, the recording children, the session cache's last write on the tray's
// Quit, and the notice of the program's end at the start of each way to it.

#include <signal.h>

#include <atomic>

#include <SQLiteCpp/Database.h>

#include "app_state/child_registry.hpp"
#include "runtime/process.hpp"
#include "runtime/runtime.hpp"
#include "services/session_cache.hpp"
#include "startup_fixture.hpp"

namespace vantrel::startup_test {
namespace {

// Logged once the background part of the start-up has ended. Tests wait for it before they send a
// close or quit, so that request does not mix with start-up work.
constexpr const char* kDone = "Background initialization completed";

// Each flag gets a row even when it is off, so flags_sql(true, false, true) stores 'true',
// 'false', 'true' and nothing is left to a default. OR REPLACE also overwrites a row the database
// start may have put there. launch_minimized is not touched.
std::string flags_sql(bool background, bool minimize, bool notify) {
  auto row = [](const char* key, bool on) {
    return std::string("INSERT OR REPLACE INTO app_settings(key, value) VALUES ('") + key + "', '" +
           (on ? "true" : "false") + "');";
  };
  return row("background_run_enabled", background) + row("minimize_to_tray_on_close", minimize) +
         row("show_notifications", notify);
}

// Counts over the backend's whole run, not since the last call. A result of 0 therefore shows that
// no close was ever announced to the main window, and 1 shows that a repeated request added no
// second event.
std::size_t will_close_events(framework::headless::HeadlessBackend& backend) {
  std::size_t n = 0;
  for (const auto& e : backend.events_for("main"))
    if (e.name == "app-will-close") ++n;
  return n;
}

// Signal 0 delivers nothing; kill only checks that the process exists. A child that has ended but
// has not been waited for still counts as alive, so the tests prove an end through the wait status
// and use this only beforehand.
bool alive(int pid) { return ::kill(pid, 0) == 0; }

struct CloseCase {
  const char* name;
  bool background, minimize, notify;
  // The expected outcome: true when the close only hides the window, false when it ends the
  // program.
  bool hides;
};

class CloseFlags : public StartupTest, public ::testing::WithParamInterface<CloseCase> {};

TEST_P(CloseFlags, CloseRequestFollowsTheFlags) {
  const CloseCase c = GetParam();
  seed_database({flags_sql(c.background, c.minimize, c.notify)});
  start();
  ASSERT_TRUE(app().ready());
  ASSERT_TRUE(wait_for_log(kDone));
  backend().request_close("main");
  if (c.hides) {
    ASSERT_TRUE(test_support::eventually([&] { return !backend().window_record("main")->visible; }));
    backend().request_close("main");  // a second close hides again (and notifies again)
    // The second close must be handled before the checks below, or the notification count could
    // still be 1.
    ASSERT_TRUE(backend().drain(kHangGuard));
    // No value after 500 ms means the program is still running; hiding must not start a delayed
    // exit.
    EXPECT_FALSE(app().wait_for_exit(500ms).has_value());
    EXPECT_EQ(will_close_events(backend()), 0u);
    // The notify callback from SetUp takes the same mutex, as it may run on another thread than
    // the test.
    std::lock_guard lock(*notifications_mutex_);
    // Two closes were sent and each one notifies, hence 2; with the flag off the list stays empty.
    EXPECT_EQ(notifications_.size(), c.notify ? 2u : 0u);
    if (c.notify) {
      EXPECT_EQ(notifications_[0].first, "Vantrel is still running");
      EXPECT_EQ(notifications_[0].second, "The app is running in the system tray.");
    }
  } else {
    EXPECT_EQ(app().wait_for_exit(kHangGuard), 0);
    EXPECT_EQ(will_close_events(backend()), 1u);
    EXPECT_TRUE(log_in_order({"Shutdown cleanup completed successfully", "Exiting application"}));
  }
}

// Either background or minimize is enough to hide; notify only decides whether a hide is
// announced, which the last row checks by setting it alone. The case name becomes part of the test
// name, so it must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Table, CloseFlags,
                         ::testing::Values(CloseCase{"AllFalseExits", false, false, false, false},
                                           CloseCase{"MinimizeHidesSilently", false, true, false, true},
                                           CloseCase{"BackgroundHidesAndNotifies", true, false, true, true},
                                           CloseCase{"NotificationsAloneDoNotHide", false, false, true,
                                                     false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Upper case, a leading space and '1' are each close to the accepted value, yet read as false.
// Only show_notifications holds exactly 'true', so it is the one true field in the expected prefs.
// The window stays visible because launch_minimized is '1'.
TEST_F(StartupTest, FlagsOtherThanExactlyTrueReadAsFalse) {
  seed_database(
      {"INSERT INTO app_settings(key, value) VALUES ('background_run_enabled', 'TRUE'),"
       "('minimize_to_tray_on_close', ' true'), ('launch_minimized', '1'), ('show_notifications', 'true')"});
  start();
  ASSERT_TRUE(app().ready());
  auto prefs = app_setup::background_prefs();
  ASSERT_TRUE(prefs);
  EXPECT_EQ(*prefs, (app_setup::BackgroundPrefs{false, false, false, true}));
  EXPECT_TRUE(backend().window_record("main")->visible);
}

TEST_F(StartupTest, LaunchMinimisedWithBackgroundRunStartsHiddenAndASecondLaunchShowsIt) {
  seed_database(
      {"INSERT INTO app_settings(key, value) VALUES ('background_run_enabled', 'true'),"
       "('launch_minimized', 'true')"});
  start();
  ASSERT_TRUE(app().ready());
  ASSERT_TRUE(test_support::eventually([&] { return !backend().window_record("main")->visible; }));
  // The second launch is played by calling its handler directly in this process; no other program
  // is started.
  app_setup::handle_second_instance(handle(), {}, "/");
  ASSERT_TRUE(test_support::eventually([&] {
    auto w = backend().window_record("main");
    return w->visible && w->focused;
  }));
}

TEST_F(StartupTest, ClosingTheHudHidesItAndTheProgramRunsOn) {
  start();
  ASSERT_TRUE(app().ready());
  framework::WindowSpec hud;
  hud.label = "hud";
  hud.url = "index.html#hud";
  hud.decorations = false;
  ASSERT_TRUE(handle().create_window(hud));
  // The record is awaited first because the later lines dereference it, and it is empty until the
  // backend has made the window.
  ASSERT_TRUE(test_support::eventually([&] { return backend().window_record("hud").has_value(); }));
  backend().request_close("hud");
  ASSERT_TRUE(test_support::eventually([&] { return !backend().window_record("hud")->visible; }));
  // Hidden and closed are separate states: the record must show an invisible window that still
  // exists.
  EXPECT_FALSE(backend().window_record("hud")->closed);
  EXPECT_FALSE(app().wait_for_exit(500ms).has_value());
  EXPECT_EQ(will_close_events(backend()), 0u);
}

TEST_F(StartupTest, AFlushThatNeverFinishesStillExitsWithZeroAtTheBound) {
  seed_database(
      {"INSERT INTO sessions(id, name, project_directory, project_hash, created_at, updated_at) "
       "VALUES ('s1', 'one', '/tmp', 'h', 1, 1)"});
  // Set before start(), which hands options_ to the program. 1.5 s lies well below the 5 s busy
  // time-out, so an end at the bound can be told from an end of the flush.
  options_.shutdown_bound = 1500ms;
  start();
  ASSERT_TRUE(wait_for_log(kDone));
  auto cache = handle().try_state<services::SessionCache>();
  ASSERT_TRUE(runtime::block_on(cache->update("s1", [](models::Session& s) { s.name = "changed"; })));
  // Another writer holds the database: the flush waits for the busy time-out (5 s).
  SQLite::Database other((root_ / "data" / "com.vantrel" / "appdata.db").string(), SQLite::OPEN_READWRITE);
  // IMMEDIATE takes the write lock at once instead of at the first write, so the program cannot
  // write from here until the ROLLBACK, which comes only after the exit.
  other.exec("BEGIN IMMEDIATE");
  auto started = std::chrono::steady_clock::now();
  backend().request_close("main");
  backend().request_close("main");  // a second close during the shutdown starts nothing
  EXPECT_EQ(app().wait_for_exit(kHangGuard), 0);
  auto took = std::chrono::steady_clock::now() - started;
  // Never before the bound; that it ended at the bound and not at the flush's own end (the busy
  // time-out) is what the log below says.
  EXPECT_GE(took, 1400ms);
  other.exec("ROLLBACK");
  EXPECT_EQ(will_close_events(backend()), 1u);
  // The message gives whole seconds, so the 1500 ms bound appears as 1.
  EXPECT_EQ(log_count("Shutdown cleanup timed out after 1 seconds"), 1u);
  EXPECT_EQ(log_count("Exiting application"), 1u);
  EXPECT_EQ(log_count("Shutdown cleanup completed successfully"), 0u);
}

// Starts a real process for the kill tests to act on. It would end by itself only after 60 s, and
// kill_on_drop is off, so dropping the handle is not what kills it; a SIGKILL in its status comes
// from the code under test.
runtime::Process start_sleeper() {
  runtime::ProcessOptions o;
  o.program = "/bin/sleep";
  o.args = {"60"};
  // Keeps the child off the test's own streams, where descriptor 2 is the program log.
  o.stdin_mode = o.stdout_mode = o.stderr_mode = runtime::Stdio::null;
  o.kill_on_drop = false;
  o.end_with_parent = true;
  auto p = runtime::Process::start(std::move(o));
  EXPECT_TRUE(p) << p.error().display();
  return std::move(*p);
}

TEST_F(StartupTest, ShutdownEndsTheRegisteredRecordingChildren) {
  start();
  ASSERT_TRUE(wait_for_log(kDone));
  auto child = start_sleeper();
  // A named local, so it stays in scope until the shutdown is over.
  app_state::RegisteredChild registered("ffmpeg-dictation", child.pid());
  ASSERT_TRUE(alive(child.pid()));
  backend().request_close("main");
  EXPECT_EQ(app().wait_for_exit(kHangGuard), 0);
  // Waiting collects the exit status, which tells a kill from the sleeper's own normal end. The
  // time limit keeps a child that was not killed from blocking the test.
  auto status = runtime::block_on(child.wait_for(kHangGuard));
  ASSERT_TRUE(status);
  EXPECT_EQ(status->signal, SIGKILL);
}

// An edit the write-back loop has not written yet (it writes at the next 680 ms mark) is in the
// database once the Quit has ended the program.
TEST_F(StartupTest, TheTraysQuitWritesTheLastSessionEditBeforeTheEnd) {
  seed_database(
      {"INSERT INTO sessions(id, name, project_directory, project_hash, created_at, updated_at) "
       "VALUES ('s1', 'one', '/tmp', 'h', 1, 1)"});
  start();
  ASSERT_TRUE(wait_for_log(kDone));
  auto cache = handle().try_state<services::SessionCache>();
  ASSERT_TRUE(runtime::block_on(cache->update("s1", [](models::Session& s) { s.name = "edited just before Quit"; })));
  backend().click_tray_item("main", "tray-quit");
  EXPECT_EQ(app().wait_for_exit(kHangGuard), 0);
  // Reads through a connection of its own after the exit, so the name comes from the database file
  // and not from the cache.
  SQLite::Database db((root_ / "data" / "com.vantrel" / "appdata.db").string(), SQLite::OPEN_READONLY);
  db.setBusyTimeout(5000);
  EXPECT_EQ(db.execAndGet("SELECT name FROM sessions WHERE id = 's1'").getString(), "edited just before Quit");
}

// The close's shutdown and the tray's Quit tell the program's end as they begin (the instance
// then takes no further start), once, before anything of the end has run.
struct EndCase {
  const char* name;
  // A plain function pointer, so the lambdas in the table cannot capture anything. They get the
  // backend as an argument because it exists only after start().
  void (*end)(framework::headless::HeadlessBackend&);
};

class EachWayToTheEnd : public StartupTest, public ::testing::WithParamInterface<EndCase> {};

TEST_P(EachWayToTheEnd, TellsItOnceAsItBegins) {
  // Atomic because the callback may run on a program thread while the test thread reads the
  // values.
  std::atomic<int> told{0};
  std::atomic<bool> before_the_end{false};
  // Registered before start(), so no end can begin unobserved. The callback refers to locals of
  // this test, which must therefore last until the exit has been awaited.
  ending_->on_begin([&] {
    ++told;
    // Neither line may be in the log yet: the first would mean the flush had already run, the
    // second that the program was already leaving.
    before_the_end = log_count("SessionCache flushed on shutdown") == 0 && log_count("Exiting application") == 0;
  });
  start();
  ASSERT_TRUE(wait_for_log(kDone));
  GetParam().end(backend());
  GetParam().end(backend());  // a second request during the end tells nothing more
  EXPECT_EQ(app().wait_for_exit(kHangGuard), 0);
  EXPECT_EQ(told.load(), 1);
  EXPECT_TRUE(before_the_end.load());
}

// No close flags are seeded for these cases, so closing the main window ends the program instead
// of hiding it.
INSTANTIATE_TEST_SUITE_P(
    Table, EachWayToTheEnd,
    ::testing::Values(EndCase{"LastWindowsClose", [](framework::headless::HeadlessBackend& b) { b.request_close("main"); }},
                      EndCase{"TraysQuit",
                              [](framework::headless::HeadlessBackend& b) { b.click_tray_item("main", "tray-quit"); }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(StartupTest, TheTraysQuitEndsTheProgramAndTheEntryPointEndsTheChildren) {
  start();
  ASSERT_TRUE(app().ready());
  auto child = start_sleeper();
  // Added to the registry directly, without a scoped object, so the entry is still there after the
  // loop has ended.
  app_state::ChildRegistry::instance().add("recording", child.pid());
  backend().click_tray_item("main", "tray-quit");
  EXPECT_EQ(app().wait_for_exit(kHangGuard), 0);
  // What main does once the loop has returned.
  EXPECT_EQ(app_state::kill_registered_children(), 1u);
  auto status = runtime::block_on(child.wait_for(kHangGuard));
  ASSERT_TRUE(status);
  EXPECT_EQ(status->signal, SIGKILL);
}

}  // namespace
}  // namespace vantrel::startup_test
