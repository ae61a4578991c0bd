#pragma once
// A port on 127.0.0.1 that nothing listens on, for a test of a refused connection: bound once to
// get a free number, then closed.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vantrel::fake_server {

inline int closed_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace vantrel::fake_server
