/*
 * Shows a settings target or a path to the user by starting a separate program, and answers
 * failures as text. Revealing a path first asks the file manager and starts the program on the
 * containing folder only when that fails. The recording implementation starts nothing: it keeps
 * the calls in memory under a mutex and can be told to fail.
 */
#include "file_commands/settings_pane_opener.hpp"

#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

#include <filesystem>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include "platform/opener.hpp"
#include "runtime/log.hpp"
#include "runtime/process.hpp"

namespace vantrel::file_commands {
namespace {

const log::Logger* logger() { return log::get("app::file_commands::settings_pane_opener"); }

// Success means only that the program started. A detached thread collects its exit status and
// discards it; without that waitpid the ended child would stay a zombie.
std::expected<void, std::string> spawn_detached(const std::string& program, std::string_view arg) {
  // A string_view need not end in NUL, which argv entries must.
  std::string a(arg);
  std::vector<char*> argv{const_cast<char*>(program.c_str()), a.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd = 0; fd <= 2; ++fd)
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  pid_t pid = 0;
  auto env = runtime::child_environment_block();  // with the login shell's PATH
  int rc = ::posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns its error number instead of setting errno.
  if (rc != 0) return std::unexpected(std::generic_category().message(rc));
  std::thread([pid] {
    int status = 0;
    ::waitpid(pid, &status, 0);
  }).detach();
  return {};
}

}  // namespace

std::expected<void, std::string> SpawnSettingsPaneOpener::open_settings_pane(std::string_view target) {
  return spawn_detached(program_, target);
}
std::expected<void, std::string> SpawnSettingsPaneOpener::reveal_path(std::string_view path) {
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(std::filesystem::path(path), ec);
  if (ec) return std::unexpected(ec.message());
  absolute = absolute.lexically_normal();
  // A trailing slash leaves no file name: "/home/u/docs/" becomes "/home/u/docs", so the fallback
  // below opens "/home/u" and not the item itself.
  if (absolute.has_filename() == false && absolute.has_parent_path()) absolute = absolute.parent_path();
  auto shown = platform::show_items_in_file_manager({absolute.string()});
  if (shown) return {};
  logger()->info("No file manager showed {} ({}); opening its folder", absolute.string(), shown.error());
  return spawn_detached(program_, absolute.parent_path().string());
}

std::expected<void, std::string> RecordingSettingsPaneOpener::open_settings_pane(std::string_view target) {
  std::lock_guard lock(mutex_);
  // A set failure answers before recording, so failed calls do not show up in opened().
  if (!failure_.empty()) return std::unexpected(failure_);
  opened_.emplace_back(target);
  return {};
}
std::expected<void, std::string> RecordingSettingsPaneOpener::reveal_path(std::string_view path) {
  std::lock_guard lock(mutex_);
  if (!failure_.empty()) return std::unexpected(failure_);
  revealed_.emplace_back(path);
  return {};
}
std::vector<std::string> RecordingSettingsPaneOpener::opened() const {
  std::lock_guard lock(mutex_);
  return opened_;
}
std::vector<std::string> RecordingSettingsPaneOpener::revealed() const {
  std::lock_guard lock(mutex_);
  return revealed_;
}
// An empty text makes later calls succeed again.
void RecordingSettingsPaneOpener::fail_with(std::string text) {
  std::lock_guard lock(mutex_);
  failure_ = std::move(text);
}

}  // namespace vantrel::file_commands
