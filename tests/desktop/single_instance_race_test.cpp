// One running instance, also when several starts come at the same moment: each round several
// threads call acquire together on a folder of their own and exactly one becomes the primary;
// the others hand over to it. A closed primary leaves no socket behind and lets the next start in.
// A start that comes while the running instance ends is never swallowed: it is refused, waits
// (within a bound) and becomes the running instance; a hand-over nobody answered is not done.
// A holder that never takes a connection (stopped, say) holds no start beyond its bound.
#include <fcntl.h>
#include <poll.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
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
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "framework/app_handle.hpp"
#include "hand_overs.hpp"
#include "plugins/single_instance.hpp"
#include "headless/eventually.hpp"
#include "headless/temp_dir.hpp"

namespace vantrel::plugins {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using Folder = vantrel::test_support::TempFolder;
using HandOver = SingleInstance::HandOver;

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
        auto got = SingleInstance::acquire("vantrel-race-test", {"vantrel", std::to_string(t)}, "/", places_in(folder.path()));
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
      if (p) p->stop();
  }
}

TEST(SingleInstanceRace, TheLockIsHeldForTheLifeOfTheInstanceAndTheSocketGoesWithIt) {
  Folder folder;
  auto first = SingleInstance::acquire("vantrel-life-test", {"vantrel"}, "/", places_in(folder.path()));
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
  Start second("vantrel-life-test", places_in(folder.path()));
  // Two tries: it has reached the lock and goes on asking.
  EXPECT_TRUE(tries.wait_for(HandOver::nobody, 2)) << "the second start never tried to hand over";
  EXPECT_FALSE(second.ended()) << "a second start ended while the first still held the lock";
  // The primary's close lets it in.
  first->second->stop();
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
  auto first = SingleInstance::acquire("vantrel-end-test", {"vantrel"}, "/", places_in(folder.path()));
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_EQ(first->first, SingleInstance::Role::primary);
  auto served = serve(first->second);
  first->second->refuse_hand_overs();

  HandOvers tries;
  Start second("vantrel-end-test", places_in(folder.path()));
  ASSERT_TRUE(tries.wait_for(HandOver::ending, 1)) << "the start was never told that the instance ends";
  EXPECT_FALSE(second.ended()) << "the start ended while the ending instance still held the lock";
  first->second->stop();
  auto got = second.outcome();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->first, SingleInstance::Role::primary);
}

// An ending instance that does not go away is waited for only up to the bound.
TEST(SingleInstanceEnd, AnInstanceThatNeverEndsIsWaitedForOnlyUpToTheBound) {
  Folder folder;
  auto first = SingleInstance::acquire("vantrel-stuck-test", {"vantrel"}, "/", places_in(folder.path()));
  ASSERT_TRUE(first) << first.error().message();
  auto served = serve(first->second);
  first->second->refuse_hand_overs();
  auto got = SingleInstance::acquire("vantrel-stuck-test", {"vantrel"}, "/", places_in(folder.path(), 300ms));
  ASSERT_FALSE(got) << "the start did not wait for the lock";
  EXPECT_NE(got.error().message().find("is still ending after 300 ms"), std::string::npos) << got.error().message();
}

// Stands in for a running instance: holds the lock in `folder/data`, listens on a socket in
// `folder` with the given queue length and writes where, as the program does; it takes a
// connection only when the test does. Closing it lets every start still queued go.
class Holder {
 public:
  Holder(const fs::path& folder, int backlog) : socket_(folder / "holder.instance") {
    fs::create_directories(folder / "data");
    lock_fd_ = ::open((folder / "data" / kInstanceLockName).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    EXPECT_GE(lock_fd_, 0);
    EXPECT_EQ(::flock(lock_fd_, LOCK_EX), 0);
    listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr = address();
    EXPECT_EQ(::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(listen_fd_, backlog), 0);
    const fs::path file = folder / "data" / kInstanceAddressName;
    std::ofstream(file) << "{\"socket\":\"" << socket_.string() << "\"}\n";
    ::chmod(file.c_str(), 0600);
  }
  ~Holder() { close(); }
  sockaddr_un address() const {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket_.c_str(), sizeof addr.sun_path - 1);
    return addr;
  }
  int listen_fd() const { return listen_fd_; }
  // Connects from here until the queue is full; the connections stay open while the holder lives.
  void fill_queue() {
    for (int i = 0; i < 64; ++i) {
      int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      sockaddr_un addr = address();
      if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        EXPECT_EQ(errno, EAGAIN) << std::strerror(errno);
        ::close(fd);
        return;
      }
      queued_.push_back(fd);
    }
    ADD_FAILURE() << "the queue never filled";
  }
  void close() {
    for (int fd : queued_) ::close(fd);
    queued_.clear();
    if (listen_fd_ >= 0) ::close(listen_fd_);
    if (lock_fd_ >= 0) ::close(lock_fd_);
    listen_fd_ = lock_fd_ = -1;
    ::unlink(socket_.c_str());
  }

 private:
  fs::path socket_;
  int lock_fd_ = -1;
  int listen_fd_ = -1;
  std::vector<int> queued_;
};

// A holder that ends while a hand-over waits on its socket reads it but never answers: nothing
// was handed over, so the start asks again and runs once the lock is free.
TEST(SingleInstanceEnd, AHandOverNobodyAnsweredIsNotTakenForDone) {
  Folder folder;
  Holder holder(folder.path(), 4);
  const int listen_fd = holder.listen_fd();

  Start start("vantrel-unanswered-test", places_in(folder.path()));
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
  holder.close();
  auto got = start.outcome();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->first, SingleInstance::Role::primary) << "the start took an unanswered hand-over for done";
}

// How many connections wait in the queue of the listening local socket `fd` (what `ss -xl` shows
// as Recv-Q), from the kernel's socket diagnostics; none when the kernel does not tell.
std::optional<unsigned> queued_connections(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  const int diag = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (diag < 0) return std::nullopt;
  struct {
    nlmsghdr header;
    unix_diag_req request;
  } ask{};
  ask.header.nlmsg_len = sizeof ask;
  ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  ask.header.nlmsg_flags = NLM_F_REQUEST;
  ask.request.sdiag_family = AF_UNIX;
  ask.request.udiag_states = 1u << 10;  // listening (TCP_LISTEN)
  ask.request.udiag_ino = static_cast<__u32>(st.st_ino);
  ask.request.udiag_show = UDIAG_SHOW_RQLEN;
  ask.request.udiag_cookie[0] = ask.request.udiag_cookie[1] = ~0u;
  std::optional<unsigned> out;
  alignas(nlmsghdr) char answer[8192];
  if (::send(diag, &ask, sizeof ask, 0) == static_cast<ssize_t>(sizeof ask)) {
    const ssize_t n = ::recv(diag, answer, sizeof answer, 0);
    const auto* header = reinterpret_cast<const nlmsghdr*>(answer);
    if (n > 0 && NLMSG_OK(header, static_cast<unsigned>(n)) && header->nlmsg_type == SOCK_DIAG_BY_FAMILY) {
      const auto* message = static_cast<const unix_diag_msg*>(NLMSG_DATA(header));
      auto left = static_cast<int>(header->nlmsg_len - NLMSG_LENGTH(sizeof *message));
      for (auto* attr = reinterpret_cast<const rtattr*>(message + 1); RTA_OK(attr, left); attr = RTA_NEXT(attr, left))
        if (attr->rta_type == UNIX_DIAG_RQLEN)
          out = static_cast<const unix_diag_rqlen*>(RTA_DATA(attr))->udiag_rqueue;
    }
  }
  ::close(diag);
  return out;
}

// A holder that listens but never takes a connection (a stopped program), or one this start
// cannot reach (its socket lies on another machine): whether the start's connection waits in its
// queue unanswered, the queue is full or there is no socket to reach, every start ends by itself
// with its message at its bound, and not before. The bound is measured on a clock the test moves:
// while it stands before the bound no start ends, and once it stands exactly at the bound every
// start ends; one that waited past its bound would never end there (the hang guard tells).
TEST(SingleInstanceEnd, AHolderThatNeverTakesAConnectionHoldsNoStartBeyondItsBound) {
  struct Case {
    const char* what;
    int backlog;
    bool fill;
    bool on_another_machine;  // it names a socket in a folder that does not exist here
    const char* says;
  } cases[] = {{"its queue has room", 8, false, false, "does not answer on"},
               {"its queue is full", 1, true, false, "cannot be reached on"},
               {"it listens on another machine sharing the data folder", 1, false, true, "could not be opened"}};
  constexpr auto kBound = 1s;
  constexpr int kStarts = 3;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Folder folder;
    Holder holder(folder.path(), c.backlog);
    if (c.fill) holder.fill_queue();
    if (c.on_another_machine) {
      const fs::path file = folder.path() / "data" / kInstanceAddressName;
      std::ofstream(file) << "{\"socket\":\"" << (folder.path() / "run-elsewhere" / "vantrel.instance").string() << "\"}\n";
    }
    ManualClock clock;
    HandOvers tries;
    InstancePlaces places = places_in(folder.path());
    places.hand_over_wait = kBound;
    places.clock = clock.reader();
    std::vector<std::unique_ptr<Start>> starts;
    for (int i = 0; i < kStarts; ++i) starts.push_back(std::make_unique<Start>("vantrel-never-accepts", places));
    // Every start has set its bound and has tried the holder, each of them: queued on its socket
    // (the queue holds every start's connection), or asking again and again. Only then does the
    // clock move: a start that had not yet read where the holder listens would end without
    // having looked.
    ASSERT_TRUE(clock.wait_for_readers(kStarts)) << "a start never began";
    if (c.backlog == 8) {
      std::optional<unsigned> queued;
      ASSERT_TRUE(test_support::eventually([&] {
        queued = queued_connections(holder.listen_fd());
        return !queued || *queued >= static_cast<unsigned>(kStarts);
      })) << "not every start connected";
      if (!queued) GTEST_SKIP() << "the kernel tells nothing of a local socket's queue (no unix_diag)";
    } else {
      ASSERT_TRUE(tries.wait_for_each(HandOver::nobody, kStarts)) << "a start never asked";
    }
    for (auto& start : starts) EXPECT_FALSE(start->ended()) << "a start ended before its bound";
    clock.advance(kBound);
    bool all_ended = true;
    for (auto& start : starts) all_ended = all_ended && start->wait_ended();
    EXPECT_TRUE(all_ended) << "a start still waits at its bound on a holder that never answers";
    clock.advance(std::chrono::hours(1));  // lets a start that waits past its bound go, so the test ends
    holder.close();
    for (auto& start : starts) {
      auto got = start->outcome();
      if (!all_ended) continue;
      ASSERT_FALSE(got) << "a start went on without the lock";
      EXPECT_NE(got.error().message().find(c.says), std::string::npos) << got.error().message();
      EXPECT_NE(got.error().message().find("within 1000 ms"), std::string::npos) << got.error().message();
    }
  }
}

}  // namespace
}  // namespace vantrel::plugins
