#pragma once
// The folder of the tray's icon files: "vantrel-tray-<pid>-XXXXXX", made with mkdtemp (mode
// 0700, a name nobody can take first) beneath $XDG_RUNTIME_DIR, else the user's cache folder
// ($XDG_CACHE_HOME, else ~/.cache). A run that was killed leaves its folder; the next start
// removes the folders whose process is gone.

#include <cstddef>
#include <string>

#include "error/app_error.hpp"

namespace vantrel::framework::gtk {

// $XDG_RUNTIME_DIR when set and absolute, else $XDG_CACHE_HOME, else $HOME/.cache.
std::string tray_folder_base();

// Removes the tray folders in `base` (this naming and the earlier "vantrel-tray-<pid>") of
// processes that no longer run and that belong to this user; returns how many went.
std::size_t remove_dead_tray_folders(const std::string& base);

// Creates a new tray folder in `base` (created itself when missing, mode 0700).
Result<std::string> make_tray_folder(const std::string& base);

}  // namespace vantrel::framework::gtk
