/*
 * Shows a path in the file manager in two blocking steps that the task awaits in turn: the first
 * looks for the path, the second asks the opener, which is therefore not called for a missing
 * path.
 */
#include "region/file_reveal.hpp"

#include <filesystem>
#include <system_error>
#include <utility>

#include "runtime/log.hpp"
#include "runtime/runtime.hpp"

namespace vantrel::region {
namespace {
const log::Logger* logger() { return log::get("app::region::file_reveal"); }
}  // namespace

runtime::Task<Status> reveal_file_in_explorer(std::string path,
                                              std::shared_ptr<local_commands::SettingsPaneOpener> opener) {
  logger()->debug("Revealing file in explorer: {}", path);
  logger()->debug("Rate limit check for operation: {}", "reveal_file_in_explorer");
  auto probe = [path] {
    std::error_code ec;
    auto status = std::filesystem::status(path, ec);
    // An error while reading the status, such as a parent folder that may not be searched, counts
    // as missing and gives the same message.
    return !ec && std::filesystem::exists(status);
  };
  const bool exists = co_await runtime::blocking(std::move(probe));
  if (!exists) co_return fail(AppError::FileSystemError("File does not exist"));
  // The opener may wait for the desktop's answer: off the runtime's threads.
  auto reveal = [opener, path] { return opener->reveal_path(path); };
  auto started = co_await runtime::blocking(std::move(reveal));
  if (!started) co_return fail(AppError::FileSystemError("Failed to reveal file in Finder: " + started.error()));
  logger()->info("Successfully revealed file in explorer: {}", path);
  co_return Status{};
}

}  // namespace vantrel::region
