// One running instance, also when several starts come at the same moment: each round several
// threads call acquire together on a folder of their own and exactly one becomes the primary;
// the others hand over to it. A closed primary leaves no socket behind and lets the next start in.
// A start that comes while the running instance ends is never swallowed: it is refused, waits
// (within a bound) and becomes the running instance; a hand-over nobody answered is not done.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "framework/app_handle.hpp"
#include "plugins/single_instance.hpp"
#include "headless/temp_dir.hpp"

namespace vantrel::plugins {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using Folder = vantrel::testing::TempFolder;
using HandOver = SingleInstance::HandOver;

// Takes the hand-overs of further starts until the instance closes (on no event loop: what was
// handed over goes nowhere).
std::shared_ptr<SingleInstancePlugin> serve(const std::shared_ptr<SingleInstance>& instance) {
  auto plugin = std::make_shared<SingleInstancePlugin>(instance, nullptr);
  EXPECT_TRUE(plugin->setup(framework::AppHandle{}));
  return plugin;
}

// What the tries to hand over came to, while it lives; a test waits on them.
class HandOvers {
 public:
  HandOvers() {
    SingleInstance::set_hand_over_hook([this](HandOver outcome) {
      std::lock_guard lock(m_);
      seen_.push_back(outcome);
      changed_.notify_all();
    });
  }
  ~HandOvers() { SingleInstance::set_hand_over_hook({}); }
  // Waits until `outcome` has come `times` times (the deadline only guards against a hang).
  bool wait_for(HandOver outcome, int times) {
    std::unique_lock lock(m_);
    return changed_.wait_for(lock, 60s, [&] { return std::count(seen_.begin(), seen_.end(), outcome) >= times; });
  }

 private:
  std::mutex m_;
  std::condition_variable changed_;
  std::vector<HandOver> seen_;
};

// A start on its own thread; its outcome once it has one.
class Start {
 public:
  Start(std::string id, fs::path folder, std::chrono::milliseconds ending_wait = 60s)
      : thread_([this, id = std::move(id), folder = std::move(folder), ending_wait] {
          auto got = SingleInstance::acquire(id, {"vantrel", "--later"}, "/", folder.string(), ending_wait);
          std::lock_guard lock(m_);
          got_.emplace(std::move(got));
        }) {}
  ~Start() {
    if (thread_.joinable()) thread_.join();
  }
  bool ended() {
    std::lock_guard lock(m_);
    return got_.has_value();
  }
  Result<std::pair<SingleInstance::Role, std::shared_ptr<SingleInstance>>> outcome() {
    thread_.join();
    return std::move(*got_);
  }

 private:
  std::mutex m_;
  std::optional<Result<std::pair<SingleInstance::Role, std::shared_ptr<SingleInstance>>>> got_;
  std::thread thread_;
};

TEST(SingleInstanceRace, SimultaneousStartsMakeExactlyOnePrimaryInEveryRound) {
  Folder folder;
  constexpr int kThreads = 4;
  constexpr int kRounds = 8;
  for (int round = 0; round < kRounds; ++round) {
    std::barrier start(kThreads);
    std::vector<std::shared_ptr<SingleInstance>> primaries(kThreads);
    std::vector<std::shared_ptr<SingleInstancePlugin>> served(kThreads);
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
          served[t] = serve(got->second);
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
    for (auto& p : primaries)
      if (p) p->close();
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
  HandOvers tries;
  Start second("vantrel-life-test", folder.path);
  // Two tries: it has reached the lock and goes on asking.
  EXPECT_TRUE(tries.wait_for(HandOver::nobody, 2)) << "the second start never tried to hand over";
  EXPECT_FALSE(second.ended()) << "a second start ended while the first still held the lock";
  // The primary's close lets it in.
  first->second->close();
  EXPECT_FALSE(fs::exists(socket));
  auto got = second.outcome();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->first, SingleInstance::Role::primary);
}

// The running instance has begun to end (its shutdown waits for a recording, say): a start made
// now is told so, waits for the lock rather than handing over to a program that is going away,
// and is the running instance once the ending one has let go.
TEST(SingleInstanceEnd, AStartDuringTheEndWaitsAndBecomesTheRunningInstance) {
  Folder folder;
  auto first = SingleInstance::acquire("vantrel-end-test", {"vantrel"}, "/", folder.path.string());
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_EQ(first->first, SingleInstance::Role::primary);
  auto served = serve(first->second);
  first->second->refuse_hand_overs();

  HandOvers tries;
  Start second("vantrel-end-test", folder.path);
  ASSERT_TRUE(tries.wait_for(HandOver::ending, 1)) << "the start was never told that the instance ends";
  EXPECT_FALSE(second.ended()) << "the start ended while the ending instance still held the lock";
  first->second->close();
  auto got = second.outcome();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->first, SingleInstance::Role::primary);
}

// An ending instance that does not go away is waited for only up to the bound.
TEST(SingleInstanceEnd, AnInstanceThatNeverEndsIsWaitedForOnlyUpToTheBound) {
  Folder folder;
  auto first = SingleInstance::acquire("vantrel-stuck-test", {"vantrel"}, "/", folder.path.string());
  ASSERT_TRUE(first) << first.error().message();
  auto served = serve(first->second);
  first->second->refuse_hand_overs();
  auto got = SingleInstance::acquire("vantrel-stuck-test", {"vantrel"}, "/", folder.path.string(), 300ms);
  ASSERT_FALSE(got) << "the start did not wait for the lock";
  EXPECT_NE(got.error().message().find("is still ending after 300 ms"), std::string::npos) << got.error().message();
}

// A holder that ends while a hand-over waits on its socket reads it but never answers: nothing
// was handed over, so the start asks again and runs once the lock is free.
TEST(SingleInstanceEnd, AHandOverNobodyAnsweredIsNotTakenForDone) {
  Folder folder;
  const std::string id = "vantrel-unanswered-test";
  const fs::path socket = folder.path / (id + "-" + std::to_string(::getuid()) + ".instance");
  int lock_fd = ::open((socket.string() + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(lock_fd, 0);
  ASSERT_EQ(::flock(lock_fd, LOCK_EX), 0);
  int listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listen_fd, 4), 0);

  Start start(id, folder.path);
  pollfd p{listen_fd, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 60000), 1) << "the start never connected";
  int client = ::accept(listen_fd, nullptr, nullptr);
  ASSERT_GE(client, 0);
  std::string received;
  char buf[4096];
  for (;;) {
    pollfd q{client, POLLIN, 0};
    if (::poll(&q, 1, 60000) != 1) break;
    const ssize_t n = ::read(client, buf, sizeof buf);
    if (n <= 0) break;
    received.append(buf, static_cast<std::size_t>(n));
  }
  EXPECT_NE(received.find("--later"), std::string::npos) << received;
  // The holder ends without an answer.
  ::close(client);
  ::close(listen_fd);
  ::unlink(socket.c_str());
  ::close(lock_fd);
  auto got = start.outcome();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->first, SingleInstance::Role::primary) << "the start took an unanswered hand-over for done";
}

}  // namespace
}  // namespace vantrel::plugins
