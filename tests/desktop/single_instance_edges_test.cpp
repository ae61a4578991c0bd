// The edges of the single instance: an address file removed while the primary runs is written
// again, so later starts still find it; a data folder whose file system does not lock files is
// named as such; a hand-over longer than the running instance takes is refused before anything
// is sent, not taken cut short.
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hand_overs.hpp"
#include "headless/eventually.hpp"
#include "headless/temp_dir.hpp"
#include "plugins/single_instance.hpp"

namespace vantrel::plugins {
namespace {

namespace fs = std::filesystem;
using Folder = vantrel::test_support::TempFolder;
using HandOver = SingleInstance::HandOver;

TEST(SingleInstanceAddress, AnAddressFileThatIsGoneIsWrittenAgainAndLaterStartsStillHandOver) {
  struct Case {
    const char* what;
    void (*take_away)(const fs::path& file);
  } cases[] = {
      {"removed", [](const fs::path& file) { fs::remove(file); }},
      {"moved away", [](const fs::path& file) { fs::rename(file, file.parent_path() / "elsewhere.json"); }},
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
    c.take_away(file);
    EXPECT_TRUE(test_support::eventually([&] { return fs::exists(file); })) << "the address file stays gone";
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

}  // namespace
}  // namespace vantrel::plugins
