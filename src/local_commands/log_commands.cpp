/*
 * Hands the page's error reports to the repository and appends its log lines to files below one
 * data directory. For a log line, the path text is judged before any directory is made. The
 * offloaded step then makes and opens the data directory and reaches the file through that opened
 * root, so a link is noticed when the path is really followed.
 */
#include "local_commands/log_commands.hpp"

#include <cerrno>
#include <system_error>

#include "runtime/log.hpp"
#include "runtime/runtime.hpp"
#include "utils/offload.hpp"
#include "utils/beneath.hpp"
#include "utils/fs_utils.hpp"
#include "utils/path_text.hpp"
#include "utils/path_utils.hpp"

namespace vantrel::local_commands {
namespace {
const log::Logger* logger() { return log::get("app::commands::logging_commands"); }
std::string err_text(int e) { return std::generic_category().message(e); }
}  // namespace

runtime::Task<Status> log_client_error(db_utils::ErrorLogRepositoryPtr repo, ClientErrorReport r) {
  if (!repo) {
    logger()->warn("ErrorLogRepository not available yet; dropping client error log.");
    co_return Status{};
  }
  auto awaited = co_await repo->insert_error(std::move(r.level), std::move(r.error_type), std::move(r.message),
                                        std::move(r.context), std::move(r.stack), std::move(r.metadata),
                                        std::move(r.app_version), std::move(r.platform));
  co_return std::move(awaited);
}

runtime::Task<Status> append_to_log_file(std::string rel_path, std::string content, std::string data_dir) {
  if (data_dir.empty()) {
    auto dir = utils::app_local_data_dir();
    if (!dir) co_return fail(AppError::FileSystemError("app_data_dir error: " + dir.error().message()));
    data_dir = dir->string();
  }
  auto comps = utils::path_components(rel_path);
  // The last component has to be a plain name because it becomes the file. The test for an empty
  // list stands before comps.back(), which needs an element.
  bool unsafe = rel_path.empty() || utils::path_is_absolute(rel_path) || rel_path.find('\0') != std::string::npos ||
                comps.empty() || comps.back().kind != utils::ComponentKind::Normal;
  // Refuses ".." wherever it stands, even where the path would end up inside again, as in
  // "a/../b.log".
  for (const auto& c : comps) unsafe = unsafe || c.kind == utils::ComponentKind::ParentDir;
  if (unsafe)
    co_return fail(AppError::InvalidPath("Log file path must be relative and stay inside the application data directory: " +
                                         rel_path));
  auto awaited = co_await utils::offload([&]() -> Status {
    if (int e = utils::make_directories(data_dir); e != 0) return fail(AppError::IoError("create_dir_all: " + err_text(e)));
    auto root = utils::ProjectRoot::open(data_dir);
    if (!root) return fail(AppError::IoError("create_dir_all: " + root.error().message()));
    std::string name(comps.back().text);
    // For "logs/app.log" the last component starts at offset 5, so "logs/" is the directory to
    // open and "app.log" the name. For a bare "app.log" the directory part is empty.
    auto dir = root->open_directory(rel_path.substr(0, comps.back().offset), true);
    if (!dir) {
      if (dir.error() == EXDEV || dir.error() == ELOOP)
        return fail(AppError::InvalidPath("Log file path leads out of the application data directory: " + rel_path));
      return fail(AppError::IoError("create_dir_all: " + err_text(dir.error())));
    }
    // One write of the line and its line feed, so concurrent lines never interleave.
    char step = 'o';
    if (int e = utils::append_file_at(dir->get(), name, content + "\n", &step); e != 0) {
      // The step still reads 'o' when opening the file failed; an ELOOP at that stage is reported
      // as a bad path, not as an I/O error.
      if (step == 'o') {
        if (e == ELOOP) return fail(AppError::InvalidPath("Log file path leads out of the application data directory: " + rel_path));
        return fail(AppError::IoError("open(append): " + utils::write_error_text(e)));
      }
      return fail(AppError::IoError("write_all: " + err_text(e)));
    }
    return {};
  });
  co_return std::move(awaited);
}

}  // namespace vantrel::local_commands
