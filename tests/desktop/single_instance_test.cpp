// Where the instance lock and socket live and whom a start hands over to: without
// XDG_RUNTIME_DIR, or with one the start may not use (another user's, one everyone writes in),
// they go to a 0700 folder beneath the user's cache folder, never /tmp, and a second start still
// hands over; a folder, lock or socket that another user could have prepared is refused with its
// path; a listener of another user gets nothing; a path longer than a socket address still works.
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "framework/app_handle.hpp"
#include "headless/process_guards.hpp"
#include "headless/scoped_env.hpp"
#include "headless/temp_dir.hpp"
#include "plugins/single_instance.hpp"

namespace vantrel::plugins {
namespace {

namespace fs = std::filesystem;

using Folder = vantrel::testing::TempFolder;
using Env = vantrel::testing::ScopedEnv;

std::string file_name(const std::string& identifier) { return identifier + "-" + std::to_string(::getuid()) + ".instance"; }

// A name of this test run alone, so that a run of the real program or of another test does not meet it.
std::string test_identifier(const std::string& what) { return "vantrel-" + what + "-" + std::to_string(::getpid()); }

// Removes, at the end of a test, what a start that used /tmp would leave there.
struct RemoveFromTmp {
  fs::path path;
  ~RemoveFromTmp() {
    std::error_code ec;
    fs::remove(path, ec);
    fs::remove(path.string() + ".lock", ec);
  }
};

// Takes the hand-overs of further starts until the instance closes (on no event loop: what was
// handed over goes nowhere).
std::shared_ptr<SingleInstancePlugin> serve(const std::shared_ptr<SingleInstance>& instance) {
  auto plugin = std::make_shared<SingleInstancePlugin>(instance, nullptr);
  EXPECT_TRUE(plugin->setup(framework::AppHandle{}));
  return plugin;
}

// The uid and gid of "nobody", when this process may become them (it runs as root).
std::optional<std::pair<uid_t, gid_t>> other_user() {
  if (::geteuid() != 0) return std::nullopt;
  const passwd* pw = ::getpwnam("nobody");
  if (!pw) return std::nullopt;
  return std::pair{pw->pw_uid, pw->pw_gid};
}

TEST(SingleInstanceFolder, WithoutARuntimeFolderTheFilesLiveInAFolderOfTheUserBeneathTheCacheNeverTmp) {
  const std::string id = test_identifier("folder");
  const fs::path in_tmp = fs::path("/tmp") / file_name(id);
  RemoveFromTmp remove_from_tmp{in_tmp};
  struct Case {
    const char* what;
    bool cache_home;  // XDG_CACHE_HOME set, else HOME/.cache (not there yet)
    mode_t cache_mode;  // of an XDG_CACHE_HOME made beforehand (a umask of 002 gives 0775)
  } cases[] = {{"XDG_CACHE_HOME", true, 0700}, {"XDG_CACHE_HOME group-writable", true, 0775}, {"HOME/.cache", false, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Folder home;
    Env runtime("XDG_RUNTIME_DIR", std::nullopt);
    Env h("HOME", home.path.string());
    const fs::path cache = c.cache_home ? home.path / "xdg-cache" : home.path / ".cache";
    Env ch("XDG_CACHE_HOME", c.cache_home ? std::optional<std::string>(cache.string()) : std::nullopt);
    if (c.cache_home) {
      fs::create_directory(cache);
      ::chmod(cache.c_str(), c.cache_mode);
    }

    auto got = SingleInstance::acquire(id, {"vantrel"}, "/");
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_EQ(got->first, SingleInstance::Role::primary);
    const fs::path socket = got->second->socket_path();
    const fs::path folder = cache / id / "instance";
    EXPECT_EQ(socket, folder / file_name(id));
    for (const fs::path& dir : {cache, cache / id, folder}) {
      struct stat st {};
      ASSERT_EQ(::lstat(dir.c_str(), &st), 0) << dir;
      EXPECT_TRUE(S_ISDIR(st.st_mode)) << dir;
      EXPECT_EQ(st.st_uid, ::geteuid()) << dir;
      if (dir != cache || !c.cache_home) {
        EXPECT_EQ(st.st_mode & 07777, 0700u) << dir;  // the ones made here
      }
    }
    struct stat st {};
    ASSERT_EQ(::lstat(socket.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    ASSERT_EQ(::lstat((socket.string() + ".lock").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    const bool socket_in_tmp = fs::exists(fs::symlink_status(in_tmp));
    const bool lock_in_tmp = fs::exists(fs::symlink_status(in_tmp.string() + ".lock"));
    EXPECT_FALSE(socket_in_tmp || lock_in_tmp) << in_tmp;
    got->second->close();
    EXPECT_FALSE(fs::exists(socket));
  }
}

TEST(SingleInstanceFolder, WithARuntimeFolderTheFilesLieInItAsBefore) {
  const std::string id = test_identifier("runtime");
  Folder runtime;
  Env r("XDG_RUNTIME_DIR", runtime.path.string());
  auto got = SingleInstance::acquire(id, {"vantrel"}, "/");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(fs::path(got->second->socket_path()), runtime.path / file_name(id));
}

// A runtime folder the start may not use (what su without "-" or a shared folder leaves in
// XDG_RUNTIME_DIR) does not leave the program without its lock: the files go beneath the cache
// folder, nothing is made in the refused folder, and a second start hands over to the first.
TEST(SingleInstanceFolder, ARefusedRuntimeFolderStillGivesOnePrimaryAndASecondStartHandsOver) {
  const std::string id = test_identifier("fallback");
  RemoveFromTmp remove_from_tmp{fs::path("/tmp") / file_name(id)};
  const auto nobody = other_user();
  struct Case {
    const char* what;
    bool needs_root;
    // Returns the runtime folder to use, made from `folder` or another.
    std::function<fs::path(const fs::path& folder)> prepare;
  } cases[] = {
      {"a folder everyone may write in", false,
       [](const fs::path& folder) {
         ::chmod(folder.c_str(), 0777);
         return folder;
       }},
      {"a sticky folder everyone writes in", false,
       [](const fs::path& folder) {
         ::chmod(folder.c_str(), 01777);
         return folder;
       }},
      {"/tmp itself", false, [](const fs::path&) { return fs::path("/tmp"); }},
      {"another user's private folder", true,
       [&](const fs::path& folder) {
         ::chmod(folder.c_str(), 0700);
         EXPECT_EQ(::chown(folder.c_str(), nobody->first, nobody->second), 0);
         return folder;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.needs_root && !nobody) continue;  // only root can give a folder to another user
    Folder home, refused;
    Env h("HOME", home.path.string());
    const fs::path cache = home.path / "cache";
    Env ch("XDG_CACHE_HOME", cache.string());
    const fs::path runtime = c.prepare(refused.path);
    Env r("XDG_RUNTIME_DIR", runtime.string());

    auto first = SingleInstance::acquire(id, {"vantrel"}, "/");
    ASSERT_TRUE(first) << first.error().message();
    ASSERT_EQ(first->first, SingleInstance::Role::primary);
    EXPECT_EQ(fs::path(first->second->socket_path()), cache / id / "instance" / file_name(id));
    auto served = serve(first->second);

    auto second = SingleInstance::acquire(id, {"vantrel", "--again"}, "/");
    ASSERT_TRUE(second) << second.error().message();
    EXPECT_EQ(second->first, SingleInstance::Role::handed_over);
    for (const std::string& name : {file_name(id), file_name(id) + ".lock"})
      EXPECT_FALSE(fs::exists(fs::symlink_status(runtime / name))) << runtime / name;
    first->second->close();
  }
  if (!nobody) GTEST_SKIP() << "not root: the case of another user's folder did not run";
}

// Each case prepares the place another user could have prepared; the start is refused with an
// error naming the path, and binds nothing.
TEST(SingleInstanceFolder, AFolderOrLockAnotherUserCouldHavePreparedIsRefused) {
  const std::string id = test_identifier("refused");
  RemoveFromTmp remove_from_tmp{fs::path("/tmp") / file_name(id)};
  const auto nobody = other_user();
  struct Case {
    const char* what;
    bool needs_root;
    // Prepares the cache folder `cache` (its instance folder would be cache/id/instance) and
    // returns the path the error must name; sets XDG_RUNTIME_DIR by itself when it uses one.
    std::function<fs::path(const fs::path& cache, const fs::path& elsewhere, std::optional<Env>& runtime)> prepare;
  };
  auto instance_of = [&](const fs::path& cache) { return cache / id / "instance"; };
  auto make_instance = [&](const fs::path& cache, mode_t mode) {
    fs::create_directories(instance_of(cache));
    ::chmod((cache / id).c_str(), 0700);
    ::chmod(instance_of(cache).c_str(), mode);
    return instance_of(cache);
  };
  const std::vector<Case> cases = {
      {"a refused runtime folder and an instance folder everyone may write in", false,
       [&](const fs::path& cache, const fs::path& elsewhere, std::optional<Env>& runtime) {
         ::chmod(elsewhere.c_str(), 0777);
         runtime.emplace("XDG_RUNTIME_DIR", elsewhere.string());
         return make_instance(cache, 0777);
       }},
      {"an instance folder its group may write in", false,
       [&](const fs::path& cache, const fs::path&, std::optional<Env>&) { return make_instance(cache, 0770); }},
      {"an instance folder everyone may write in", false,
       [&](const fs::path& cache, const fs::path&, std::optional<Env>&) { return make_instance(cache, 0777); }},
      {"an instance folder of another user", true,
       [&](const fs::path& cache, const fs::path&, std::optional<Env>&) {
         fs::path dir = make_instance(cache, 0700);
         EXPECT_EQ(::chown(dir.c_str(), nobody->first, nobody->second), 0);
         return dir;
       }},
      {"the application's folder is a link", false,
       [&](const fs::path& cache, const fs::path& elsewhere, std::optional<Env>&) {
         fs::create_directory_symlink(elsewhere, cache / id);
         return cache / id;
       }},
      {"the instance folder is a link", false,
       [&](const fs::path& cache, const fs::path& elsewhere, std::optional<Env>&) {
         fs::create_directories(cache / id);
         fs::create_directory_symlink(elsewhere, instance_of(cache));
         return instance_of(cache);
       }},
      {"the lock is a link to a file", false,
       [&](const fs::path& cache, const fs::path& elsewhere, std::optional<Env>&) {
         fs::path lock = make_instance(cache, 0700) / (file_name(id) + ".lock");
         std::ofstream(elsewhere / "target") << "";
         fs::create_symlink(elsewhere / "target", lock);
         return lock;
       }},
      {"the lock is a link to nothing yet", false,
       [&](const fs::path& cache, const fs::path& elsewhere, std::optional<Env>&) {
         fs::path lock = make_instance(cache, 0700) / (file_name(id) + ".lock");
         fs::create_symlink(elsewhere / "made-by-the-start", lock);
         return lock;
       }},
      {"the lock belongs to another user", true,
       [&](const fs::path& cache, const fs::path&, std::optional<Env>&) {
         fs::path lock = make_instance(cache, 0700) / (file_name(id) + ".lock");
         std::ofstream(lock) << "";
         EXPECT_EQ(::chown(lock.c_str(), nobody->first, nobody->second), 0);
         return lock;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.needs_root && !nobody) continue;  // only root can give a file to another user
    Folder home, elsewhere;
    Env h("HOME", home.path.string());
    Env ch("XDG_CACHE_HOME", (home.path / "cache").string());
    fs::create_directories(home.path / "cache");
    Env r("XDG_RUNTIME_DIR", std::nullopt);
    std::optional<Env> runtime_set;  // after `r`, so that it is undone first
    const fs::path named = c.prepare(home.path / "cache", elsewhere.path, runtime_set);

    auto got = SingleInstance::acquire(id, {"vantrel"}, "/");
    if (got) {
      ADD_FAILURE() << "the start went on in " << (got->second ? got->second->socket_path() : "?");
      continue;
    }
    EXPECT_NE(got.error().message().find(named.string()), std::string::npos) << got.error().message();
    // Nothing was made where the prepared path leads.
    EXPECT_FALSE(fs::exists(elsewhere.path / file_name(id)));
    EXPECT_FALSE(fs::exists(elsewhere.path / "made-by-the-start"));
    EXPECT_FALSE(fs::exists(home.path / "cache" / id / "instance" / file_name(id)));
  }
  if (!nobody) GTEST_SKIP() << "not root: the cases of another user's files did not run";
}

// A process that holds the lock and listens on the socket as another user ("nobody"); it reports
// how many bytes each start sent it. Only system calls between fork and _exit.
class ForeignListener {
 public:
  ForeignListener(const fs::path& folder, const std::string& id, uid_t uid, gid_t gid) {
    const std::string socket = (folder / file_name(id)).string();
    const std::string lock = socket + ".lock";
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
    int ready[2], report[2];
    if (::pipe(ready) != 0 || ::pipe(report) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(report[0]);
      int lock_fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      if (lock_fd < 0 || ::flock(lock_fd, LOCK_EX) != 0 || fd < 0 ||
          ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        ::_exit(2);
      // Listening as the other user: the credentials a client sees are the listener's at listen().
      if (::syscall(SYS_setresgid, gid, gid, gid) != 0 || ::syscall(SYS_setresuid, uid, uid, uid) != 0) ::_exit(3);
      if (::listen(fd, 4) != 0) ::_exit(4);
      char r = 'r';
      if (::write(ready[1], &r, 1) != 1) ::_exit(5);
      for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 60000) <= 0) ::_exit(0);
        int client = ::accept(fd, nullptr, nullptr);
        if (client < 0) ::_exit(6);
        long received = 0;
        char buf[4096];
        for (;;) {
          pollfd q{client, POLLIN, 0};
          if (::poll(&q, 1, 10000) <= 0) break;
          ssize_t n = ::read(client, buf, sizeof buf);
          if (n <= 0) break;
          received += n;
        }
        ::close(client);
        if (::write(report[1], &received, sizeof received) != sizeof received) ::_exit(7);
      }
    }
    ::close(ready[1]);
    ::close(report[1]);
    report_ = report[0];
    char r = 0;
    pollfd p{ready[0], POLLIN, 0};
    started_ = ::poll(&p, 1, 60000) > 0 && ::read(ready[0], &r, 1) == 1;
    ::close(ready[0]);
  }
  ~ForeignListener() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    if (report_ >= 0) ::close(report_);
  }
  bool started() const { return started_; }
  // The bytes one connection brought; none when nobody connected within the deadline.
  std::optional<long> next_received() {
    long received = 0;
    pollfd p{report_, POLLIN, 0};
    if (::poll(&p, 1, 60000) <= 0 || ::read(report_, &received, sizeof received) != sizeof received) return std::nullopt;
    return received;
  }

 private:
  pid_t pid_ = -1;
  int report_ = -1;
  bool started_ = false;
};

TEST(SingleInstancePeer, AListenerOfAnotherUserGetsNeitherArgumentsNorFolder) {
  const auto nobody = other_user();
  if (!nobody) GTEST_SKIP() << "needs root, to listen as another user";
  const std::string id = test_identifier("peer");
  Folder folder;
  ForeignListener listener(folder.path, id, nobody->first, nobody->second);
  ASSERT_TRUE(listener.started());

  int tries = 0;
  std::optional<vantrel::testing::OnScopeExit> unhook(std::in_place, [] { SingleInstance::set_hand_over_hook({}); });
  SingleInstance::set_hand_over_hook([&](SingleInstance::HandOver) { ++tries; });
  auto got = SingleInstance::acquire(id, {"vantrel", "--secret-argument"}, "/secret/folder", folder.path.string());
  unhook.reset();
  ASSERT_FALSE(got) << "the start handed over to uid " << nobody->first;
  const std::string text = got.error().message();
  EXPECT_NE(text.find((folder.path / file_name(id)).string()), std::string::npos) << text;
  EXPECT_NE(text.find("uid " + std::to_string(nobody->first)), std::string::npos) << text;
  EXPECT_EQ(tries, 1);  // it did reach the listener, once, and did not keep asking
  auto received = listener.next_received();
  ASSERT_TRUE(received) << "the start never connected";
  EXPECT_EQ(*received, 0) << "the other user's listener was sent the start's arguments";
}

TEST(SingleInstanceFolder, ASocketPathLongerThanASocketAddressStillHandsOver) {
  const std::string id = test_identifier("long");
  Folder base;
  fs::path folder = base.path;
  while ((folder / file_name(id)).string().size() <= sizeof(sockaddr_un::sun_path) + 20) folder /= std::string(40, 'd');
  fs::create_directories(folder);
  ::chmod(folder.c_str(), 0700);

  auto first = SingleInstance::acquire(id, {"vantrel"}, "/", folder.string());
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_EQ(first->first, SingleInstance::Role::primary);
  auto served = serve(first->second);
  EXPECT_EQ(fs::path(first->second->socket_path()), folder / file_name(id));
  struct stat st {};
  ASSERT_EQ(::lstat(first->second->socket_path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));

  auto second = SingleInstance::acquire(id, {"vantrel"}, "/", folder.string());
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(second->first, SingleInstance::Role::handed_over);
  first->second->close();
  EXPECT_FALSE(fs::exists(folder / file_name(id)));
}

}  // namespace
}  // namespace vantrel::plugins
