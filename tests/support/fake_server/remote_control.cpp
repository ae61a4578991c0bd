/*
 * Turns HTTP requests into calls on the FakeServer's public methods, so a test in another process
 * reaches what an in-process test calls directly. remote_control_route matches method and path and
 * hands the request to a handler, which reads the query or JSON body, acts on the server and
 * builds the Reply. The sign-in page's form posts to the approve route, which needs a polling id
 * the server already knows. Scripts, gates, sign-ins and the log live in the server; the only
 * state kept here is the counter behind fresh_code.
 */
#include "remote_control.hpp"

#include <atomic>
#include <chrono>

#include <nlohmann/json.hpp>

namespace vantrel::fake_server {

namespace {

using Json = nlohmann::json;

// request_log uses this to leave the driver's own calls out of the log. The routes in
// remote_control_route spell the prefix out themselves, so a change here has to be made there too.
constexpr std::string_view kControlPrefix = "/__fake/";

// Quotes are covered as well as tags because sign_in_page also puts the result inside a
// double-quoted attribute. One pass over the input means the ampersands added here are not escaped
// again.
std::string html_escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// Enough for the query value of a polling id (a UUID) and for the code in the redirect.
std::string query_escape(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned, because a negative char would index outside `hex`. A slash is 0x2F, so its halves 2
  // and 15 give "%2F".
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

Reply html(int status, std::string body) {
  Reply r = Reply::text(status, std::move(body));
  r.content_type = "text/html; charset=utf-8";
  return r;
}

Reply json_error(int status, const std::string& message) {
  return Reply::json(status, Json{{"error", message}}.dump());
}

// The serial keeps codes distinct within one process even when two calls read the same clock
// value, and it is atomic so that calls on several threads cannot share a number.
std::string fresh_code() {
  static std::atomic<unsigned> serial{0};
  auto now = std::chrono::steady_clock::now().time_since_epoch().count();
  return "fake-code-" + std::to_string(++serial) + "-" + std::to_string(now);
}

Reply approve(FakeServer& server, const RecordedRequest& req) {
  auto pid = req.param("pid");
  if (!pid) return html(400, "<html><body>No sign-in to approve</body></html>");
  auto record = server.sign_in(*pid);
  if (!record) return html(404, "<html><body>Unknown sign-in</body></html>");
  std::string code = fresh_code();
  // The code is registered before the redirect is built, so whoever follows the redirect holds a
  // code the server already knows. The lookup above and this call are separate steps, so an
  // unknown id is handled here as well.
  if (!server.complete_sign_in(*pid, code)) return html(404, "<html><body>Unknown sign-in</body></html>");
  Reply r = Reply::empty(302);
  std::string target = record->redirect_uri.empty() ? std::string("/auth/auth0/callback") : record->redirect_uri;
  // Keeps a query the redirect_uri already has: "/cb" becomes "/cb?code=...", while "/cb?x=1"
  // becomes "/cb?x=1&code=...".
  target += (target.find('?') == std::string::npos ? "?" : "&");
  target += "code=" + query_escape(code);
  r.with_header("Location", target);
  return r;
}

Reply script(FakeServer& server, const RecordedRequest& req) {
  // With exceptions turned off, a malformed body parses to a discarded value, which is not an
  // object and so gets the same 400 as a missing field.
  Json j = Json::parse(req.body, nullptr, false);
  if (!j.is_object() || !j.contains("method") || !j["method"].is_string() || !j.contains("path") ||
      !j["path"].is_string())
    return json_error(400, "a reply needs \"method\" and \"path\"");
  // An absent key takes its default, but a key of the wrong type, such as "status": "200", throws
  // and becomes a 400. Every field is read before the server is called, so a rejected script
  // leaves nothing queued.
  try {
    Reply reply;
    reply.status = j.value("status", 200);
    reply.body = j.value("body", std::string());
    reply.content_type = j.value("contentType", std::string("application/json"));
    reply.delay = std::chrono::milliseconds(j.value("delayMs", 0));
    reply.hang = j.value("hang", false);
    reply.hold_until = j.value("hold", std::string());
    std::string method = j["method"].get<std::string>();
    std::string path = j["path"].get<std::string>();
    if (j.value("fixed", false))
      server.set_fixed(std::move(method), std::move(path), std::move(reply));
    else
      server.enqueue(std::move(method), std::move(path), std::move(reply));
  } catch (const Json::exception& e) {
    return json_error(400, e.what());
  }
  return Reply::json(200, R"({"ok":true})");
}

Reply request_log(const FakeServer& server) {
  Json out = Json::array();
  for (const auto& r : server.requests()) {
    if (r.path.starts_with(kControlPrefix)) continue;
    Json headers = Json::array();
    for (const auto& [k, v] : r.headers) headers.push_back(Json::array({k, v}));
    // Multipart parts with their bytes as hex, which the JSON log keeps exactly.
    Json parts = Json::array();
    for (const auto& part : r.parts) {
      std::string hex;
      hex.reserve(part.content.size() * 2);
      // Two lowercase digits a byte, high half first: 0x0A becomes "0a".
      for (unsigned char c : part.content) hex += {"0123456789abcdef"[c >> 4], "0123456789abcdef"[c & 15]};
      parts.push_back(Json{{"name", part.name}, {"filename", part.filename}, {"contentType", part.content_type},
                           {"contentHex", std::move(hex)}});
    }
    out.push_back(Json{{"method", r.method},
                       {"path", r.path},
                       {"target", r.target},
                       {"headers", std::move(headers)},
                       {"body", r.body},
                       {"parts", std::move(parts)}});
  }
  // A body that is not UTF-8 is replaced rather than failing the whole log.
  return Reply::json(200, out.dump(-1, ' ', false, Json::error_handler_t::replace));
}

}  // namespace

// The polling id is escaped for two layers in turn: query_escape makes it a single query value,
// then html_escape fits that into the attribute. The provider name is only shown as text and needs
// just the second. A missing parameter becomes an empty string.
std::string sign_in_page(const RecordedRequest& req) {
  const std::string pid = req.param("pid").value_or("");
  const std::string connection = req.param("connection").value_or("");
  return "<!DOCTYPE html><html><head><title>Sign in</title></head><body>"
         "<h1>Sign in</h1><p>Provider: " +
         html_escape(connection) +
         "</p>"
         "<form method=\"post\" action=\"/auth/auth0/approve?pid=" +
         html_escape(query_escape(pid)) +
         "\"><button type=\"submit\">Continue</button></form>"
         "</body></html>";
}

// A known path with another method, such as PUT on the gates, also ends in nullopt.
std::optional<Reply> remote_control_route(FakeServer& server, const RecordedRequest& req) {
  const std::string& m = req.method;
  const std::string& p = req.path;
  if (m == "POST" && p == "/auth/auth0/approve") return approve(server, req);
  if (m == "GET" && p == "/auth/auth0/callback")
    return html(200, "<!DOCTYPE html><html><body><h1>Signed in</h1><p>You can return to Vantrel.</p></body></html>");
  if (m == "POST" && p == "/__fake/replies") return script(server, req);
  if (m == "DELETE" && p == "/__fake/replies") {
    server.clear_scripts();
    return Reply::json(200, R"({"ok":true})");
  }
  if (m == "GET" && p == "/__fake/requests") return request_log(server);
  if (p == "/__fake/gates") {
    if (m == "GET") return Reply::json(200, Json{{"held", server.held(req.param("gate").value_or(""))}}.dump());
    if (m == "POST") {
      Json j = Json::parse(req.body, nullptr, false);
      // An empty name is refused because an empty `hold_until` means that a reply is not held at
      // all.
      if (!j.is_object() || !j.contains("gate") || !j["gate"].is_string() || j["gate"].get<std::string>().empty())
        return json_error(400, "a gate needs a \"gate\" name");
      server.open_gate(j["gate"].get<std::string>());
      return Reply::json(200, R"({"ok":true})");
    }
  }
  return std::nullopt;
}

}  // namespace vantrel::fake_server
