#pragma once
// A stream connect that never waits past its deadline. The socket it gives back is connected
// and stays non-blocking; it never gives back one that is not connected.

#include <sys/socket.h>

#include <chrono>
#include <expected>
#include <string>

#include "utils/unique_fd.hpp"

namespace vantrel::utils {

using ConnectClock = std::chrono::steady_clock;

struct ConnectFailure {
  // The deadline came first: the peer is there but took no connection in time (a Unix socket
  // whose listen queue stayed full, a TCP handshake without an answer). Else it refused.
  bool timed_out = false;
  std::string text;
};

// The time left until `deadline` as a poll(2) timeout: at least 0, rounded up, at most `cap`
// (a longer wait is made of several).
int poll_timeout_until(ConnectClock::time_point deadline, std::chrono::milliseconds cap = std::chrono::minutes(1));

// Waits until `fd` is ready for `events` or the deadline has come; false at the deadline.
bool wait_ready_by(int fd, short events, ConnectClock::time_point deadline);

// Connects a new non-blocking stream socket of `family` to `address` by `deadline`. A connect
// in progress is waited for; a Unix socket whose queue is full (EAGAIN) is asked again now and
// then until the deadline.
std::expected<UniqueFd, ConnectFailure> connect_within(int family, const sockaddr* address, socklen_t length,
                                                       ConnectClock::time_point deadline);

}  // namespace vantrel::utils
