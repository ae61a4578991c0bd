/*
 * Binds the file commands to functions of local_commands. Most rows hold a small lambda that
 * ignores the app handle and moves the decoded arguments into one call. Appending and reading go
 * through helper coroutines instead, the first because it needs the request's headers and raw
 * body, the second because it reshapes the reply. Listing and metadata report their errors as
 * text, the other rows in serializable form.
 */
#include "commands/file_rows.hpp"

#include <nlohmann/json.hpp>

#include "local_commands/file_commands.hpp"

namespace vantrel::commands {
namespace {

namespace lc = local_commands;
using OptText = std::optional<std::string>;

// The request is taken by value so that it lives in the coroutine frame. The pointer to its bytes
// is handed to the awaited call without a copy and stays valid until that call is done; with a
// reference parameter the request could be gone by then.
runtime::Task<Status> append_raw(CommandRequest request) {
  std::optional<std::string> header;
  if (auto h = request.headers.get("x-file-path")) header = std::string(*h);
  // A body that is not raw gives a null pointer, and a request without the x-file-path header
  // leaves the optional empty. Neither is rejected here: both are passed on, and the status of the
  // called function is the answer.
  const std::vector<std::uint8_t>* raw = request.body.is_raw() ? &request.body.bytes() : nullptr;
  auto st = co_await lc::append_binary_file_raw_command(header, raw);
  co_return std::move(st);
}

// The content is put under a single key, so a successful reply has the form {"content": ...}
// rather than being the bare value. An error is returned before the object is built.
runtime::Task<Result<framework::ReplyValue>> read_content(std::string path, OptText project, OptText encoding) {
  auto content = co_await lc::read_file_content_command(std::move(path), std::move(project), std::move(encoding));
  if (!content) co_return fail(content.error());
  framework::ReplyValue out = framework::ReplyValue::object();
  out["content"] = std::move(*content);
  co_return std::move(out);
}

}  // namespace

// The lambdas take their values in the order of params, not by key, so the two lists must be
// changed together. The compiler helps little with this where types repeat: requestId, sessionName
// and extension are all plain strings.
std::vector<CommandRow> file_command_rows() {
  using namespace rows;
  using framework::AppHandle;
  return {
      row<Mode::async, ErrorForm::serializable>(
          "create_unique_filepath_command",
          params(app_handle(), arg<std::string>("requestId"), arg<std::string>("sessionName"),
                 arg<std::string>("extension"), arg<OptText>("projectDirectory"), arg<OptText>("targetDirName")),
          [](AppHandle, std::string id, std::string session, std::string ext, OptText project, OptText target) {
            return lc::create_unique_filepath_command(std::move(id), std::move(session), std::move(ext),
                                                      std::move(project), std::move(target));
          }),
      row<Mode::async, ErrorForm::serializable>("append_binary_file_raw_command", params(request()),
                                                [](CommandRequest r) { return append_raw(std::move(r)); }),
      row<Mode::async, ErrorForm::serializable>(
          "read_file_content_command",
          params(app_handle(), arg<std::string>("path"), arg<OptText>("projectDirectory"), arg<OptText>("encoding")),
          [](AppHandle, std::string path, OptText project, OptText encoding) {
            return read_content(std::move(path), std::move(project), std::move(encoding));
          }),
      row<Mode::async, ErrorForm::serializable>(
          "write_file_content_command",
          params(app_handle(), arg<std::string>("path"), arg<std::string>("content"), arg<OptText>("projectDirectory")),
          [](AppHandle, std::string path, std::string content, OptText project) {
            return lc::write_file_content_command(std::move(path), std::move(content), std::move(project));
          }),
      row<Mode::async, ErrorForm::serializable>(
          "delete_file_command", params(app_handle(), arg<std::string>("path"), arg<OptText>("projectDirectory")),
          [](AppHandle, std::string path, OptText project) {
            return lc::delete_file_command(std::move(path), std::move(project));
          }),
      row<Mode::async, ErrorForm::serializable>(
          "create_directory_command", params(app_handle(), arg<std::string>("path"), arg<OptText>("projectDirectory")),
          [](AppHandle, std::string path, OptText project) {
            return lc::create_directory_command(std::move(path), std::move(project));
          }),
      row<Mode::async, ErrorForm::serializable>(
          "move_file_command",
          params(app_handle(), arg<std::string>("sourcePath"), arg<std::string>("destinationPath"),
                 arg<OptText>("projectDirectory"), arg<std::optional<bool>>("overwrite")),
          [](AppHandle, std::string src, std::string dst, OptText project, std::optional<bool> overwrite) {
            // Source and destination have the same type, so swapping them in one place would still
            // compile and would move the file the wrong way round. The overwrite flag stays
            // optional, which leaves the choice for a missing value to the called function.
            return lc::move_file_command(std::move(src), std::move(dst), std::move(project), overwrite);
          }),
      row<Mode::async, ErrorForm::text>(
          "list_project_files_command", params(app_handle(), arg<std::string>("projectDirectory")),
          [](AppHandle, std::string project) { return lc::list_project_files_command(std::move(project)); }),
      row<Mode::async, ErrorForm::text>(
          "get_files_metadata_command",
          params(app_handle(), arg<std::vector<std::string>>("filePaths"), arg<OptText>("projectDirectory")),
          [](AppHandle, std::vector<std::string> paths, OptText project) {
            // One optional project directory goes along with the whole list of paths, so a single
            // call cannot give different directories for different files.
            return lc::get_files_metadata_command(std::move(paths), std::move(project));
          }),
  };
}

}  // namespace vantrel::commands
