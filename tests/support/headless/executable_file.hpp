#pragma once
// The one way the tests write a program (a script standing in for a tool): a child process made
// for the purpose opens, writes and closes it, and has ended when this returns.
//
// Written here instead, the descriptor open for writing is copied into every child that another
// thread of this process forks meanwhile (the runtime's threads start children at any time), and
// such a child can hold it for as long as it lives; running the script then fails with "Text
// file busy". The writer's own child is the only process that ever holds the file for writing.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace vantrel::test_support {

inline std::filesystem::path write_executable(const std::filesystem::path& path, std::string_view content,
                                              mode_t mode = 0755) {
  // Everything the child uses is ready before the fork: it only makes system calls.
  const std::string name = path.string();
  const char* file = name.c_str();
  const char* data = content.data();
  const std::size_t size = content.size();
  const pid_t pid = ::fork();
  if (pid < 0) throw std::system_error(errno, std::generic_category(), "fork for writing " + name);
  if (pid == 0) {
    int fd = ::open(file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) ::_exit(errno);
    for (std::size_t done = 0; done < size;) {
      ssize_t n = ::write(fd, data + done, size - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) ::_exit(n < 0 ? errno : EIO);
      done += static_cast<std::size_t>(n);
    }
    if (::fchmod(fd, mode) != 0 || ::close(fd) != 0) ::_exit(errno);
    ::_exit(0);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throw std::system_error(errno, std::generic_category(), "waiting for the writer of " + name);
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::system_error(WIFEXITED(status) ? WEXITSTATUS(status) : EIO, std::generic_category(), "writing " + name);
  return path;
}

}  // namespace vantrel::test_support
