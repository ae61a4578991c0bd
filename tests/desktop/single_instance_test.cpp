// Where the instance lock and socket live and whom a start hands over to: the lock lies in the
// data folder, so starts on one data folder make one primary whatever their runtime and cache
// folders say, and starts on two data folders two; the socket goes to XDG_RUNTIME_DIR, and
// without it, or with one the start may not use (another user's, one everyone writes in), to a
// 0700 folder beneath the user's cache folder, never /tmp, and a second start still hands over;
// a folder, lock, address or socket that another user could have prepared is refused with its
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
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "framework/app_handle.hpp"
#include "headless/process_guards.hpp"
#include "headless/scoped_env.hpp"
#include "hand_overs.hpp"
#include "headless/temp_dir.hpp"
#include "plugins/single_instance.hpp"

namespace vantrel::plugins {
namespace {

namespace fs = std::filesystem;

using Folder = vantrel::test_support::TempFolder;
using Env = vantrel::test_support::ScopedEnv;

// The start of the socket's name; the rest is the data folder's own.
std::string name_start(const std::string& identifier) { return identifier + "-" + std::to_string(::getuid()) + "-"; }
bool socket_of(const fs::path& socket, const fs::path& folder, const std::string& identifier) {
  const std::string name = socket.filename().string();
  return socket.parent_path() == folder && name.starts_with(name_start(identifier)) && name.ends_with(".instance");
}
// What of the instance lies in `folder` (names that start as the socket's).
std::vector<fs::path> instance_entries(const fs::path& folder, const std::string& identifier) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename().string().starts_with(name_start(identifier))) out.push_back(it->path());
  return out;
}

// Removes, at the end of a test, what a start that used /tmp would leave there.
struct RemoveFromTmp {
  std::string identifier;
  ~RemoveFromTmp() {
    std::error_code ec;
    for (const auto& path : instance_entries("/tmp", identifier)) fs::remove(path, ec);
  }
};

std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The data folder `data`, the socket folder from the environment.
InstancePlaces in_data(const fs::path& data) {
  InstancePlaces p;
  p.data_folder = data.string();
  return p;
}

// The names, kinds and contents of the files in `folder`, to see that a start changed nothing.
std::map<std::string, std::string> snapshot(const fs::path& folder) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    struct stat st {};
    ::lstat(it->path().c_str(), &st);
    out[it->path().filename().string()] = std::to_string(st.st_mode) + " " + std::to_string(st.st_ino) + " " +
                                          std::to_string(st.st_mtim.tv_nsec) + " " + read_text(it->path());
  }
  return out;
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
  RemoveFromTmp remove_from_tmp{id};
  struct Case {
    const char* what;
    bool cache_home;  // XDG_CACHE_HOME set, else HOME/.cache (not there yet)
    mode_t cache_mode;  // of an XDG_CACHE_HOME made beforehand (a umask of 002 gives 0775)
  } cases[] = {{"XDG_CACHE_HOME", true, 0700}, {"XDG_CACHE_HOME group-writable", true, 0775}, {"HOME/.cache", false, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Folder home;
    Env runtime("XDG_RUNTIME_DIR", std::nullopt);
    Env h("HOME", home.path().string());
    const fs::path cache = c.cache_home ? home.path() / "xdg-cache" : home.path() / ".cache";
    Env ch("XDG_CACHE_HOME", c.cache_home ? std::optional<std::string>(cache.string()) : std::nullopt);
    if (c.cache_home) {
      fs::create_directory(cache);
      ::chmod(cache.c_str(), c.cache_mode);
    }

    auto got = SingleInstance::acquire(id, {"vantrel"}, "/", in_data(home.path() / "data"));
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_EQ(got->first, SingleInstance::Role::primary);
    const fs::path socket = got->second->socket_path();
    const fs::path folder = cache / id / "instance";
    EXPECT_TRUE(socket_of(socket, folder, id)) << socket;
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
    // The lock and where the primary listens lie in the data folder, the owner's alone; the
    // lock is held there.
    {
      const int lock = ::open((home.path() / "data" / kInstanceLockName).c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(lock, 0);
      EXPECT_NE(::flock(lock, LOCK_EX | LOCK_NB), 0) << "the lock file in the data folder is not the one held";
      ::close(lock);
    }
    for (const char* name : {kInstanceLockName, kInstanceAddressName}) {
      ASSERT_EQ(::lstat((home.path() / "data" / name).c_str(), &st), 0) << name;
      EXPECT_TRUE(S_ISREG(st.st_mode)) << name;
      EXPECT_EQ(st.st_mode & 07777, 0600u) << name;
    }
    ASSERT_EQ(::lstat((home.path() / "data").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_NE(read_text(home.path() / "data" / kInstanceAddressName).find(socket.string()),
              std::string::npos);
    EXPECT_TRUE(instance_entries("/tmp", id).empty());
    got->second->stop();
    EXPECT_FALSE(fs::exists(socket));
    EXPECT_FALSE(fs::exists(home.path() / "data" / kInstanceAddressName));
  }
}

TEST(SingleInstanceFolder, WithARuntimeFolderTheFilesLieInItAsBefore) {
  const std::string id = test_identifier("runtime");
  Folder runtime;
  Env r("XDG_RUNTIME_DIR", runtime.path().string());
  auto got = SingleInstance::acquire(id, {"vantrel"}, "/", in_data(runtime.path() / "data"));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_TRUE(socket_of(got->second->socket_path(), runtime.path(), id)) << got->second->socket_path();
}

// A runtime folder the start may not use (what su without "-" or a shared folder leaves in
// XDG_RUNTIME_DIR) does not leave the program without its lock: the files go beneath the cache
// folder, nothing is made in the refused folder, and a second start hands over to the first.
TEST(SingleInstanceFolder, ARefusedRuntimeFolderStillGivesOnePrimaryAndASecondStartHandsOver) {
  const std::string id = test_identifier("fallback");
  RemoveFromTmp remove_from_tmp{id};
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
    Env h("HOME", home.path().string());
    const fs::path cache = home.path() / "cache";
    Env ch("XDG_CACHE_HOME", cache.string());
    const fs::path runtime = c.prepare(refused.path());
    Env r("XDG_RUNTIME_DIR", runtime.string());

    auto first = SingleInstance::acquire(id, {"vantrel"}, "/", in_data(home.path() / "data"));
    ASSERT_TRUE(first) << first.error().message();
    ASSERT_EQ(first->first, SingleInstance::Role::primary);
    EXPECT_TRUE(socket_of(first->second->socket_path(), cache / id / "instance", id)) << first->second->socket_path();
    auto served = serve(first->second);

    auto second = SingleInstance::acquire(id, {"vantrel", "--again"}, "/", in_data(home.path() / "data"));
    ASSERT_TRUE(second) << second.error().message();
    EXPECT_EQ(second->first, SingleInstance::Role::handed_over);
    EXPECT_TRUE(instance_entries(runtime, id).empty()) << runtime;
    first->second->stop();
  }
  if (!nobody) GTEST_SKIP() << "not root: the case of another user's folder did not run";
}

// Each case prepares the place another user could have prepared; the start is refused with an
// error naming the path, and binds nothing.
TEST(SingleInstanceFolder, AFolderOrLockAnotherUserCouldHavePreparedIsRefused) {
  const std::string id = test_identifier("refused");
  RemoveFromTmp remove_from_tmp{id};
  const auto nobody = other_user();
  struct Case {
    const char* what;
    bool needs_root;
    // Prepares the cache folder `cache` (its instance folder would be cache/id/instance) or the
    // data folder `data` and returns the path the error must name; sets XDG_RUNTIME_DIR by
    // itself when it uses one.
    std::function<fs::path(const fs::path& cache, const fs::path& data, const fs::path& elsewhere,
                           std::optional<Env>& runtime)>
        prepare;
  };
  auto instance_of = [&](const fs::path& cache) { return cache / id / "instance"; };
  auto make_instance = [&](const fs::path& cache, mode_t mode) {
    fs::create_directories(instance_of(cache));
    ::chmod((cache / id).c_str(), 0700);
    ::chmod(instance_of(cache).c_str(), mode);
    return instance_of(cache);
  };
  auto make_data = [](const fs::path& data) {
    fs::create_directories(data);
    ::chmod(data.c_str(), 0700);
    return data / kInstanceLockName;
  };
  const std::vector<Case> cases = {
      {"a refused runtime folder and an instance folder everyone may write in", false,
       [&](const fs::path& cache, const fs::path&, const fs::path& elsewhere, std::optional<Env>& runtime) {
         ::chmod(elsewhere.c_str(), 0777);
         runtime.emplace("XDG_RUNTIME_DIR", elsewhere.string());
         return make_instance(cache, 0777);
       }},
      {"an instance folder its group may write in", false,
       [&](const fs::path& cache, const fs::path&, const fs::path&, std::optional<Env>&) { return make_instance(cache, 0770); }},
      {"an instance folder everyone may write in", false,
       [&](const fs::path& cache, const fs::path&, const fs::path&, std::optional<Env>&) { return make_instance(cache, 0777); }},
      {"an instance folder of another user", true,
       [&](const fs::path& cache, const fs::path&, const fs::path&, std::optional<Env>&) {
         fs::path dir = make_instance(cache, 0700);
         EXPECT_EQ(::chown(dir.c_str(), nobody->first, nobody->second), 0);
         return dir;
       }},
      {"the application's folder is a link", false,
       [&](const fs::path& cache, const fs::path&, const fs::path& elsewhere, std::optional<Env>&) {
         fs::create_directory_symlink(elsewhere, cache / id);
         return cache / id;
       }},
      {"the instance folder is a link", false,
       [&](const fs::path& cache, const fs::path&, const fs::path& elsewhere, std::optional<Env>&) {
         fs::create_directories(cache / id);
         fs::create_directory_symlink(elsewhere, instance_of(cache));
         return instance_of(cache);
       }},
      {"the lock is a link to a file", false,
       [&](const fs::path&, const fs::path& data, const fs::path& elsewhere, std::optional<Env>&) {
         fs::path lock = make_data(data);
         std::ofstream(elsewhere / "target") << "";
         fs::create_symlink(elsewhere / "target", lock);
         return lock;
       }},
      {"the lock is a link to nothing yet", false,
       [&](const fs::path&, const fs::path& data, const fs::path& elsewhere, std::optional<Env>&) {
         fs::path lock = make_data(data);
         fs::create_symlink(elsewhere / "made-by-the-start", lock);
         return lock;
       }},
      {"the lock belongs to another user", true,
       [&](const fs::path&, const fs::path& data, const fs::path&, std::optional<Env>&) {
         fs::path lock = make_data(data);
         std::ofstream(lock) << "";
         EXPECT_EQ(::chown(lock.c_str(), nobody->first, nobody->second), 0);
         return lock;
       }},
      {"the data folder belongs to another user", true,
       [&](const fs::path&, const fs::path& data, const fs::path&, std::optional<Env>&) {
         make_data(data);
         EXPECT_EQ(::chown(data.c_str(), nobody->first, nobody->second), 0);
         return data;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.needs_root && !nobody) continue;  // only root can give a file to another user
    Folder home, elsewhere;
    Env h("HOME", home.path().string());
    Env ch("XDG_CACHE_HOME", (home.path() / "cache").string());
    fs::create_directories(home.path() / "cache");
    Env r("XDG_RUNTIME_DIR", std::nullopt);
    std::optional<Env> runtime_set;  // after `r`, so that it is undone first
    const fs::path data = home.path() / "data";
    const fs::path named = c.prepare(home.path() / "cache", data, elsewhere.path(), runtime_set);

    auto got = SingleInstance::acquire(id, {"vantrel"}, "/", in_data(data));
    if (got) {
      ADD_FAILURE() << "the start went on in " << (got->second ? got->second->socket_path() : "?");
      continue;
    }
    EXPECT_NE(got.error().message().find(named.string()), std::string::npos) << got.error().message();
    // Nothing was made where the prepared path leads, and no socket was bound.
    EXPECT_TRUE(instance_entries(elsewhere.path(), id).empty());
    EXPECT_FALSE(fs::exists(elsewhere.path() / "made-by-the-start"));
    if (fs::is_directory(instance_of(home.path() / "cache"))) {
      EXPECT_TRUE(instance_entries(instance_of(home.path() / "cache"), id).empty());
    }
    EXPECT_FALSE(fs::exists(data / kInstanceAddressName));
  }
  if (!nobody) GTEST_SKIP() << "not root: the cases of another user's files did not run";
}

// The lock is held; what the data folder says about where its holder listens is trusted only when
// it is this user's own regular file: anything else is refused with its path, and the start sends
// nothing anywhere.
TEST(SingleInstanceFolder, AnAddressAnotherUserCouldHavePreparedIsRefused) {
  const std::string id = test_identifier("address");
  const auto nobody = other_user();
  struct Case {
    const char* what;
    bool needs_root;
    std::function<void(const fs::path& address, const fs::path& elsewhere)> prepare;
  } cases[] = {
      {"a link", false,
       [](const fs::path& address, const fs::path& elsewhere) {
         std::ofstream(elsewhere / "target") << "{\"socket\":\"" << (elsewhere / "listener").string() << "\"}";
         fs::create_symlink(elsewhere / "target", address);
       }},
      {"a file others may write in", false,
       [](const fs::path& address, const fs::path& elsewhere) {
         std::ofstream(address) << "{\"socket\":\"" << (elsewhere / "listener").string() << "\"}";
         ::chmod(address.c_str(), 0666);
       }},
      {"a pipe", false, [](const fs::path& address, const fs::path&) { ::mkfifo(address.c_str(), 0600); }},
      {"another user's file", true,
       [&](const fs::path& address, const fs::path& elsewhere) {
         std::ofstream(address) << "{\"socket\":\"" << (elsewhere / "listener").string() << "\"}";
         ::chmod(address.c_str(), 0600);
         EXPECT_EQ(::chown(address.c_str(), nobody->first, nobody->second), 0);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.needs_root && !nobody) continue;
    Folder home, elsewhere;
    const fs::path data = home.path() / "data";
    fs::create_directories(data);
    ::chmod(data.c_str(), 0700);
    int held = ::open((data / kInstanceLockName).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    c.prepare(data / kInstanceAddressName, elsewhere.path());
    InstancePlaces places = in_data(data);
    places.socket_folder = home.path().string();
    auto got = SingleInstance::acquire(id, {"vantrel"}, "/", places);
    ::close(held);
    ASSERT_FALSE(got) << "the start trusted the address";
    EXPECT_NE(got.error().message().find((data / kInstanceAddressName).string()), std::string::npos)
        << got.error().message();
  }
  if (!nobody) GTEST_SKIP() << "not root: the case of another user's file did not run";
}

// A process that holds the lock in `folder/data` and listens on the socket `folder/listener` as
// another user ("nobody"), which the data folder names; it reports how many bytes each start sent
// it. Only system calls between fork and _exit.
class ForeignListener {
 public:
  ForeignListener(const fs::path& folder, uid_t uid, gid_t gid) {
    const std::string socket = (folder / "listener").string();
    fs::create_directories(folder / "data");
    const std::string lock = (folder / "data" / kInstanceLockName).string();
    std::ofstream(folder / "data" / kInstanceAddressName) << "{\"socket\":\"" << socket << "\"}";
    ::chmod((folder / "data" / kInstanceAddressName).c_str(), 0600);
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
  ForeignListener listener(folder.path(), nobody->first, nobody->second);
  ASSERT_TRUE(listener.started());

  int tries = 0;
  std::optional<vantrel::test_support::OnScopeExit> unhook(std::in_place, [] { SingleInstance::set_hand_over_hook({}); });
  SingleInstance::set_hand_over_hook([&](SingleInstance::HandOver) { ++tries; });
  InstancePlaces places = in_data(folder.path() / "data");
  places.socket_folder = folder.path().string();
  auto got = SingleInstance::acquire(id, {"vantrel", "--secret-argument"}, "/secret/folder", places);
  unhook.reset();
  ASSERT_FALSE(got) << "the start handed over to uid " << nobody->first;
  const std::string text = got.error().message();
  EXPECT_NE(text.find((folder.path() / "listener").string()), std::string::npos) << text;
  EXPECT_NE(text.find("uid " + std::to_string(nobody->first)), std::string::npos) << text;
  EXPECT_EQ(tries, 1);  // it did reach the listener, once, and did not keep asking
  auto received = listener.next_received();
  ASSERT_TRUE(received) << "the start never connected";
  EXPECT_EQ(*received, 0) << "the other user's listener was sent the start's arguments";
}

TEST(SingleInstanceFolder, ASocketPathLongerThanASocketAddressStillHandsOver) {
  const std::string id = test_identifier("long");
  Folder base;
  fs::path folder = base.path();
  while ((folder / (name_start(id) + "0-0.instance")).string().size() <= sizeof(sockaddr_un::sun_path) + 20)
    folder /= std::string(40, 'd');
  fs::create_directories(folder);
  ::chmod(folder.c_str(), 0700);
  InstancePlaces places = in_data(base.path() / "data");
  places.socket_folder = folder.string();

  auto first = SingleInstance::acquire(id, {"vantrel"}, "/", places);
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_EQ(first->first, SingleInstance::Role::primary);
  auto served = serve(first->second);
  EXPECT_TRUE(socket_of(first->second->socket_path(), folder, id)) << first->second->socket_path();
  struct stat st {};
  ASSERT_EQ(::lstat(first->second->socket_path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));

  auto second = SingleInstance::acquire(id, {"vantrel"}, "/", places);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(second->first, SingleInstance::Role::handed_over);
  first->second->stop();
  EXPECT_TRUE(instance_entries(folder, id).empty());
}

// The lock guards the data folder: two starts on one data folder that differ only in their
// runtime or cache folder make one primary, and the second hands over to it changing nothing in
// the data folder; two data folders make two primaries that never take each other's socket.
TEST(SingleInstanceLock, StartsOnOneDataFolderMakeOnePrimaryWhateverTheirRuntimeAndCacheFolders) {
  const std::string id = test_identifier("one-data");
  RemoveFromTmp remove_from_tmp{id};
  // Each start's XDG_RUNTIME_DIR: a private folder of its own ("private"), none, or /tmp; and its
  // XDG_CACHE_HOME ("cache-a" or "cache-b").
  struct Start {
    const char* runtime;
    const char* cache;
  };
  struct Case {
    const char* what;
    Start first, second;
  } cases[] = {
      {"runtime folder set, then unset", {"run-a", "cache-a"}, {nullptr, "cache-a"}},
      {"runtime folder set, then /tmp", {"run-a", "cache-a"}, {"/tmp", "cache-a"}},
      {"two private runtime folders", {"run-a", "cache-a"}, {"run-b", "cache-a"}},
      {"no runtime folder, two cache folders", {nullptr, "cache-a"}, {nullptr, "cache-b"}},
      {"runtime folder unset, then set", {nullptr, "cache-a"}, {"run-a", "cache-a"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Folder home;
    Env h("HOME", home.path().string());
    for (const char* dir : {"run-a", "run-b"}) {
      fs::create_directories(home.path() / dir);
      ::chmod((home.path() / dir).c_str(), 0700);
    }
    const fs::path data = home.path() / "data" / "com.vantrel";
    auto start_as = [&](const Start& s, const std::string& arg) {
      Env r("XDG_RUNTIME_DIR", s.runtime ? std::optional<std::string>(s.runtime[0] == '/' ? s.runtime
                                                                                       : (home.path() / s.runtime).string())
                                         : std::nullopt);
      Env ch("XDG_CACHE_HOME", (home.path() / s.cache).string());
      return SingleInstance::acquire(id, {"vantrel", arg}, "/", in_data(data));
    };
    auto first = start_as(c.first, "--first");
    ASSERT_TRUE(first) << first.error().message();
    ASSERT_EQ(first->first, SingleInstance::Role::primary);
    auto served = serve(first->second);
    const auto before = snapshot(data);

    auto second = start_as(c.second, "--second");
    ASSERT_TRUE(second) << second.error().message();
    EXPECT_EQ(second->first, SingleInstance::Role::handed_over) << "a second primary on one data folder";
    EXPECT_EQ(snapshot(data), before) << "the second start changed the data folder";
    first->second->stop();
  }
}

TEST(SingleInstanceLock, TwoDataFoldersSharingASocketFolderMakeTwoPrimariesThatKeepTheirSockets) {
  const std::string id = test_identifier("two-data");
  Folder home;
  InstancePlaces a = in_data(home.path() / "a"), b = in_data(home.path() / "b");
  a.socket_folder = b.socket_folder = home.path().string();
  auto first_a = SingleInstance::acquire(id, {"vantrel"}, "/", a);
  auto first_b = SingleInstance::acquire(id, {"vantrel"}, "/", b);
  ASSERT_TRUE(first_a && first_b);
  ASSERT_EQ(first_a->first, SingleInstance::Role::primary);
  ASSERT_EQ(first_b->first, SingleInstance::Role::primary);
  EXPECT_NE(first_a->second->socket_path(), first_b->second->socket_path());
  auto served_a = serve(first_a->second);
  auto served_b = serve(first_b->second);
  auto again_a = SingleInstance::acquire(id, {"vantrel"}, "/", a);
  ASSERT_TRUE(again_a) << again_a.error().message();
  EXPECT_EQ(again_a->first, SingleInstance::Role::handed_over);
  // Once the primary of a has gone, b's still listens, and a start on a runs: b's primary never
  // took its hand-overs.
  first_a->second->stop();
  EXPECT_TRUE(fs::exists(first_b->second->socket_path())) << "the primary of a removed b's socket";
  auto again_b = SingleInstance::acquire(id, {"vantrel"}, "/", b);
  ASSERT_TRUE(again_b) << again_b.error().message();
  EXPECT_EQ(again_b->first, SingleInstance::Role::handed_over);
  auto later_a = SingleInstance::acquire(id, {"vantrel"}, "/", a);
  ASSERT_TRUE(later_a) << later_a.error().message();
  EXPECT_EQ(later_a->first, SingleInstance::Role::primary);
  EXPECT_TRUE(fs::exists(first_b->second->socket_path()));
  later_a->second->stop();
  first_b->second->stop();
}

}  // namespace
}  // namespace vantrel::plugins
