// The edges of the single instance: an address file removed, overwritten or renamed over while
// the primary runs is written again, so later starts still find it; a lock file or a data folder
// removed and made again is locked again by the primary (or it says why not); arguments and
// folders that are not UTF-8 are handed over byte for byte; a data folder whose file system does not lock files is
// named as such; a hand-over longer than the running instance takes is refused before anything
// is sent, not taken cut short.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hand_overs.hpp"
#include "headless/eventually.hpp"
#include "headless/temp_dir.hpp"
#include "headless/captured_warnings.hpp"
#include "plugins/single_instance.hpp"
#include "plugins/single_instance_hand_over.hpp"

namespace vantrel::plugins {
namespace {

namespace fs = std::filesystem;
using Folder = vantrel::test_support::TempFolder;
using HandOver = SingleInstance::HandOver;

std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Whether the lock file in `data` is held by someone (this process's own try is refused).
bool lock_is_held(const fs::path& data) {
  const int fd = ::open((data / kInstanceLockName).c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return held;
}

// Hands `message` over on the socket at `path` as a start does; the answer byte, or 0.
char hand_over_raw(const std::string& path, const std::string& message) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  char answer = 0;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::send(fd, message.data(), message.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(message.size())) {
    ::shutdown(fd, SHUT_WR);
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(test_support::kHangGuard.count())) == 1 && ::recv(fd, &answer, 1, 0) != 1)
      answer = 0;
  }
  ::close(fd);
  return answer;
}

TEST(SingleInstanceAddress, AnAddressFileThatIsGoneOrSpoiltIsWrittenAgainAndLaterStartsStillHandOver) {
  struct Case {
    const char* what;
    void (*take_away)(const fs::path& file);
  } cases[] = {
      {"removed", [](const fs::path& file) { fs::remove(file); }},
      {"moved away", [](const fs::path& file) { fs::rename(file, file.parent_path() / "elsewhere.json"); }},
      {"overwritten with garbage in place", [](const fs::path& file) { std::ofstream(file) << "\x01garbage{"; }},
      {"renamed over with garbage (a sync tool)",
       [](const fs::path& file) {
         const fs::path copy = file.parent_path() / ".sync-copy";
         std::ofstream(copy) << R"({"socket":"/nowhere/vantrel.instance"})";
         fs::permissions(copy, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
         fs::rename(copy, file);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Folder folder;
    const std::string id = test_identifier("address-back");
    auto first = SingleInstance::acquire(id, {"vantrel"}, "/", places_in(folder.path()));
    ASSERT_TRUE(first) << first.error().message();
    ASSERT_EQ(first->first, SingleInstance::Role::primary);
    auto served = serve(first->second);
    const fs::path file = folder.path() / "data" / kInstanceAddressName;
    ASSERT_TRUE(fs::exists(file));
    const std::string written = read_text(file);
    ASSERT_NE(written.find(first->second->socket_path()), std::string::npos) << written;
    c.take_away(file);
    EXPECT_TRUE(test_support::eventually([&] { return read_text(file) == written; }))
        << "the address file is not written again: " << read_text(file);
    struct stat st {};
    ASSERT_EQ(::lstat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    auto later = SingleInstance::acquire(id, {"vantrel", "--later"}, "/", places_in(folder.path()));
    ASSERT_TRUE(later) << later.error().message();
    EXPECT_EQ(later->first, SingleInstance::Role::handed_over);
    first->second->stop();
    EXPECT_FALSE(fs::exists(file)) << "the address file outlived the primary";
  }
}

// A data folder on a file system without locks (an NFS home without its lock service): every
// failure of the lock but "held" says so and names the folder.
TEST(SingleInstanceLock, ADataFolderWhoseFileSystemCannotLockIsNamedAsSuch) {
  for (int error : {ENOLCK, EOPNOTSUPP, EINVAL}) {
    SCOPED_TRACE(std::strerror(error));
    Folder folder;
    InstancePlaces places = places_in(folder.path());
    places.lock = [error](int, int) {
      errno = error;
      return -1;
    };
    auto got = SingleInstance::acquire(test_identifier("no-locks"), {"vantrel"}, "/", places);
    ASSERT_FALSE(got) << "a start ran without the lock";
    const std::string message = got.error().message();
    EXPECT_NE(message.find("the file system of the data folder " + places.data_folder + " does not lock files"),
              std::string::npos)
        << message;
    EXPECT_NE(message.find(std::strerror(error)), std::string::npos) << message;
  }
}

// A hand-over holds at most 1 MiB: a start with more (paths, say) is refused before it sends
// anything, rather than taken with its arguments cut short or none at all; one just below it
// is handed over whole.
TEST(SingleInstanceHandOver, ArgumentsOverTheMessageBoundAreRefusedBeforeSending) {
  struct Case {
    const char* what;
    int arguments;  // of 120 KB each
    bool handed_over;
  } cases[] = {{"eight arguments of 120 KB (below 1 MiB)", 8, true},
               {"ten arguments of 120 KB (above 1 MiB)", 10, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Folder folder;
    const std::string id = test_identifier("big-hand-over");
    auto first = SingleInstance::acquire(id, {"vantrel"}, "/", places_in(folder.path()));
    ASSERT_TRUE(first) << first.error().message();
    auto served = serve(first->second);
    HandOvers tries;
    std::vector<std::string> args{"vantrel"};
    for (int i = 0; i < c.arguments; ++i) args.push_back(std::string(120 * 1000, static_cast<char>('a' + i)));
    auto got = SingleInstance::acquire(id, args, "/", places_in(folder.path()));
    if (c.handed_over) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(got->first, SingleInstance::Role::handed_over);
    } else {
      ASSERT_FALSE(got) << "a start over the bound was taken for handed over";
      EXPECT_NE(got.error().message().find("more than it takes (1048576 bytes); nothing was handed over"),
                std::string::npos)
          << got.error().message();
      EXPECT_EQ(tries.count(), 0u) << "the start tried to hand over";
    }
    first->second->stop();
  }
}

// The data folder, or the lock file in it, removed while the primary runs: once the folder is
// there again the primary holds its lock and says where it listens, so a later start hands over
// to it instead of starting a second program on the same data.
TEST(SingleInstanceData, ALockOrDataFolderRemovedAndMadeAgainIsLockedAgainAndLaterStartsHandOver) {
  struct Case {
    const char* what;
    void (*take_away)(const fs::path& data);
  } cases[] = {
      {"the folder moved away (to the trash) and made again",
       [](const fs::path& data) {
         fs::rename(data, data.parent_path() / "trash");
         fs::create_directory(data);
       }},
      {"the folder removed and made again",
       [](const fs::path& data) {
         // The primary may put its files back while the folder is emptied: removed until gone.
         std::error_code ec;
         EXPECT_TRUE(test_support::eventually([&] {
           fs::remove_all(data, ec);
           return !fs::exists(data);
         }));
         fs::create_directory(data);
       }},
      {"the lock file removed", [](const fs::path& data) { fs::remove(data / kInstanceLockName); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Folder folder;
    const std::string id = test_identifier("data-again");
    const fs::path data = folder.path() / "data";
    auto first = SingleInstance::acquire(id, {"vantrel"}, "/", places_in(folder.path()));
    ASSERT_TRUE(first) << first.error().message();
    ASSERT_EQ(first->first, SingleInstance::Role::primary);
    auto served = serve(first->second);
    const std::string written = read_text(data / kInstanceAddressName);
    c.take_away(data);
    EXPECT_TRUE(test_support::eventually(
        [&] { return lock_is_held(data) && read_text(data / kInstanceAddressName) == written; }))
        << "the primary did not lock the data folder again";
    auto later = SingleInstance::acquire(id, {"vantrel", "--later"}, "/", places_in(folder.path()));
    ASSERT_TRUE(later) << later.error().message();
    EXPECT_EQ(later->first, SingleInstance::Role::handed_over) << "a second primary runs on the data folder";
    first->second->stop();
    EXPECT_FALSE(lock_is_held(data));
    EXPECT_FALSE(fs::exists(data / kInstanceAddressName));
  }
}

// A data folder made again that another start locked first belongs to that start: the primary
// says why it cannot take it and leaves its files alone.
TEST(SingleInstanceData, ADataFolderMadeAgainThatAnotherStartHoldsIsLeftToIt) {
  Folder folder;
  const fs::path data = folder.path() / "data";
  auto first = SingleInstance::acquire(test_identifier("data-taken"), {"vantrel"}, "/", places_in(folder.path()));
  ASSERT_TRUE(first) << first.error().message();
  auto served = serve(first->second);
  const fs::path next = folder.path() / "next";
  fs::create_directory(next);
  const int other = ::open((next / kInstanceLockName).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(other, 0);
  ASSERT_EQ(::flock(other, LOCK_EX), 0);
  test_support::CapturedWarnings warnings;
  fs::rename(data, folder.path() / "trash");
  fs::rename(next, data);
  // A hand-over answered after the change: the primary has looked at the folder by then.
  EXPECT_EQ(hand_over_raw(first->second->socket_path(), instance::hand_over_message({"vantrel"}, "/")), instance::kTaken);
  const std::string said = warnings.take();
  EXPECT_NE(said.find("The data folder " + data.string() +
                      " was made again, but this instance cannot hold its lock there: another start holds it"),
            std::string::npos)
      << said;
  EXPECT_FALSE(fs::exists(data / kInstanceAddressName));
  first->second->stop();
  EXPECT_FALSE(fs::exists(data / kInstanceAddressName));
  ::close(other);
}

// File names on Linux are bytes: arguments, a working folder and a socket folder named in Latin-1
// are handed over exactly as they are, and a start with them never ends by an exception.
TEST(SingleInstanceHandOver, NamesThatAreNotUtf8TravelByteForByte) {
  struct Case {
    std::vector<std::string> args;
    std::string cwd;
  } cases[] = {
      {{"vantrel", "\xe9t\xe9.wav"}, "/home/M\xfcsik"},
      {{"vantrel", "caf\xc3\xa9", "\x80", "\xc0\xaf", "\xed\xa0\x80", R"({"bytes":"41"})", ""}, "/"},
      {{}, ""},
  };
  for (const auto& c : cases) {
    auto read = instance::read_hand_over_message(instance::hand_over_message(c.args, c.cwd));
    ASSERT_TRUE(read);
    EXPECT_EQ(read->args, c.args);
    EXPECT_EQ(read->cwd, c.cwd);
  }
  EXPECT_FALSE(instance::read_hand_over_message("not a hand-over"));

  Folder folder;
  const fs::path sockets = folder.path() / "M\xfcsik";
  fs::create_directory(sockets);
  fs::permissions(sockets, fs::perms::owner_all, fs::perm_options::replace);
  InstancePlaces places = places_in(folder.path());
  places.socket_folder = sockets.string();
  const std::string id = test_identifier("latin1");
  auto first = SingleInstance::acquire(id, {"vantrel", "\xe9t\xe9.wav"}, "/M\xfcsik", places);
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_EQ(first->first, SingleInstance::Role::primary);
  auto served = serve(first->second);
  auto later = SingleInstance::acquire(id, {"vantrel", "\xe9t\xe9.wav"}, "/M\xfcsik", places);
  ASSERT_TRUE(later) << later.error().message();
  EXPECT_EQ(later->first, SingleInstance::Role::handed_over);
  first->second->stop();
}

}  // namespace
}  // namespace vantrel::plugins
