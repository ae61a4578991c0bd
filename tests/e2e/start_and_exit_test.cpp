// The real program from its start on a fresh data folder to its exit: the page answers through
// its automation bridge, the tray's Quit ends the program with exit code 0, and no recording
// child outlives the program, whether it quits or is killed; web addresses reach the desktop's
// opener.

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "program_fixture.hpp"
#include "tray_menu.hpp"

namespace vantrel::e2e {
namespace {

namespace fs = std::filesystem;

TEST_F(ProgramTest, FreshStartLoadsThePageAndAnswersWithTheFakeServerItChose) {
  ASSERT_FALSE(fs::exists(data_home / "com.vantrel"));
  ASSERT_NO_FATAL_FAILURE(launch());
  // The driver is attached to this program's own web view.
  EXPECT_EQ(session->capabilities().value("browserName", ""), "Vantrel");

  // The start-up detected a region against the fake and stored its address, which the page
  // reads back through the command table.
  auto selected = invoke_until("get_selected_server_url_command", nullptr, fake_url);
  ASSERT_TRUE(selected) << selected.error();
  EXPECT_TRUE(selected->ok) << selected->describe();
  EXPECT_EQ(selected->value, fake_url);

  // The data folder was created with its database.
  EXPECT_TRUE(fs::exists(data_home / "com.vantrel" / "appdata.db"));

  // A command the table does not know fails through the same path instead of hanging.
  auto unknown = invoke("no_such_command");
  ASSERT_TRUE(unknown) << unknown.error();
  EXPECT_FALSE(unknown->ok) << unknown->describe();

  auto shot = save_screenshot("e2e-fresh-start");
  ASSERT_TRUE(shot) << shot.error();
  EXPECT_EQ(test_support::read_file(*shot).substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  EXPECT_TRUE(program.running());

  // The start runs to its end, the deferred backup service included; signed out, the
  // configuration fetch asks the server nothing. Nothing on the way is logged at error level.
  for (const char* line : {"Background initialization completed",
                           "Runtime AI configuration fetch after API client initialization failed (non-critical): "
                           "Authentication error: Authentication token not found",
                           "Backup service initialized successfully"}) {
    bool seen = false;
    for (auto until = std::chrono::steady_clock::now() + kHangGuard; !seen && std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(200ms))
      seen = program.log_text().find(line) != std::string::npos;
    EXPECT_TRUE(seen) << "the start did not log \"" << line << "\"";
  }
  auto errors = error_lines();
  EXPECT_TRUE(errors.empty()) << "error-level lines on a clean start:\n" << testing::PrintToString(errors);
}

TEST_F(ProgramTest, AnOutsideAddressGoesToTheDesktopOpener) {
  ASSERT_NO_FATAL_FAILURE(launch());
  const std::string url = fake_url + "/auth/auth0/initiate-login?e2e=1";
  auto opened = invoke("plugin:shell|open", {{"path", url}});
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_TRUE(opened->ok) << opened->describe();
  EXPECT_TRUE(wait_for_opened_url(url)) << "the opener was not handed " << url;

  // Only web addresses leave the program.
  auto refused = invoke("plugin:shell|open", {{"path", "file:///etc/passwd"}});
  ASSERT_TRUE(refused) << refused.error();
  EXPECT_FALSE(refused->ok) << refused->describe();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(opened_urls(), std::vector<std::string>{url});
}

TEST_F(ProgramTest, TrayQuitEndsTheProgramWithZeroTheRecordingChildWithItAndLetsItStartAgain) {
  ASSERT_NO_FATAL_FAILURE(launch({.recording_child = true}));
  auto child = recording_child_pid();
  ASSERT_TRUE(child) << "the recording child did not start";
  auto child_start = test_support::process_start_time(*child);
  ASSERT_TRUE(child_start);
  ASSERT_FALSE(test_support::process_gone(*child, child_start));

  // The start-up has finished its server choice before the user quits.
  auto selected = invoke_until("get_selected_server_url_command", nullptr, fake_url);
  ASSERT_TRUE(selected && selected->ok) << (selected ? selected->describe() : selected.error());

  auto items = tray_menu_items(program.pid(), kHangGuard);
  ASSERT_TRUE(items) << items.error();
  EXPECT_TRUE(std::ranges::any_of(*items, [](const TrayItem& i) { return i.label == "Quit"; }));

  auto clicked = click_tray_item(program.pid(), "Quit", kHangGuard);
  ASSERT_TRUE(clicked) << clicked.error();
  auto code = program.wait_exit(kHangGuard);
  ASSERT_TRUE(code) << "the program did not end after Quit";
  EXPECT_EQ(*code, 0);

  bool gone = false;
  for (auto until = std::chrono::steady_clock::now() + kHangGuard; !gone && std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(50ms))
    gone = test_support::process_gone(*child, child_start);
  EXPECT_TRUE(gone) << "the recording child " << *child << " outlived the program";

  // Nothing of the first run stands in the way of the next start on the same data folder.
  ASSERT_NO_FATAL_FAILURE(launch());
  auto again = invoke_until("get_selected_server_url_command", nullptr, fake_url);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->value, fake_url) << again->describe();
}

TEST_F(ProgramTest, AKilledProgramTakesItsRecordingChildWithIt) {
  ASSERT_NO_FATAL_FAILURE(launch({.recording_child = true, .drive = false}));
  auto child = recording_child_pid();
  ASSERT_TRUE(child) << "the recording child did not start";
  auto child_start = test_support::process_start_time(*child);
  ASSERT_TRUE(child_start);

  // A crash runs none of the program's clean-up; the kernel ends the child with its parent.
  ASSERT_TRUE(program.signal(SIGKILL));
  auto code = program.wait_exit(kHangGuard);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 128 + SIGKILL);
  bool gone = false;
  for (auto until = std::chrono::steady_clock::now() + kHangGuard; !gone && std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(50ms))
    gone = test_support::process_gone(*child, child_start);
  EXPECT_TRUE(gone) << "the recording child " << *child << " outlived the killed program";
}

}  // namespace
}  // namespace vantrel::e2e
