// The entry point's environment: the login shell's PATH with its bound, the development .env
// file, and what a release build leaves alone; the registry of recording children.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>
#include <system_error>

#include <gtest/gtest.h>

#include "app_state/child_registry.hpp"
#include "app_setup/entry_environment.hpp"
#include "runtime/process.hpp"
#include "runtime/runtime.hpp"
#include "headless/scoped_env.hpp"
#include "headless/hang_guard.hpp"
#include "headless/temp_dir.hpp"

namespace vantrel::startup_test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;


// Runs one probe binary in `cwd` and returns what it printed. The value and server variables are
// removed first, so whatever the probe prints for them can only come from a .env file;
// VANTREL_PROBE_KEPT is set, so the output also shows whether the file overrides an inherited
// variable. A failed run is recorded as a test failure and gives an empty text.
std::string run_probe(const char* program, const fs::path& cwd) {
  auto env = runtime::current_environment();
  env.erase("VANTREL_PROBE_VALUE");
  env.erase("VANTREL_DEV_SERVER_URL");
  env["VANTREL_PROBE_KEPT"] = "from-environment";
  runtime::ProcessOptions o;
  o.program = program;
  o.env = env;
  o.working_dir = cwd;
  auto out = runtime::block_on(runtime::run_and_capture(std::move(o), 10s));
  EXPECT_TRUE(out) << out.error().display();
  return out ? out->stdout_text : "";
}

TEST(EntryEnvironment, ALoginShellThatNeverAnswersCostsTheBoundAndKeepsTheInheritedPath) {
  test_support::TempFolder dir;
  const fs::path runs = dir.path() / "runs";
  // Each start of this shell appends one "run" line, so the file counts the starts. The exec turns
  // the shell itself into the sleeper, leaving no separate sleep process beneath it.
  auto shell = dir.write("hanging-shell", "#!/bin/sh\necho run >> '" + runs.string() + "'\nexec sleep 60\n", true);
  const std::string before = std::getenv("PATH");
  // As the program does it: the shell starts in main, the critical phase takes its answer.
  auto started = std::chrono::steady_clock::now();
  app_setup::begin_login_shell_path_import({shell.string(), 5000ms});
  Status imported = runtime::block_on(app_setup::import_login_shell_path_async());
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(imported);
  EXPECT_NE(imported.error().message().find("did not answer within 5000 ms"), std::string::npos)
      << imported.error().message();
  // Never before the bound; well before the shell itself would end (60 s), however busy the machine.
  EXPECT_GE(took, 4900ms);
  EXPECT_LT(took, 45s);
  EXPECT_EQ(std::getenv("PATH"), before);
  // Later imports reuse this outcome instead of running the shell again.
  Status again = app_setup::import_login_shell_path();
  EXPECT_FALSE(again);
  std::ifstream ran(runs);
  const std::string lines((std::istreambuf_iterator<char>(ran)), std::istreambuf_iterator<char>());
  EXPECT_EQ(lines, "run\n");
}

TEST(EntryEnvironment, TheLoginShellsPathIsReadBetweenItsMarkers) {
  test_support::TempFolder dir;
  // An rc file that chatters on standard output before the environment.
  auto shell = dir.write("shell",
                         "#!/bin/sh\necho 'Welcome!'\n[ \"$DISABLE_AUTO_UPDATE\" = true ] || exit 3\n"
                         "PATH=/opt/login/bin:/usr/bin exec /bin/sh -c \"$4\"\n",
                         true);
  auto path = app_setup::read_login_shell_path({shell.string(), 5000ms});
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(*path, "/opt/login/bin:/usr/bin");
  // This shell ends normally but never runs the command it is given, so its output must be refused
  // and not taken for a PATH.
  auto broken = dir.write("broken", "#!/bin/sh\necho nothing useful\n", true);
  EXPECT_FALSE(app_setup::read_login_shell_path({broken.string(), 5000ms}));
  EXPECT_FALSE(app_setup::read_login_shell_path({(dir.path() / "missing").string(), 5000ms}));
}

TEST(EntryEnvironment, DotenvIsReadFromTheNearestParentUntilTheFirstMalformedLine) {
  test_support::TempFolder dir;
  // The file starts with a UTF-8 byte order mark, which must not become part of the first
  // variable's name. The malformed line stops the reading but does not undo it: the four variables
  // above it are still processed, the one below is never set.
  dir.write(".env",
            "\xEF\xBB\xBFVANTREL_T_FIRST=one\n"
            "# a comment\n\n"
            "export VANTREL_T_QUOTED=\"two words\"\n"
            "VANTREL_T_KEPT=from-file\n"
            "VANTREL_T_SINGLE='x=y' # trailing\n"
            "this line is malformed\n"
            "VANTREL_T_AFTER=never\n");
  // Neither of these folders has a .env of its own, so a load started in b has to climb two levels
  // to find the file.
  fs::create_directories(dir.path() / "a" / "b");
  // What the file sets is taken back afterwards.
  std::vector<std::unique_ptr<vantrel::test_support::ScopedEnv>> restore;
  for (const char* name : {"VANTREL_T_FIRST", "VANTREL_T_QUOTED", "VANTREL_T_SINGLE", "VANTREL_T_AFTER"})
    restore.push_back(std::make_unique<vantrel::test_support::ScopedEnv>(name, std::nullopt));
  // Set before the load, so the file's line for this name meets an existing value, and the
  // existing value has to win.
  restore.push_back(std::make_unique<vantrel::test_support::ScopedEnv>("VANTREL_T_KEPT", "from-environment"));
  auto found = app_setup::load_dotenv(dir.path() / "a" / "b");
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, dir.path() / ".env");
  EXPECT_STREQ(std::getenv("VANTREL_T_FIRST"), "one");
  EXPECT_STREQ(std::getenv("VANTREL_T_QUOTED"), "two words");
  EXPECT_STREQ(std::getenv("VANTREL_T_KEPT"), "from-environment");
  EXPECT_STREQ(std::getenv("VANTREL_T_SINGLE"), "x=y");
  EXPECT_EQ(std::getenv("VANTREL_T_AFTER"), nullptr);
}

TEST(EntryEnvironment, AReleaseBuildIgnoresDotenvAndTheDevelopmentAddresses) {
  test_support::TempFolder dir;
  dir.write(".env",
            "VANTREL_PROBE_VALUE=from-dotenv\nVANTREL_PROBE_KEPT=from-dotenv\n"
            "VANTREL_DEV_SERVER_URL=http://127.0.0.1:9/\n");
  EXPECT_EQ(run_probe(VANTREL_ENV_PROBE_RELEASE, dir.path()),
            "development=0\nvalue=\nkept=from-environment\nserver=\n");
  // Same folder and same file as for the release probe, so the difference lies in the build alone.
  // The server address comes back without its trailing slash.
  EXPECT_EQ(run_probe(VANTREL_ENV_PROBE_DEVELOPMENT, dir.path()),
            "development=1\nvalue=from-dotenv\nkept=from-environment\nserver=http://127.0.0.1:9\n");
}

// Starts a child that outlasts the checks unless it is killed. Its standard streams are null, so
// it does not hold the test's own output open. The caller owns the returned process and waits for
// it.
runtime::Process sleeper(bool end_with_parent) {
  runtime::ProcessOptions o;
  o.program = "/bin/sleep";
  o.args = {"60"};
  o.stdin_mode = o.stdout_mode = o.stderr_mode = runtime::Stdio::null;
  o.end_with_parent = end_with_parent;
  auto p = runtime::Process::start(std::move(o));
  EXPECT_TRUE(p);
  return std::move(*p);
}

TEST(ChildRegistry, KillAllEndsEveryRegisteredChildAndForgetsThem) {
  app_state::ChildRegistry registry;
  auto a = sleeper(false);
  auto b = sleeper(false);
  auto c = sleeper(false);
  auto id_a = registry.add("a", a.pid());
  registry.add("b", b.pid());
  auto id_c = registry.add("c", c.pid());
  registry.remove(id_c);  // its owner took it back
  // Pid 0 is refused with id 0 and leaves no entry. To kill(), 0 means the caller's whole process
  // group, so such an entry would be dangerous to signal.
  EXPECT_EQ(registry.add("bad", 0), 0u);
  EXPECT_EQ(registry.pids(), (std::vector<int>{a.pid(), b.pid()}));
  EXPECT_EQ(registry.kill_all(), 2u);
  EXPECT_EQ(registry.size(), 0u);
  for (auto* p : {&a, &b}) {
    // The registry only signals; the exit status is still there for the process's owner to
    // collect.
    auto st = runtime::block_on(p->wait_for(test_support::kHangGuard));
    ASSERT_TRUE(st);
    EXPECT_EQ(st->signal, SIGKILL);
  }
  // An empty result means the wait ran out, so c is still running.
  EXPECT_FALSE(runtime::block_on(c.wait_for(100ms)));  // untouched
  EXPECT_EQ(registry.kill_all(), 0u);
  (void)id_a;
}

TEST(ChildRegistry, AReapedChildIsNeverSignalledThroughAReusedPid) {
  app_state::ChildRegistry registry;
  auto p = sleeper(false);
  registry.add("gone", p.pid());
  p.kill();
  // Waiting reaps the child, which frees its pid for reuse while the registry still holds the
  // entry. That entry is why kill_all then counts 1.
  ASSERT_TRUE(runtime::block_on(p.wait_for(test_support::kHangGuard)));
  // The pidfd still names the dead child, not whatever takes its pid next.
  EXPECT_EQ(registry.kill_all(100ms), 1u);
}

TEST(ChildRegistry, AChildStartedToEndWithItsParentDiesWhenTheParentIsKilled) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  pid_t parent = ::fork();
  ASSERT_GE(parent, 0);
  if (parent == 0) {
    // A stand-in for the program: starts the child, reports its pid, then is killed.
    ::close(pipe_fds[0]);
    auto child = sleeper(true);
    int pid = child.pid();
    (void)!::write(pipe_fds[1], &pid, sizeof pid);
    ::pause();
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  int grandchild = 0;
  ASSERT_EQ(::read(pipe_fds[0], &grandchild, sizeof grandchild), static_cast<ssize_t>(sizeof grandchild));
  ::close(pipe_fds[0]);
  // Signal 0 delivers nothing and only checks that the process exists. Without this check, a child
  // that had died early would pass the test.
  ASSERT_EQ(::kill(grandchild, 0), 0);
  ::kill(parent, SIGKILL);
  ::waitpid(parent, nullptr, 0);
  // A killed process still answers signal 0 until it is reaped, here by whichever process inherits
  // it, so its disappearance is polled for and not expected at once.
  bool gone = false;
  const auto hang = std::chrono::steady_clock::now() + test_support::kHangGuard;
  while (!(gone = ::kill(grandchild, 0) != 0) && std::chrono::steady_clock::now() < hang) ::usleep(10'000);
  EXPECT_TRUE(gone) << "child " << grandchild << " outlived its parent";
}

}  // namespace
}  // namespace vantrel::startup_test
