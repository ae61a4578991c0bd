// A start that can have no folder for its instance socket at all (XDG_RUNTIME_DIR names a folder
// everyone may write in, and the cache folder is not a folder): the user is told in the program's
// native error dialog, and the program ends once they close it, before it has made anything in
// the data folder another running copy may be using.

#include <fstream>
#include <string>

#include "desktop_tools.hpp"
#include "program_fixture.hpp"

namespace vantrel::e2e {
namespace {

TEST_F(ProgramTest, WithoutAnyInstanceFolderTheUserIsToldAndTheProgramLeavesTheDataAlone) {
  const fs::path scratch = temp->path();
  const fs::path shared = scratch / "shared-run";
  fs::create_directories(shared);
  fs::permissions(shared, fs::perms::all);
  const fs::path not_a_folder = scratch / "cache-file";
  std::ofstream(not_a_folder) << "a file where the cache folder should be";
  ASSERT_NO_FATAL_FAILURE(launch({.drive = false,
                                  .env = {{"XDG_RUNTIME_DIR", shared.string()},
                                          {"XDG_CACHE_HOME", not_a_folder.string()}}}));

  const bool shown = run_tool({"/usr/bin/xdotool", "search", "--sync", "--onlyvisible", "--name",
                               "^Vantrel could not start$", "windowfocus", "--sync"},
                              scratch / "xdotool.log", kHangGuard) == 0;
  ASSERT_TRUE(shown) << "no dialog on the display: " << test_support::read_file(scratch / "xdotool.log") << logs();
  EXPECT_TRUE(program.running()) << "the program ended before the user closed the dialog";
  EXPECT_TRUE(xdotool({"key", "--clearmodifiers", "Return"}, scratch));
  auto code = program.wait_exit(kHangGuard);
  ASSERT_TRUE(code) << "the program did not end once the dialog was closed";
  EXPECT_EQ(*code, 1);
  EXPECT_FALSE(fs::exists(data_home / "com.vantrel")) << "the start made the data folder";
}

}  // namespace
}  // namespace vantrel::e2e
