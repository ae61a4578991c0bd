/*
 * Builds the table rows for path and directory commands. The text operations on paths, such as
 * join and dirname, are synchronous rows that call their body directly from a lambda. Normalizing
 * and the home folder go through small coroutines that hand the work to the blocking pool and
 * await its result. Disk space has a coroutine too, which reshapes the number it gets into a JSON
 * object.
 */
#include "commands/path_rows.hpp"

#include <nlohmann/json.hpp>

#include "local_commands/path_commands.hpp"
#include "runtime/runtime.hpp"

namespace vantrel::commands {
namespace {

namespace lc = local_commands;

// Wraps the byte count in an object, so 1024 free bytes reach the page as {"availableBytes":1024}
// and not as a bare number.
runtime::Task<Result<framework::ReplyValue>> disk_space(std::string path) {
  auto bytes = co_await lc::get_disk_space_command(std::move(path));
  // An error ends the call here, before *bytes is read; dereferencing an expected that holds an
  // error is undefined.
  if (!bytes) co_return fail(bytes.error());
  framework::ReplyValue out = framework::ReplyValue::object();
  out["availableBytes"] = *bytes;
  co_return std::move(out);
}

// The two that ask the file system (and the user database for the home folder) run on the
// blocking pool, never on the event loop.
runtime::Task<Result<std::string>> normalize_path(std::string path, std::optional<bool> add_trailing_slash) {
  // The closure owns the path, so the pool thread does not depend on this coroutine's parameter.
  auto work = [path = std::move(path), add_trailing_slash] { return lc::normalize_path_command(path, add_trailing_slash); };
  co_return co_await runtime::blocking(std::move(work));
}

// The error is plain text here, unlike in normalize_path, so its row uses ErrorForm::text.
runtime::Task<std::expected<std::string, std::string>> home_directory() {
  auto work = [] { return lc::get_home_directory_command(); };
  co_return co_await runtime::blocking(std::move(work));
}

}  // namespace

std::vector<CommandRow> path_command_rows() {
  using namespace rows;
  using Paths = std::vector<std::string>;
  // Handlers take their arguments by position, in the order given to params. Where a lambda spells
  // out Result<std::string>, that fixes the type the row sees, whatever convertible type the body
  // returns.
  return {
      row<Mode::sync, ErrorForm::serializable>("path_join_command", params(arg<Paths>("paths")),
                                               [](Paths p) -> Result<std::string> { return lc::path_join_command(p); }),
      row<Mode::sync, ErrorForm::serializable>("path_dirname_command", params(arg<std::string>("path")),
                                               [](std::string p) { return lc::path_dirname_command(p); }),
      row<Mode::sync, ErrorForm::serializable>("path_basename_command", params(arg<std::string>("path")),
                                               [](std::string p) { return lc::path_basename_command(p); }),
      row<Mode::sync, ErrorForm::serializable>(
          "path_extname_command", params(arg<std::string>("path")),
          [](std::string p) -> Result<std::string> { return lc::path_extname_command(p); }),
      row<Mode::sync, ErrorForm::none>("path_is_absolute_command", params(arg<std::string>("path")),
                                       [](std::string p) { return lc::path_is_absolute_command(p); }),
      row<Mode::sync, ErrorForm::none>("sanitize_filename_command", params(arg<std::string>("name")),
                                       [](std::string n) { return lc::sanitize_filename_command(n); }),
      row<Mode::async, ErrorForm::serializable>(
          "normalize_path_command", params(arg<std::string>("path"), arg<std::optional<bool>>("addTrailingSlash")),
          &normalize_path),
      row<Mode::async, ErrorForm::text>("get_home_directory_command", params(), &home_directory),
      row<Mode::async, ErrorForm::serializable>("get_app_data_directory_command", params(app_handle()),
                                                [](framework::AppHandle) { return lc::get_app_data_directory_command(); }),
      row<Mode::async, ErrorForm::serializable>("get_temp_dir_command", params(),
                                                [] { return lc::get_temp_dir_command(); }),
      row<Mode::async, ErrorForm::serializable>("get_disk_space_command", params(arg<std::string>("path")),
                                                [](std::string p) { return disk_space(std::move(p)); }),
  };
}

}  // namespace vantrel::commands
