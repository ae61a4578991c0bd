// The login shell's PATH reaches the child processes explicitly: the program's own environment
// is not written once threads run, while a child started by name is found through, and runs
// with, the imported PATH (also one started outside the runtime, through its environment block).

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "app_setup/entry_environment.hpp"
#include "headless/temp_dir.hpp"
#include "runtime/process.hpp"
#include "runtime/runtime.hpp"

namespace vantrel::startup_test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using Folder = vantrel::test_support::TempFolder;

TEST(LoginShellPath, ChildrenGetTheImportedPathAndTheProcessEnvironmentStaysAsItWas) {
  Folder folder;
  const std::string login_path = (folder.path() / "login-bin").string() + ":/usr/bin:/bin";
  folder.write("login-bin/vantrel-login-only-tool", "#!/bin/sh\nprintf 'found:%s' \"$PATH\"\n", true);
  auto shell = folder.write("shell", "#!/bin/sh\nPATH=" + login_path + " exec /bin/sh -c \"$4\"\n", true);
  const std::string before = std::getenv("PATH") ? std::getenv("PATH") : "";

  app_setup::begin_login_shell_path_import({shell.string(), 20000ms});
  Status imported = runtime::block_on(app_setup::import_login_shell_path_async());
  ASSERT_TRUE(imported) << imported.error().message();

  // The process's own PATH is untouched; the children's is the login shell's.
  EXPECT_EQ(std::getenv("PATH") ? std::string(std::getenv("PATH")) : std::string(), before);
  EXPECT_EQ(runtime::child_search_path(), login_path);
  EXPECT_EQ(runtime::current_environment()["PATH"], login_path);

  // A program found only on the login shell's PATH, started by name without an environment.
  auto out = runtime::block_on(runtime::run_and_capture("vantrel-login-only-tool", {}, 20s));
  ASSERT_TRUE(out) << out.error().display();
  EXPECT_EQ(out->stdout_text, "found:" + login_path);

  // The block for posix_spawn holds the same PATH, once.
  auto block = runtime::child_environment_block();
  int paths = 0;
  for (char** e = block.data(); *e; ++e)
    if (std::string(*e).starts_with("PATH=")) {
      ++paths;
      EXPECT_EQ(std::string(*e), "PATH=" + login_path);
    }
  EXPECT_EQ(paths, 1);
}

}  // namespace
}  // namespace vantrel::startup_test
