/*
 * Answers the page's path questions through the path utilities and fits the results to the page:
 * path bytes become UTF-8 text, a missing part becomes a validation error, and a dot or slash is
 * added where wanted. The path operations and the home directory are answered directly, while the
 * other directory lookups and the disk space query are tasks.
 */
#include "local_commands/path_commands.hpp"

#include "runtime/log.hpp"
#include "runtime/runtime.hpp"
#include "utils/offload.hpp"
#include "utils/disk_utils.hpp"
#include "utils/fs_utils.hpp"
#include "utils/path_text.hpp"
#include "utils/path_utils.hpp"
#include "utils/text_utils.hpp"

namespace vantrel::local_commands {
namespace {
const log::Logger* logger() { return log::get("app::commands::file_system_commands"); }
}  // namespace

std::string path_join_command(const std::vector<std::string>& paths) { return utils::path_join(paths); }

// The conversion to UTF-8 is lossy: a path with other bytes comes back altered and may no longer
// lead to the same place.
Result<std::string> path_dirname_command(const std::string& path) {
  auto parent = utils::path_parent(path);
  if (!parent) return fail(AppError::ValidationError("Path has no parent directory"));
  return utils::to_utf8_lossy(*parent);
}

Result<std::string> path_basename_command(const std::string& path) {
  auto name = utils::path_file_name(path);
  if (!name) return fail(AppError::ValidationError("Path has no file name component"));
  return utils::to_utf8_lossy(*name);
}

// "a/b.txt" gives ".txt"; a path without an extension gives an empty string, not an error.
std::string path_extname_command(const std::string& path) {
  auto ext = utils::path_extension(path);
  return ext ? "." + utils::to_utf8_lossy(*ext) : std::string();
}

bool path_is_absolute_command(const std::string& path) { return utils::path_is_absolute(path); }

std::string sanitize_filename_command(const std::string& name) { return utils::sanitize_filename(name); }

Result<std::string> normalize_path_command(const std::string& path, std::optional<bool> add_trailing_slash) {
  auto canon = utils::normalize_path(path);
  if (!canon) return fail(canon.error());
  std::string text = utils::to_utf8_lossy(*canon);
  // An ending slash or backslash is left alone, so "/data" becomes "/data/" and "/" stays "/". An
  // absent flag counts as false.
  if (add_trailing_slash.value_or(false) && (text.empty() || (text.back() != '/' && text.back() != '\\'))) text += '/';
  return text;
}

std::expected<std::string, std::string> get_home_directory_command() {
  logger()->info("Getting home directory");
  auto home = utils::get_home_directory();
  if (!home) return std::unexpected(home.error().display());
  return *home;
}

runtime::Task<Result<std::string>> get_app_data_directory_command() {
  auto dir = co_await utils::get_app_data_root_dir();
  if (!dir) co_return fail(dir.error());
  co_return utils::to_utf8_lossy(*dir);
}

runtime::Task<Result<std::string>> get_temp_dir_command() {
  auto dir = co_await utils::get_app_temp_dir();
  if (!dir) co_return fail(dir.error());
  logger()->info("Application temp directory: {}", *dir);
  co_return utils::to_utf8_lossy(*dir);
}

runtime::Task<Result<std::uint64_t>> get_disk_space_command(std::string path) {
  logger()->info("Getting disk space for path: {}", path);
  // The lambda may refer to path because the coroutine's frame holds it while the command is
  // suspended here.
  auto awaited = co_await utils::offload([&] { return utils::get_available_bytes_for_path(path); });
  co_return std::move(awaited);
}

}  // namespace vantrel::local_commands
