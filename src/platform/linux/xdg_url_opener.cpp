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
    std::string program = "xdg-open";
    std::string target(url);
    char* argv[] = {program.data(), target.data(), nullptr};
    pid_t pid = 0;
    auto env = runtime::child_environment_block();  // with the login shell's PATH
    int rc = ::posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv, env.data());
    if (rc != 0) return fail(AppError::IoError("xdg-open could not be started: " + std::string(std::strerror(rc))));
    std::thread([pid] {
      int status = 0;
      ::waitpid(pid, &status, 0);
    }).detach();
    return {};
  }
};

}  // namespace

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
  for (unsigned char c : url)
    if (c <= 32 || c == 127) return false;
  return true;
}

std::shared_ptr<UrlOpener> system_url_opener() {
  static const auto opener = std::make_shared<XdgUrlOpener>();
  return opener;
}

}  // namespace vantrel::platform
