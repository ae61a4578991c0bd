// The connect with a deadline: a Unix listener whose queue is full is asked again until the
// deadline, which ends it as a time-out; it never gives back a socket that is not connected.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "headless/temp_dir.hpp"
#include "utils/connect_within.hpp"

namespace vantrel::utils {
namespace {

using namespace std::chrono_literals;

// A listening Unix socket in a folder of the test's own, with the connections queued on it.
class Listener {
 public:
  explicit Listener(int backlog) {
    address_.sun_family = AF_UNIX;
    const std::string path = (folder_.path() / "listener").string();
    std::strncpy(address_.sun_path, path.c_str(), sizeof address_.sun_path - 1);
    fd_ = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    EXPECT_EQ(::bind(fd_.get(), addr(), sizeof address_), 0) << std::strerror(errno);
    EXPECT_EQ(::listen(fd_.get(), backlog), 0) << std::strerror(errno);
  }
  const sockaddr* addr() const { return reinterpret_cast<const sockaddr*>(&address_); }
  // Takes one queued connection off the queue, which makes room for one more.
  void accept_one() {
    UniqueFd taken(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_TRUE(taken) << std::strerror(errno);
    accepted_.push_back(std::move(taken));
  }
  // Connects from here until the queue is full; the connections stay queued while this lives.
  void fill() {
    for (;;) {
      UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
      if (::connect(fd.get(), addr(), sizeof address_) != 0) {
        ASSERT_EQ(errno, EAGAIN) << std::strerror(errno);
        return;
      }
      queued_.push_back(std::move(fd));
      ASSERT_LT(queued_.size(), 64u) << "the queue never filled";
    }
  }

 private:
  test_support::TempFolder folder_;
  sockaddr_un address_{};
  UniqueFd fd_;
  std::vector<UniqueFd> queued_;
  std::vector<UniqueFd> accepted_;
};

bool connected(int fd) {
  sockaddr_un peer{};
  socklen_t length = sizeof peer;
  return ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0;
}

TEST(ConnectWithin, AFullQueueIsAskedAgainUntilTheDeadlineAndEndsAsATimeOut) {
  struct Case {
    const char* what;
    bool fill;
  } cases[] = {{"the queue has room", false}, {"the queue is full (backlog 0, filled)", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Listener listener(0);
    if (c.fill) {
      ASSERT_NO_FATAL_FAILURE(listener.fill());
    }
    const auto deadline = ConnectClock::now() + 200ms;
    auto got = connect_within(AF_UNIX, listener.addr(), sizeof(sockaddr_un), deadline);
    if (!c.fill) {
      ASSERT_TRUE(got) << got.error().text;
      EXPECT_TRUE(connected(got->get()));
      continue;
    }
    ASSERT_FALSE(got) << "a socket came back from a full queue (connected: " << connected(got->get()) << ")";
    EXPECT_TRUE(got.error().timed_out) << got.error().text;
    EXPECT_GE(ConnectClock::now(), deadline) << "it gave up before its deadline";
  }
}

// Room that appears in a full queue while the connect waits is taken: the connect asks again
// after EAGAIN (one that only waited for its deadline would time out here). The room is made a
// moment after the connect began; a connect that begins later still finds it, so nothing here
// depends on the timing, and the deadline only guards against a hang.
TEST(ConnectWithin, RoomMadeInAFullQueueWhileItWaitsIsTaken) {
  Listener listener(0);
  ASSERT_NO_FATAL_FAILURE(listener.fill());
  std::expected<UniqueFd, ConnectFailure> got = std::unexpected(ConnectFailure{});
  std::thread connecting([&] {
    got = connect_within(AF_UNIX, listener.addr(), sizeof(sockaddr_un), ConnectClock::now() + 20s);
  });
  std::this_thread::sleep_for(200ms);  // the connect meets the full queue first (mostly)
  listener.accept_one();
  connecting.join();
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_TRUE(connected(got->get()));
}

TEST(ConnectWithin, NobodyListeningIsARefusalAtOnce) {
  test_support::TempFolder folder;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, (folder.path() / "nobody").c_str(), sizeof address.sun_path - 1);
  auto got = connect_within(AF_UNIX, reinterpret_cast<const sockaddr*>(&address), sizeof address,
                            ConnectClock::now() + std::chrono::hours(1));
  ASSERT_FALSE(got);
  EXPECT_FALSE(got.error().timed_out);
  EXPECT_EQ(got.error().text, std::strerror(ENOENT));
}

}  // namespace
}  // namespace vantrel::utils
