/*
 * Opens web addresses by starting xdg-open as a separate process. The address is checked first,
 * then passed as a single argument to the general `spawn_detached`. Success means only that the
 * process was started: its exit status is collected and discarded.
 */
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>

#include "runtime/process.hpp"
#include "platform/opener.hpp"


namespace vantrel::platform {

namespace {

class XdgUrlOpener final : public UrlOpener {
 public:
  Status open_url(std::string_view url) override {
    if (!is_openable_web_url(url))
      return fail(AppError::ValidationError("only http and https URLs can be opened: " + std::string(url)));
    if (auto started = spawn_detached("xdg-open", url); !started)
      return fail(AppError::IoError("xdg-open could not be started: " + started.error()));
    return {};
  }
};

}  // namespace

std::expected<void, std::string> spawn_detached(const std::string& program, std::string_view arg) {
  // argv needs a writable, null-terminated buffer, which the string_view cannot give.
  std::string target(arg);
  char* argv[] = {const_cast<char*>(program.c_str()), target.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd = 0; fd <= 2; ++fd)
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  pid_t pid = 0;
  auto env = runtime::child_environment_block();  // with the login shell's PATH
  int rc = ::posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv, env.data());
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns the error number itself, so errno is not consulted.
  if (rc != 0) return std::unexpected(std::string(std::strerror(rc)));
  // Without a waitpid the finished child would stay a zombie. The thread captures the pid by value
  // because it outlives this call.
  std::thread([pid] {
    int status = 0;
    ::waitpid(pid, &status, 0);
  }).detach();
  return {};
}

bool is_openable_web_url(std::string_view url) noexcept {
  auto starts = [&](std::string_view prefix) {
    if (url.size() <= prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
      char c = url[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != prefix[i]) return false;
    }
    return true;
  };
  if (!starts("http://") && !starts("https://")) return false;
  // Unsigned, so UTF-8 bytes pass: 0xC3 is 195 here, but as a signed char it would be -61 and
  // count as a control character.
  for (unsigned char c : url)
    if (c <= 32 || c == 127) return false;
  return true;
}

std::shared_ptr<UrlOpener> system_url_opener() {
  static const auto opener = std::make_shared<XdgUrlOpener>();
  return opener;
}

}  // namespace vantrel::platform
