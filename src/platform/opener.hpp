#pragma once
// Opening a URL in the user's default browser without waiting for it. The program uses
// `system_url_opener()` (xdg-open, started with an argument vector, never through a shell); a
// recorder for tests lives in platform/testing. Commands take the UrlOpener registered in the
// state store when there is one.

#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "error/app_error.hpp"

namespace vantrel::platform {

class UrlOpener {
 public:
  virtual ~UrlOpener() = default;
  // Starts the browser for an http or https URL; an error when the system refuses (or the URL
  // is not a web address).
  virtual Status open_url(std::string_view url) = 0;
};

// Whether a URL may be handed to the browser: http or https, no blanks or control characters.
bool is_openable_web_url(std::string_view url) noexcept;

// xdg-open URL; the child is reaped in the background.
std::shared_ptr<UrlOpener> system_url_opener();

// Starts `program arg` (an argument vector, looked up on the login shell's PATH, never through a
// shell) with its standard streams on /dev/null and does not wait for it: the child is reaped on a
// thread of its own. Err: the system's error text.
std::expected<void, std::string> spawn_detached(const std::string& program, std::string_view arg);

// Asks the desktop's file manager to show the files (absolute paths) selected in their folders:
// org.freedesktop.FileManager1.ShowItems on the session bus, over a connection of its own, and
// waits for the answer (the bus's own time limit: 25 s). Blocking. Err: the bus's error text
// (no session bus, no file manager on it, the call refused).
std::expected<void, std::string> show_items_in_file_manager(const std::vector<std::string>& paths);

}  // namespace vantrel::platform
