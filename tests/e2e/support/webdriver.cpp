/*
 * Speaks the W3C WebDriver protocol, JSON over HTTP, to a driver on 127.0.0.1. Session commands go
 * through call(), which puts the session's path in front, and end in WebDriverClient::request(),
 * which unwraps the "value" member or turns the failure into text. The command methods then check
 * the JSON type they expect before they convert, so an odd answer becomes an error text instead of
 * a JSON exception. A session object owns one session of the driver: open() starts it, moving
 * hands it on, and close() or the destructor ends it. An empty id_ marks an object that owns none.
 */
#include "webdriver.hpp"

#include <httplib.h>
#include <sodium.h>

namespace vantrel::e2e {
namespace {

using namespace std::chrono_literals;

std::string describe(httplib::Error error) { return httplib::to_string(error); }

}  // namespace

// Makes a new HTTP client for the call, so requests share no connection state. Failures come in
// three kinds, told apart in this order: no HTTP answer, an answer that is not WebDriver's form,
// and an error the driver reports.
Outcome<Json> WebDriverClient::request(const std::string& method, const std::string& path,
                                       const std::optional<Json>& body, std::chrono::milliseconds timeout) const {
  httplib::Client client("127.0.0.1", port_);
  // Connecting gets the smaller of `timeout` and 5 s: a 2 s request may connect for 2 s, a 60 s
  // request for 5 s, so an absent driver is noticed early.
  client.set_connection_timeout(std::chrono::duration_cast<std::chrono::microseconds>(std::min(timeout, 5000ms)));
  client.set_read_timeout(std::chrono::duration_cast<std::chrono::microseconds>(timeout));
  client.set_write_timeout(std::chrono::duration_cast<std::chrono::microseconds>(timeout));
  // The choice below sends DELETE for whatever is neither GET nor POST, so other methods have to
  // stop here.
  if (method != "GET" && method != "POST" && method != "DELETE") return std::unexpected("unsupported method " + method);
  // Only POST sends this text. WebDriver wants a JSON object there even when a command has no
  // parameters, hence "{}" for no body.
  const std::string text = body ? body->dump() : std::string("{}");
  httplib::Result result = method == "GET"    ? client.Get(path)
                           : method == "POST" ? client.Post(path, text, "application/json; charset=utf-8")
                                              : client.Delete(path);
  if (!result) return std::unexpected(method + " " + path + ": " + describe(result.error()));
  // The `false` turns parse exceptions off: malformed text gives a discarded value, which the next
  // check catches.
  Json answer = Json::parse(result->body, nullptr, false);
  // A WebDriver error carries a "value" too, so it passes this check; what stops here is some
  // other kind of answer, shown with its raw body.
  if (answer.is_discarded() || !answer.is_object() || !answer.contains("value"))
    return std::unexpected(method + " " + path + ": HTTP " + std::to_string(result->status) + " " + result->body);
  Json value = answer["value"];
  // For example, status 404 with {"value": {"error": "no such window", "message": "gone"}} becomes
  // "GET <path>: no such window: gone". A value that is not an object is dumped as the message of
  // an "unknown error".
  if (result->status != 200) {
    std::string error = value.is_object() ? value.value("error", "unknown error") : "unknown error";
    std::string message = value.is_object() ? value.value("message", "") : value.dump();
    return std::unexpected(method + " " + path + ": " + error + ": " + message);
  }
  return value;
}

// A refused connection or a time-out counts as not ready, so this can be polled while the driver
// is still starting.
bool WebDriverClient::ready() const {
  auto status = request("GET", "/status", std::nullopt, 2s);
  return status && status->is_object() && status->value("ready", false);
}

Outcome<WebDriverSession> WebDriverSession::open(const WebDriverClient& client, const Json& always_match,
                                                 std::chrono::milliseconds timeout) {
  Json body = {{"capabilities", {{"alwaysMatch", always_match}}}};
  auto value = client.request("POST", "/session", body, timeout);
  if (!value) return std::unexpected(value.error());
  // operator[] adds a null "sessionId" when the key is missing, so the string check covers both a
  // missing id and one of the wrong type.
  if (!value->is_object() || !(*value)["sessionId"].is_string())
    return std::unexpected("new session: no session id in " + value->dump());
  return WebDriverSession(client, (*value)["sessionId"].get<std::string>(), value->value("capabilities", Json::object()));
}

WebDriverSession::WebDriverSession(WebDriverSession&& other) noexcept
    : client_(other.client_), id_(std::move(other.id_)), capabilities_(std::move(other.capabilities_)) {
  // A moved-from string may still hold its text. Without the clear, the destructor of `other`
  // could end the session that this object now owns.
  other.id_.clear();
}

WebDriverSession& WebDriverSession::operator=(WebDriverSession&& other) noexcept {
  // The object's own session is closed before the other is taken over, else it would stay open in
  // the driver. Self-assignment must skip this, as it would close the session being kept.
  if (this != &other) {
    (void)close();
    client_ = other.client_;
    id_ = std::move(other.id_);
    capabilities_ = std::move(other.capabilities_);
    other.id_.clear();
  }
  return *this;
}

// A destructor cannot return the error, so it is dropped. The DELETE may make destruction wait; a
// closed or moved-from object sends nothing.
WebDriverSession::~WebDriverSession() { (void)close(); }

Outcome<Json> WebDriverSession::call(const std::string& method, const std::string& command,
                                     const std::optional<Json>& body, std::chrono::milliseconds timeout) {
  // `command` starts with a slash: id "abc" and "/url" give "/session/abc/url". An empty id would
  // give the malformed "/session//url".
  if (id_.empty()) return std::unexpected("the session is closed");
  return client_.request(method, "/session/" + id_ + command, body, timeout);
}

Outcome<void> WebDriverSession::close() {
  if (id_.empty()) return {};
  auto r = client_.request("DELETE", "/session/" + id_, std::nullopt, 10s);
  // Cleared before the result is looked at, so a failed DELETE also leaves the object closed and
  // is not sent again by the destructor.
  id_.clear();
  if (!r) return std::unexpected(r.error());
  return {};
}

Outcome<void> WebDriverSession::set_script_timeout(std::chrono::milliseconds script) {
  auto r = call("POST", "/timeouts", Json{{"script", script.count()}});
  if (!r) return std::unexpected(r.error());
  return {};
}

Outcome<void> WebDriverSession::navigate(const std::string& url) {
  auto r = call("POST", "/url", Json{{"url", url}}, kHangGuard);
  if (!r) return std::unexpected(r.error());
  return {};
}

Outcome<void> WebDriverSession::refresh() {
  auto r = call("POST", "/refresh", Json::object(), kHangGuard);
  if (!r) return std::unexpected(r.error());
  return {};
}

Outcome<std::string> WebDriverSession::current_url() {
  auto r = call("GET", "/url", std::nullopt);
  if (!r) return std::unexpected(r.error());
  if (!r->is_string()) return std::unexpected("current URL: " + r->dump());
  return r->get<std::string>();
}

Outcome<std::string> WebDriverSession::window_handle() {
  auto r = call("GET", "/window", std::nullopt);
  if (!r) return std::unexpected(r.error());
  if (!r->is_string()) return std::unexpected("window handle: " + r->dump());
  return r->get<std::string>();
}

Outcome<std::vector<std::string>> WebDriverSession::window_handles() {
  auto r = call("GET", "/window/handles", std::nullopt);
  if (!r) return std::unexpected(r.error());
  if (!r->is_array()) return std::unexpected("window handles: " + r->dump());
  std::vector<std::string> out;
  // Entries that are not strings are skipped, whereas find_elements_by_xpath() fails the whole
  // list over one bad entry.
  for (const auto& h : *r)
    if (h.is_string()) out.push_back(h.get<std::string>());
  return out;
}

Outcome<void> WebDriverSession::switch_to_window(const std::string& handle) {
  auto r = call("POST", "/window", Json{{"handle", handle}});
  if (!r) return std::unexpected(r.error());
  return {};
}

// The driver runs the script as a function body, so it needs an explicit `return`; without one the
// value is null.
Outcome<Json> WebDriverSession::execute(const std::string& script, const Json& args) {
  return call("POST", "/execute/sync", Json{{"script", script}, {"args", args}});
}

Outcome<Json> WebDriverSession::execute_async(const std::string& script, const Json& args,
                                              std::chrono::milliseconds timeout) {
  return call("POST", "/execute/async", Json{{"script", script}, {"args", args}}, timeout);
}

Outcome<std::string> WebDriverSession::screenshot_png() {
  auto r = call("GET", "/screenshot", std::nullopt);
  if (!r) return std::unexpected(r.error());
  if (!r->is_string()) return std::unexpected("screenshot: " + r->dump());
  const std::string& b64 = r->get_ref<const std::string&>();
  // Four base64 characters hold three bytes, and the extra 3 covers the rounding down: 10
  // characters give 10 / 4 * 3 + 3 = 9 bytes of room. The true length is set after decoding.
  std::string bytes(b64.size() / 4 * 3 + 3, '\0');
  std::size_t length = 0;
  // No characters to ignore and no end pointer are passed, so line breaks or trailing text make
  // the decoding fail instead of cutting the picture short.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), b64.data(), b64.size(),
                        nullptr, &length, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
    return std::unexpected("screenshot: the answer is not base64");
  bytes.resize(length);
  return bytes;
}

namespace {

// The key under which W3C WebDriver returns an element reference.
constexpr const char* kElementKey = "element-6066-11e4-a52e-4f735466cecf";

}  // namespace

Outcome<std::vector<std::string>> WebDriverSession::find_elements_by_xpath(const std::string& xpath) {
  auto r = call("POST", "/elements", Json{{"using", "xpath"}, {"value", xpath}});
  if (!r) return std::unexpected(r.error());
  if (!r->is_array()) return std::unexpected("find elements: " + r->dump());
  std::vector<std::string> out;
  for (const auto& item : *r) {
    // The order matters: `item` is const, and operator[] on a const object requires that the key
    // exists.
    if (!item.is_object() || !item.contains(kElementKey) || !item[kElementKey].is_string())
      return std::unexpected("find elements: not an element reference: " + item.dump());
    out.push_back(item[kElementKey].get<std::string>());
  }
  return out;
}

// `element` is a reference from find_elements_by_xpath() and goes into the path as it is.
Outcome<bool> WebDriverSession::element_displayed(const std::string& element) {
  auto r = call("GET", "/element/" + element + "/displayed", std::nullopt);
  if (!r) return std::unexpected(r.error());
  if (!r->is_boolean()) return std::unexpected("displayed: " + r->dump());
  return r->get<bool>();
}

Outcome<bool> WebDriverSession::element_enabled(const std::string& element) {
  auto r = call("GET", "/element/" + element + "/enabled", std::nullopt);
  if (!r) return std::unexpected(r.error());
  if (!r->is_boolean()) return std::unexpected("enabled: " + r->dump());
  return r->get<bool>();
}

Outcome<std::string> WebDriverSession::element_text(const std::string& element) {
  auto r = call("GET", "/element/" + element + "/text", std::nullopt);
  if (!r) return std::unexpected(r.error());
  if (!r->is_string()) return std::unexpected("text: " + r->dump());
  return r->get<std::string>();
}

Outcome<std::optional<std::string>> WebDriverSession::element_attribute(const std::string& element,
                                                                         const std::string& name) {
  auto r = call("GET", "/element/" + element + "/attribute/" + name, std::nullopt);
  if (!r) return std::unexpected(r.error());
  // Null means that the attribute is absent, which stays distinct from an attribute present with
  // an empty value. A boolean attribute that is set comes back as the text "true".
  if (r->is_null()) return std::optional<std::string>();
  if (!r->is_string()) return std::unexpected("attribute " + name + ": " + r->dump());
  return std::optional<std::string>(r->get<std::string>());
}

Outcome<void> WebDriverSession::element_click(const std::string& element) {
  auto r = call("POST", "/element/" + element + "/click", Json::object());
  if (!r) return std::unexpected(r.error());
  return {};
}

}  // namespace vantrel::e2e
