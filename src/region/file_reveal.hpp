#pragma once
// Shows a file (or folder) in the desktop's file manager.

#include <string>

#include "error/app_error.hpp"
#include "local_commands/settings_pane_opener.hpp"
#include "runtime/task.hpp"

namespace vantrel::region {

// Checks that the path exists (following symbolic links; a folder passes) and hands it to the
// opener on the blocking pool, which asks the file manager to show it. FileSystemError "File does not
// exist"; FileSystemError "Failed to reveal file in Finder: {}" when the tool cannot be started.
runtime::Task<Status> reveal_file_in_explorer(std::string path, std::shared_ptr<local_commands::SettingsPaneOpener> opener);

}  // namespace vantrel::region
