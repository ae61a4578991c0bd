/*
 * Hands settings targets and file paths over to desktop tools, or merely records them for tests.
 * The spawning class passes a settings target straight to its program, but first turns a path to
 * reveal into an absolute one and falls back to that program when no file manager answers. The
 * recording class keeps its lists and its failure text behind one mutex.
 */
#include "local_commands/settings_pane_opener.hpp"

#include <system_error>

#include <filesystem>


#include "platform/opener.hpp"
#include "runtime/log.hpp"

namespace vantrel::local_commands {
namespace {

const log::Logger* logger() { return log::get("app::local_commands::settings_pane_opener"); }

}  // namespace

std::expected<void, std::string> SpawnSettingsPaneOpener::open_settings_pane(std::string_view target) {
  return platform::spawn_detached(program_, target);
}
std::expected<void, std::string> SpawnSettingsPaneOpener::reveal_path(std::string_view path) {
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(std::filesystem::path(path), ec);
  if (ec) return std::unexpected(ec.message());
  absolute = absolute.lexically_normal();
  // A trailing slash leaves an empty last part, so "/home/a/" becomes "/home/a"; otherwise the
  // fallback's parent_path() would open the folder itself instead of "/home".
  if (absolute.has_filename() == false && absolute.has_parent_path()) absolute = absolute.parent_path();
  auto shown = platform::show_items_in_file_manager({absolute.string()});
  if (shown) return {};
  logger()->info("No file manager showed {} ({}); opening its folder", absolute.string(), shown.error());
  return platform::spawn_detached(program_, absolute.parent_path().string());
}

std::expected<void, std::string> RecordingSettingsPaneOpener::open_settings_pane(std::string_view target) {
  std::lock_guard lock(mutex_);
  // A failing call is not recorded; passing an empty text to fail_with lets calls succeed again.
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
void RecordingSettingsPaneOpener::fail_with(std::string text) {
  std::lock_guard lock(mutex_);
  failure_ = std::move(text);
}

}  // namespace vantrel::local_commands
