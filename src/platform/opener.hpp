#pragma once
// Opening a URL in the user's default browser without waiting for it. The program uses
// `system_url_opener()` (xdg-open, started with an argument vector, never through a shell); a
// recorder for tests lives in platform/testing. Commands take the UrlOpener registered in the
// state store when there is one.

#include <memory>
#include <string_view>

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

}  // namespace vantrel::platform
