// A logout or `kill` ends the real program the way closing its last window does: SIGTERM,
// SIGINT and SIGHUP run the close event and the bounded shutdown, the program exits with 0, and
// neither the instance socket nor the tray icon folder stays behind; a tray folder that a killed
// run left is removed at the next start.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "process/child_process.hpp"
#include "program_fixture.hpp"

namespace vantrel::e2e {
namespace {

namespace fs = std::filesystem;

std::vector<fs::path> entries_of(const fs::path& folder, const std::string& prefix, const std::string& suffix = "") {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with(prefix) && name.ends_with(suffix)) out.push_back(it->path());
  }
  return out;
}

class TerminationSignal : public ProgramTest, public ::testing::WithParamInterface<int> {};

TEST_P(TerminationSignal, EndsTheProgramThroughTheShutdownWithZeroAndLeavesNothingBehind) {
  const int number = GetParam();
  const fs::path run = temp->path() / "run";
  fs::create_directories(run);
  fs::permissions(run, fs::perms::owner_all, fs::perm_options::replace);
  const fs::path left = run / ("vantrel-tray-" + std::to_string(test_support::ended_pid()) + "-left01");
  fs::create_directories(left);

  ASSERT_NO_FATAL_FAILURE(launch());
  auto selected = invoke_until("get_selected_server_url_command", nullptr, fake_url);
  ASSERT_TRUE(selected && selected->ok) << (selected ? selected->describe() : selected.error());

  const std::string own = "vantrel-tray-" + std::to_string(program.pid()) + "-";
  EXPECT_FALSE(fs::exists(left)) << "the tray folder of an ended run stayed";
  ASSERT_EQ(entries_of(run, own).size(), 1u) << logs();
  EXPECT_EQ(fs::status(entries_of(run, own)[0]).permissions() & fs::perms::all, fs::perms::owner_all);
  ASSERT_EQ(entries_of(run, "", ".instance").size(), 1u) << logs();

  session.reset();  // the driver's connection is not what ends the program
  ASSERT_TRUE(program.signal(number));
  auto code = program.wait_exit(kHangGuard);
  ASSERT_TRUE(code) << "the program did not end after signal " << number << "\n" << logs();
  EXPECT_EQ(*code, 0) << logs();
  const std::string log = program.log_text();
  EXPECT_NE(log.find("Shutdown cleanup completed successfully"), std::string::npos) << logs();
  EXPECT_TRUE(entries_of(run, own).empty()) << "the tray icon folder stayed";
  EXPECT_TRUE(entries_of(run, "", ".instance").empty()) << "the instance socket stayed";
}

INSTANTIATE_TEST_SUITE_P(Signals, TerminationSignal, ::testing::Values(SIGTERM, SIGINT, SIGHUP),
                         [](const auto& info) { return std::string(::sigabbrev_np(info.param)); });

}  // namespace
}  // namespace vantrel::e2e
