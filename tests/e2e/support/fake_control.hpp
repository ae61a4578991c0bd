#pragma once
// The standalone fake server driven from the test over HTTP (its /__fake/ routes), and the
// user's browser on the fake identity provider's sign-in page.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "webdriver.hpp"

namespace vantrel::e2e {

// One request the fake received.
struct FakeRequest {
  std::string method;
  std::string path;
  std::string target;  // as sent, query included
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first header of that name, compared without regard to case.
  std::optional<std::string> header(std::string_view name) const;
};

// The fake's request log, in arrival order; `path` non-empty keeps only that path.
Outcome<std::vector<FakeRequest>> fake_requests(const std::string& fake_url, const std::string& path = {});

// Scripts a reply at the fake: {"method","path","status","body","contentType","delayMs","hang","hold","fixed"}.
Outcome<void> script_fake_reply(const std::string& fake_url, const Json& reply);

// Opens the gate of that name at the fake: the replies scripted with {"hold": gate} answer now,
// later ones at once.
Outcome<void> open_fake_gate(const std::string& fake_url, const std::string& gate);
// The requests waiting at the fake's gate right now.
Outcome<std::size_t> fake_held(const std::string& fake_url, const std::string& gate);

// What a browser does with the sign-in address the program opened: loads the page, submits
// its form, follows the redirect to the page it lands on. Returns the address it landed on.
Outcome<std::string> sign_in_as_browser(const std::string& sign_in_url, std::chrono::milliseconds timeout);

// The decoded value of `key` in the URL's query.
std::optional<std::string> query_value(const std::string& url, const std::string& key);

}  // namespace vantrel::e2e
