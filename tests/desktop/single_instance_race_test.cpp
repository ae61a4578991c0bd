// One running instance, also when several starts come at the same moment: each round several
// threads call acquire together on a folder of their own and exactly one becomes the primary;
// the others hand over to it. A closed primary leaves no socket behind and lets the next start in.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "plugins/single_instance.hpp"
#include "headless/temp_dir.hpp"

namespace vantrel::plugins {
namespace {

namespace fs = std::filesystem;

using Folder = vantrel::testing::TempFolder;

TEST(SingleInstanceRace, SimultaneousStartsMakeExactlyOnePrimaryInEveryRound) {
  Folder folder;
  constexpr int kThreads = 4;
  constexpr int kRounds = 8;
  for (int round = 0; round < kRounds; ++round) {
    std::barrier start(kThreads);
    std::vector<std::shared_ptr<SingleInstance>> primaries(kThreads);
    std::atomic<int> handed{0}, failed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        auto got = SingleInstance::acquire("vantrel-race-test", {"vantrel", std::to_string(t)}, "/", folder.path.string());
        if (!got) {
          ++failed;
        } else if (got->first == SingleInstance::Role::primary) {
          primaries[t] = got->second;
        } else {
          ++handed;
        }
      });
    }
    for (auto& th : threads) th.join();
    int primary_count = 0;
    for (const auto& p : primaries) primary_count += p ? 1 : 0;
    EXPECT_EQ(primary_count, 1) << "round " << round;
    EXPECT_EQ(handed.load(), kThreads - primary_count) << "round " << round;
    EXPECT_EQ(failed.load(), 0) << "round " << round;
    for (auto& p : primaries) p.reset();
  }
}

TEST(SingleInstanceRace, TheLockIsHeldForTheLifeOfTheInstanceAndTheSocketGoesWithIt) {
  Folder folder;
  auto first = SingleInstance::acquire("vantrel-life-test", {"vantrel"}, "/", folder.path.string());
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_EQ(first->first, SingleInstance::Role::primary);
  const std::string socket = first->second->socket_path();
  struct stat st {};
  ASSERT_EQ(::stat(socket.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));

  // A socket removed behind the primary's back does not let a second start take over while it
  // runs: the second start reaches the lock, finds nobody to hand over to and keeps asking.
  ::unlink(socket.c_str());
  std::mutex m;
  std::condition_variable changed;
  int refused = 0;
  bool done = false;
  SingleInstance::set_hand_over_hook([&](bool handed_over) {
    std::lock_guard lock(m);
    if (!handed_over) ++refused;
    changed.notify_all();
  });
  struct Unhook {
    ~Unhook() { SingleInstance::set_hand_over_hook({}); }
  } unhook;
  std::optional<SingleInstance::Role> second_role;
  std::thread second([&] {
    auto got = SingleInstance::acquire("vantrel-life-test", {"vantrel"}, "/", folder.path.string());
    std::lock_guard lock(m);
    if (got) second_role = got->first;
    done = true;
    changed.notify_all();
  });
  {
    // Two tries: it has reached the lock and goes on asking. The deadline only guards a hang.
    std::unique_lock lock(m);
    changed.wait_for(lock, std::chrono::seconds(60), [&] { return refused >= 2 || done; });
    EXPECT_GE(refused, 2) << "the second start never tried to hand over";
    EXPECT_FALSE(done) << "a second start ended while the first still held the lock";
  }
  // The primary's close lets it in.
  first->second->close();
  EXPECT_FALSE(fs::exists(socket));
  second.join();
  ASSERT_TRUE(second_role);
  EXPECT_EQ(*second_role, SingleInstance::Role::primary);
}

}  // namespace
}  // namespace vantrel::plugins
