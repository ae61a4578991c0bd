#pragma once
// The listening socket of a fake X display of a test's own, on the abstract name that Xlib and
// xcb try first for ":n".

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <filesystem>
#include <string>

namespace vantrel::test_support {

// The abstract socket address of display ":n".
inline sockaddr_un abstract_display_address(int n, socklen_t& length) {
  const std::string name = "/tmp/.X11-unix/X" + std::to_string(n);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path + 1, name.data(), name.size());
  length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  return address;
}

struct DisplayListener {
  int fd = -1;  // -1 when no number was free
  int number = -1;
};

// Listens as the first display from ":first" on (every `step`th number, below 1400) that neither
// an X server's socket file nor another listener already takes.
inline DisplayListener listen_on_a_free_display(int first, int step) {
  for (int n = first; n < 1400; n += step) {
    if (std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(n))) continue;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return {};
    socklen_t length = 0;
    const sockaddr_un address = abstract_display_address(n, length);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0 && ::listen(fd, 16) == 0)
      return {fd, n};
    ::close(fd);
  }
  return {};
}

}  // namespace vantrel::test_support
