#include "utils/connect_within.hpp"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

namespace vantrel::utils {
namespace {

// How often a full listen queue is asked again: it has no readiness to wait for.
constexpr std::chrono::milliseconds kQueueRetry{10};

std::string system_text(int error) { return std::strerror(error); }

}  // namespace

int poll_timeout_until(ConnectClock::time_point deadline, std::chrono::milliseconds cap) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - ConnectClock::now());
  return static_cast<int>(std::clamp(left, std::chrono::milliseconds(0), cap).count());
}

bool wait_ready_by(int fd, short events, ConnectClock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, poll_timeout_until(deadline));
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 && ConnectClock::now() < deadline) continue;  // one wait is at most the cap long
    return n > 0;
  }
}

std::expected<UniqueFd, ConnectFailure> connect_within(int family, const sockaddr* address, socklen_t length,
                                                       ConnectClock::time_point deadline) {
  UniqueFd s(::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!s) return std::unexpected(ConnectFailure{false, system_text(errno)});
  for (;;) {
    if (::connect(s.get(), address, length) == 0) return s;
    const int error = errno;
    if (error == EINTR) continue;
    if (error == EAGAIN && family == AF_UNIX) {
      // The listener's queue is full and the socket is not connected: a later try may find room.
      const auto now = ConnectClock::now();
      if (now >= deadline)
        return std::unexpected(ConnectFailure{true, "its queue of connections stayed full until the deadline"});
      std::this_thread::sleep_for(std::min<ConnectClock::duration>(kQueueRetry, deadline - now));
      continue;
    }
    if (error != EINPROGRESS) return std::unexpected(ConnectFailure{false, system_text(error)});
    break;
  }
  if (!wait_ready_by(s.get(), POLLOUT, deadline))
    return std::unexpected(ConnectFailure{true, "the connection was not accepted in time"});
  int error = 0;
  socklen_t size = sizeof error;
  if (::getsockopt(s.get(), SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
  if (error != 0) return std::unexpected(ConnectFailure{false, system_text(error)});
  return s;
}

}  // namespace vantrel::utils
