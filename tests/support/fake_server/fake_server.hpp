#pragma once
// A fake of the maker's server for tests: a real HTTP server on 127.0.0.1 and a free port
// (cpp-httplib), answering the server's endpoints and the identity provider's token endpoint
// with plausible defaults, or with replies a test scripts per method and path. Every request
// is logged (method, path, raw target, query, headers, body, multipart parts in arrival order).
// The billing and consent endpoints answer sample records (billing_routes.cpp); invoice PDFs
// are served at /invoices/files/{name}, and /invoices/redirect/{name} redirects there. A test in
// another process drives the fake over HTTP (remote_control.hpp): the sign-in page's form, scripted
// replies and the request log.
//
//   fake_server::FakeServer server;
//   server.enqueue("POST", "/api/auth0/refresh-app-token", Reply::json(503, "{}"));
//   ... run the code against server.base_url() ...
//   EXPECT_EQ(server.request_count("/api/auth0/refresh-app-token"), 1u);
//
// Replies can be delayed, hang until released, drop the connection part-way through the body,
// or send the body in chosen pieces (server-sent events split at byte offsets).

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantrel::fake_server {

struct Reply {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  // Wait this long before answering.
  std::chrono::milliseconds delay{0};
  // Never answer: the handler waits until `release_hanging` or the server stops, then drops
  // the connection without a response.
  bool hang = false;
  // Non-empty: wait until the test opens the gate of that name (`open_gate`, or the control
  // route POST /__fake/gates), then answer as scripted. A gate stays open once opened.
  std::string hold_until;
  // Send only this many bytes of the body, then drop the connection.
  std::optional<std::size_t> close_after;
  // Send the body in these pieces, each written and flushed on its own (chunked encoding);
  // empty: the body in one piece with a Content-Length.
  std::vector<std::string> chunks;
  // Pause between two pieces.
  std::chrono::milliseconds chunk_delay{0};
  // Non-empty (with pieces): send the first piece, then wait until the test opens the gate of
  // that name before the rest.
  std::string rest_held_until;

  static Reply json(int status, std::string body);
  static Reply text(int status, std::string body);
  static Reply empty(int status);
  // A text/event-stream body, cut into pieces at the given byte offsets (sorted, inside the body).
  static Reply sse(std::string body, const std::vector<std::size_t>& split_at = {});
  static Reply hanging();

  Reply& with_header(std::string name, std::string value);
  Reply& with_delay(std::chrono::milliseconds d);
  Reply& closing_after(std::size_t bytes);
  Reply& with_content_type(std::string type);
  Reply& held_until(std::string gate);
  Reply& with_rest_held_until(std::string gate);
};

struct RecordedPart {
  std::string name;
  std::string filename;
  std::string content_type;
  std::string content;
};

struct RecordedRequest {
  std::string method;
  std::string path;    // decoded
  std::string target;  // the request target as sent ("/a%20b?x=1")
  std::string query;   // the raw text after "?", empty when none
  std::multimap<std::string, std::string> params;  // the query, decoded
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;                 // the raw body (empty for multipart bodies, see parts)
  std::vector<RecordedPart> parts;  // multipart parts in the order they arrived
  int remote_port = 0;              // the client's port: equal ports mean one reused connection

  // The first header of that name, compared without regard to case.
  std::optional<std::string> header(std::string_view name) const;
  // The token of "Authorization: Bearer {token}".
  std::optional<std::string> bearer() const;
  std::optional<std::string> param(const std::string& key) const;
};

// An unsigned JWT ("header.payload.signature", base64url without padding) whose payload holds
// `exp` and the given subject; enough for code that reads claims without checking signatures.
std::string make_jwt(std::int64_t exp, std::string_view subject = "user-1");
// The runtime AI configuration that GET /api/config/desktop-runtime-config answers by default: a
// complete one (every task type, three providers, the optional groups).
std::string standard_runtime_config();
// Seconds since the Unix epoch.
std::int64_t unix_now();

// One browser sign-in as the fake's sign-in page saw it (GET /auth/auth0/initiate-login).
struct SignInRecord {
  std::string polling_id;
  std::string csrf_token;        // the "csrf_token" query value
  std::string challenge;
  std::string challenge_method;
  std::string client_id;
  std::string redirect_uri;
  std::optional<std::string> connection;
  std::optional<std::string> authorization_code;  // set by complete_sign_in
  std::optional<std::string> csrf_echo;           // what the poll answer relays
  bool code_redeemed = false;
};

class FakeServer {
 public:
  struct Options {
    // Answer the known endpoints with defaults when nothing is scripted for them.
    bool standard_routes = true;
    // 0: a free port.
    int port = 0;
  };

  FakeServer();
  explicit FakeServer(Options options);
  ~FakeServer();
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  // "http://127.0.0.1:{port}", no trailing slash.
  std::string base_url() const;
  int port() const;
  // The origin of the fake identity provider ("http://127.0.0.1:{port}"); its token endpoint is
  // POST /oauth/token there.
  std::string identity_provider_origin() const { return base_url(); }

  // Replies for one method and path, used first-in first-out; a path with an empty queue falls
  // back to its fixed reply, then to the standard route, then to 404.
  void enqueue(std::string method, std::string path, Reply reply);
  void set_fixed(std::string method, std::string path, Reply reply);
  // Replies computed from the request (none: fall back as above); used after the queue and
  // before the fixed reply. Runs on the server's threads, several at once.
  using Responder = std::function<std::optional<Reply>(const RecordedRequest&)>;
  void set_responder(std::string method, std::string path, Responder responder);
  void clear_scripts();

  // The application JWT that the refresh and finalize-login defaults hand out next (default: a
  // fresh JWT valid for an hour, different on every call).
  void set_issued_token(std::optional<std::string> token);

  // The identity provider's side of a sign-in: once the page was visited for the polling id,
  // marks the sign-in as finished with this code; the poll answers "ready" with the code and the
  // CSRF echo (the page's CSRF value unless `csrf_echo` replaces it). The token endpoint then
  // accepts the code once, and only with the verifier whose S256 challenge the page received,
  // the page's client_id and redirect_uri (else 400 "invalid_grant"). False for an unknown id.
  bool complete_sign_in(const std::string& polling_id, std::string code,
                        std::optional<std::string> csrf_echo = std::nullopt);
  std::optional<SignInRecord> sign_in(const std::string& polling_id) const;

  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests(std::string_view path) const;
  std::size_t request_count(std::string_view path) const;
  std::size_t request_count() const;
  // Waits (real time) until at least n requests to the path have arrived.
  bool wait_for_requests(std::string_view path, std::size_t n, std::chrono::milliseconds timeout) const;
  void clear_log();

  // Requests to the path being handled right now (from their arrival until the reply is
  // written, scripted delays included), and the most there were at once since the start or
  // the last reset_in_flight.
  std::size_t in_flight(std::string_view path) const;
  std::size_t peak_in_flight(std::string_view path) const;
  void reset_in_flight();

  // Ends every hanging reply (their connections are dropped).
  void release_hanging();
  // Opens the gate of that name: replies held for it are answered now, later ones at once.
  void open_gate(const std::string& name);
  // Requests waiting at a gate right now.
  std::size_t held(const std::string& gate) const;
  void stop();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace vantrel::fake_server
