#pragma once
// A thin W3C WebDriver client for WebKitWebDriver on loopback: sessions, navigation, scripts and
// screenshots. Every request has a bound; a WebDriver error comes back as its "error: message".

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "headless/hang_guard.hpp"

namespace vantrel::e2e {

using Json = nlohmann::json;
using test_support::kHangGuard;
template <class T>
using Outcome = std::expected<T, std::string>;

class WebDriverClient {
 public:
  explicit WebDriverClient(int port) : port_(port) {}
  int port() const noexcept { return port_; }

  // The "value" of the answer; an HTTP failure or a WebDriver error is the error text.
  Outcome<Json> request(const std::string& method, const std::string& path, const std::optional<Json>& body,
                        std::chrono::milliseconds timeout) const;
  // Whether the driver answers GET /status with ready: true.
  bool ready() const;

 private:
  int port_;
};

class WebDriverSession {
 public:
  // POST /session with {"capabilities": {"alwaysMatch": always_match}}.
  static Outcome<WebDriverSession> open(const WebDriverClient& client, const Json& always_match,
                                        std::chrono::milliseconds timeout);

  WebDriverSession(WebDriverSession&& other) noexcept;
  WebDriverSession& operator=(WebDriverSession&& other) noexcept;
  WebDriverSession(const WebDriverSession&) = delete;
  WebDriverSession& operator=(const WebDriverSession&) = delete;
  ~WebDriverSession();

  const std::string& id() const noexcept { return id_; }
  const Json& capabilities() const noexcept { return capabilities_; }

  // DELETE /session/{id}; later calls do nothing.
  Outcome<void> close();

  Outcome<void> set_script_timeout(std::chrono::milliseconds script);
  Outcome<void> navigate(const std::string& url);
  Outcome<void> refresh();
  Outcome<std::string> current_url();
  // The script's return value. `args` is a JSON array.
  Outcome<Json> execute(const std::string& script, const Json& args = Json::array());
  // The value the script passes to its last argument (the callback); `timeout` bounds the HTTP
  // request and should exceed the session's script time-out.
  Outcome<Json> execute_async(const std::string& script, const Json& args, std::chrono::milliseconds timeout);
  // The window that commands act on, every window of the session (WebDriver window handles), and
  // a switch of the commands to another of them.
  Outcome<std::string> window_handle();
  Outcome<std::vector<std::string>> window_handles();
  Outcome<void> switch_to_window(const std::string& handle);
  // The PNG bytes of the current page.
  Outcome<std::string> screenshot_png();

  // Elements, by their WebDriver reference. `xpath` selects them; none found is an empty list.
  Outcome<std::vector<std::string>> find_elements_by_xpath(const std::string& xpath);
  Outcome<bool> element_displayed(const std::string& element);
  Outcome<bool> element_enabled(const std::string& element);
  // The rendered text, as the user sees it.
  Outcome<std::string> element_text(const std::string& element);
  // The attribute's value; none when the element has no such attribute.
  Outcome<std::optional<std::string>> element_attribute(const std::string& element, const std::string& name);
  // A click at the element's centre, as the user's pointer would (WebDriver Element Click).
  Outcome<void> element_click(const std::string& element);

 private:
  WebDriverSession(WebDriverClient client, std::string id, Json capabilities)
      : client_(client), id_(std::move(id)), capabilities_(std::move(capabilities)) {}
  Outcome<Json> call(const std::string& method, const std::string& command, const std::optional<Json>& body,
                     std::chrono::milliseconds timeout = kHangGuard);

  WebDriverClient client_;
  std::string id_;
  Json capabilities_;
};

}  // namespace vantrel::e2e
