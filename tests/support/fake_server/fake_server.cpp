#include "fake_server.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <set>
#include <stdexcept>
#include <thread>

#include <httplib.h>
#include <openssl/sha.h>
#include <nlohmann/json.hpp>

#include "billing_routes.hpp"
#include "remote_control.hpp"

namespace vantrel::fake_server {

namespace {

// ASCII-style comparison for header names and the Bearer prefix. The sizes are compared first
// because the three-iterator std::equal would otherwise read past the end of a shorter b.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           // The lambda takes unsigned char because std::tolower is undefined for negative values,
           // which a plain char above 127 can be.
           return std::tolower(x) == std::tolower(y);
         });
}

// Base64 with the URL alphabet ('-' and '_') and no '=' padding, the form that JWT segments and
// PKCE challenges use. Three input bytes become four characters, so "Man" gives "TWFu".
std::string base64url(std::string_view in) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::size_t i = 0;
  while (i + 2 < in.size()) {
    unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                 static_cast<unsigned char>(in[i + 2]);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
    i += 3;
  }
  // One byte is left: its 8 bits need two characters, the second filled up with zero bits, so "M"
  // gives "TQ". With an input length divisible by three neither branch runs.
  if (i + 1 == in.size()) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
  } else if (i + 2 == in.size()) {
    // Two bytes are left: 16 bits need three characters, so "Hi" gives "SGk".
    unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
  }
  return out;
}

// The body shared by finalize-login and refresh-app-token. The expiresIn of 3600 is fixed: it does
// not follow the exp inside a token pinned through set_issued_token().
std::string auth_data(const std::string& token) {
  nlohmann::json j = {
      {"user", {{"id", "user-1"}, {"email", "user@example.com"}, {"name", "Test User"}, {"role", "user"}}},
      {"token", token},
      {"tokenType", "Bearer"},
      {"expiresIn", 3600},
  };
  return j.dump();
}

// The server-sent events for a chat request with "stream": true; a blank line ends each event.
// stream_completed comes after [DONE], so a reader that stops at [DONE] does not see the final
// cost. The token counts (3 + 1 = 4) and the cost agree with the non-streaming answer in
// standard().
const char* kStreamBody =
    "event: stream_started\ndata: {\"requestId\":\"req-1\"}\n\n"
    "data: {\"id\":\"gen-1\",\"model\":\"test/model\",\"choices\":[{\"index\":0,\"delta\":{\"role\":\"assistant\","
    "\"content\":\"Hello\"},\"finish_reason\":null}]}\n\n"
    "event: usage_update\ndata: {\"requestId\":\"req-1\",\"tokensInput\":3,\"tokensOutput\":1,\"tokensTotal\":4,"
    "\"estimatedCost\":0.0001,\"isFinal\":true}\n\n"
    "data: [DONE]\n\n"
    "event: stream_completed\ndata: {\"requestId\":\"req-1\",\"finalCost\":0.0001,\"tokensInput\":3,"
    "\"tokensOutput\":1,\"cacheReadTokens\":0,\"cacheWriteTokens\":0}\n\n";

// A complete runtime AI configuration as the server gives it: every task type the program
// checks, each naming a model that a provider offers.
const char* kRuntimeConfig = R"({
  "tasks": {
    "voice_transcription": {"model": "openai/gpt-4o-transcribe", "maxTokens": 4096, "temperature": 0.0},
    "text_improvement": {"model": "openai/gpt-4o", "maxTokens": 4096, "temperature": 0.3,
                         "systemPrompt": "Improve the text.", "copyButtons": [{"label": "Copy"}],
                         "allowedModels": ["openai/gpt-4o", "anthropic/claude-sonnet-4"]},
    "task_refinement": {"model": "anthropic/claude-sonnet-4", "maxTokens": 8192, "temperature": 0.2},
    "generic_llm_stream": {"model": "openai/gpt-4o", "maxTokens": 16384, "temperature": 0.7},
    "video_analysis": {"model": "google/gemini-2.5-pro", "maxTokens": 8192, "temperature": 0.2},
    "streaming": {"model": "openai/gpt-4o", "maxTokens": 16384, "temperature": 0.7},
    "unknown": {"model": "openai/gpt-4o", "maxTokens": 1024, "temperature": 0.5}
  },
  "providers": [
    {"provider": {"code": "openai", "name": "OpenAI"}, "models": [
      {"id": "openai/gpt-4o", "name": "GPT-4o", "provider": "openai", "providerName": "OpenAI",
       "description": "Multimodal flagship model", "contextWindow": 128000,
       "priceInputPerMillion": "2.50", "priceOutputPerMillion": "10.00", "priceCacheRead": "1.25",
       "priceCacheWrite": null},
      {"id": "openai/gpt-4o-transcribe", "name": "GPT-4o Transcribe", "provider": "openai", "providerName": "OpenAI",
       "priceInputPerMillion": "2.50", "priceOutputPerMillion": "10.00"}]},
    {"provider": {"code": "anthropic", "name": "Anthropic"}, "models": [
      {"id": "anthropic/claude-sonnet-4", "name": "Claude Sonnet 4", "provider": "anthropic",
       "providerName": "Anthropic", "contextWindow": 200000, "priceInputPerMillion": "3.00",
       "priceOutputPerMillion": "15.00", "priceCacheRead": "0.30", "priceCacheWrite": "3.75"}]},
    {"provider": {"code": "google", "name": "Google"}, "models": [
      {"id": "google/gemini-2.5-pro", "name": "Gemini 2.5 Pro", "provider": "google", "providerName": "Google",
       "contextWindow": 1048576, "priceInputPerMillion": "1.25", "priceOutputPerMillion": "10.00"}]}
  ],
  "maxConcurrentJobs": 4,
  "codexCli": {"preferredModel": "openai/gpt-4o", "miniModel": null, "fallbackModel": null,
               "modelOverrides": {"review": "anthropic/claude-sonnet-4"}, "reasoningEffort": "medium",
               "miniReasoningEffort": null}
})";

// Returns -1 for a character that is not a hex digit, which decode_form() uses to tell a real
// escape from a stray '%'.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// application/x-www-form-urlencoded pairs.
std::map<std::string, std::string> decode_form(std::string_view body) {
  // Keys and values are decoded only after the body is split at '&' and '=', so an escaped %26 or
  // %3D stays part of its value.
  auto decode = [](std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '+') {
        out += ' ';
      } else if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
        // Both digits were checked in the condition: "%2F" gives 2 * 16 + 15 = 47, which is '/'.
        // The loop's own ++i then steps over the last digit.
        out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
        i += 2;
      } else {
        // A malformed or cut-off escape such as "%zz" or a trailing "%4" is kept as it stands
        // rather than rejected.
        out += s[i];
      }
    }
    return out;
  };
  std::map<std::string, std::string> out;
  while (!body.empty()) {
    auto amp = body.find('&');
    std::string_view pair = body.substr(0, amp);
    auto eq = pair.find('=');
    // A pair without '=' gets an empty value, and a repeated key keeps its last value. With no
    // '=', eq is npos and substr(0, eq) takes the whole pair as the key.
    out[decode(pair.substr(0, eq))] = eq == std::string_view::npos ? std::string() : decode(pair.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    body.remove_prefix(amp + 1);
  }
  return out;
}

// The PKCE S256 transform: the raw 32 digest bytes, not their hex form, are encoded, which gives
// 43 characters. token_answer() compares the result with the challenge from the login page.
std::string s256(const std::string& verifier) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
  return base64url(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

// All refusals of token_answer() share status 400 and this error code, so the description is what
// tells a test which check failed.
Reply invalid_grant(std::string why) {
  nlohmann::json j = {{"error", "invalid_grant"}, {"error_description", std::move(why)}};
  return Reply::json(400, j.dump());
}

// The library listens with a backlog of 5, so a burst of new connections would wait for SYN
// retransmissions (a second each); the listening socket gets a longer queue.
void widen_backlog(int port) {
  // The library keeps its socket to itself, so the descriptor is found by scanning the process's
  // low numbers. Descriptors of 4096 and above are not looked at, and finding none leaves the
  // queue as it was.
  for (int fd = 0; fd < 4096; ++fd) {
    int accepting = 0;
    socklen_t len = sizeof accepting;
    // Closed descriptors and non-sockets make getsockopt fail, and connected sockets report 0;
    // both are skipped.
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &len) != 0 || !accepting) continue;
    sockaddr_in addr{};
    socklen_t alen = sizeof addr;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &alen) != 0 || addr.sin_family != AF_INET) continue;
    // Other listeners may exist in the same process, for example a second fake server, so the port
    // decides. Calling listen() again on a listening socket changes its queue length without
    // rebinding.
    if (ntohs(addr.sin_port) == port) {
      ::listen(fd, 512);
      return;
    }
  }
}

}  // namespace

// ---- Reply ---------------------------------------------------------------------------------

Reply Reply::json(int status, std::string body) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

Reply Reply::text(int status, std::string body) {
  Reply r;
  r.status = status;
  r.content_type = "text/plain";
  r.body = std::move(body);
  return r;
}

// Clearing the content type matters: respond() sets no content at all when both type and body are
// empty, which suits a 204.
Reply Reply::empty(int status) {
  Reply r;
  r.status = status;
  r.content_type.clear();
  return r;
}

// Cuts the body at the given offsets into chunks that respond() writes one by one, so a test can
// split an event, or a multi-byte character, at a chosen byte. Offsets are expected in ascending
// order.
Reply Reply::sse(std::string body, const std::vector<std::size_t>& split_at) {
  Reply r;
  r.content_type = "text/event-stream";
  std::size_t from = 0;
  for (std::size_t at : split_at) {
    // Offsets past the end are clamped, and those not beyond the last cut are skipped. A 10-byte
    // body split at {4, 4, 20} gives bytes 0-3 and 4-9.
    at = std::min(at, body.size());
    if (at <= from) continue;
    r.chunks.push_back(body.substr(from, at - from));
    from = at;
  }
  // Adds what follows the last cut. An empty body still gets one empty chunk, because respond()
  // takes the chunked path only when chunks is not empty.
  if (from < body.size() || r.chunks.empty()) r.chunks.push_back(body.substr(from));
  r.body = std::move(body);
  return r;
}

// respond() keeps such a reply waiting until release_hanging() or stop(), then drops it, so a
// status or body set on it is not used.
Reply Reply::hanging() {
  Reply r;
  r.hang = true;
  return r;
}

// The with_ and held_ setters return a reference to this same object for chaining. A chain begun
// on a temporary has to be copied or passed on within the same expression.
Reply& Reply::with_header(std::string name, std::string value) {
  headers.emplace_back(std::move(name), std::move(value));
  return *this;
}
Reply& Reply::with_delay(std::chrono::milliseconds d) {
  delay = d;
  return *this;
}
// The count is in body bytes. respond() applies it across chunks for a chunked reply and to the
// single body otherwise.
Reply& Reply::closing_after(std::size_t bytes) {
  close_after = bytes;
  return *this;
}
Reply& Reply::with_content_type(std::string type) {
  content_type = std::move(type);
  return *this;
}
// Takes effect only on a reply with chunks: the first is sent at once, and what follows waits for
// open_gate() with this name.
Reply& Reply::with_rest_held_until(std::string gate) {
  rest_held_until = std::move(gate);
  return *this;
}

// Holds the whole reply, status line included, whereas with_rest_held_until() lets the first chunk
// out.
Reply& Reply::held_until(std::string gate) {
  hold_until = std::move(gate);
  return *this;
}

// ---- RecordedRequest -----------------------------------------------------------------------

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  // Names match without regard to case; when a header is repeated, the first one recorded is
  // returned.
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return std::nullopt;
}

// The scheme is matched without regard to case and takes 7 characters with its space. "Bearer "
// with nothing after it gives an empty string, not nullopt, so a test can tell an empty token from
// a missing header.
std::optional<std::string> RecordedRequest::bearer() const {
  auto h = header("Authorization");
  if (!h || h->size() < 7 || !iequals(std::string_view(*h).substr(0, 7), "Bearer ")) return std::nullopt;
  return h->substr(7);
}

std::optional<std::string> RecordedRequest::param(const std::string& key) const {
  auto it = params.find(key);
  if (it == params.end()) return std::nullopt;
  return it->second;
}

std::string standard_runtime_config() { return kRuntimeConfig; }

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Builds a token whose header and payload decode normally, but whose signature is fixed text, so a
// client can read exp while an HMAC check would reject it. An exp in the past gives an expired
// token.
std::string make_jwt(std::int64_t exp, std::string_view subject) {
  // The jti counter makes two tokens differ even with the same subject and expiry second. It is
  // atomic because worker threads and the test may both create tokens.
  static std::atomic<int> serial{0};
  std::string header = R"({"alg":"HS256","typ":"JWT"})";
  nlohmann::json payload = {{"sub", subject}, {"exp", exp}, {"jti", ++serial}};
  return base64url(header) + "." + base64url(payload.dump()) + "." + base64url("fake-signature");
}

// ---- the server ----------------------------------------------------------------------------

struct FakeServer::Impl {
  // port, options and owner are set before the listening thread starts and are read without the
  // mutex afterwards. The scripts, log, sign-ins, counters and flags below change at run time and
  // are accessed only with the mutex held.
  httplib::Server server;
  std::thread thread;
  int port = 0;
  Options options;
  FakeServer* owner = nullptr;  // for the routes that go through the public interface

  mutable std::mutex mutex;
  // Shared by waits with different conditions, hence notify_all: waking a single thread could pick
  // one whose condition is still false and leave the right one asleep.
  mutable std::condition_variable changed;
  // The three script maps are keyed by method and path without the query, matched exactly.
  std::map<std::pair<std::string, std::string>, std::deque<Reply>> queues;
  std::map<std::pair<std::string, std::string>, Reply> fixed;
  std::map<std::pair<std::string, std::string>, FakeServer::Responder> responders;
  std::vector<RecordedRequest> log;
  // When set, next_token() hands out this token each time instead of a new one.
  std::optional<std::string> issued_token;
  bool stopping = false;
  // Counts calls of release_hanging(). A hanging reply remembers the value it started with and
  // wakes when the number differs.
  std::uint64_t hang_generation = 0;
  std::map<std::string, SignInRecord> sign_ins;  // by polling id
  std::map<std::string, std::size_t> active;  // requests being handled, by path
  std::map<std::string, std::size_t> peak;    // the most at once, by path
  // Names are only added, so a gate once opened stays open for the life of the server.
  std::set<std::string> open_gates;
  std::map<std::string, std::size_t> waiting_at;  // replies held, by gate

  // Counts one request as being handled for its lifetime.
  struct InFlight {
    Impl* impl;
    std::string path;
    // Count and peak change under one lock, so the peak cannot miss an overlap. The guard lives
    // until handle() returns and so covers gates, delays and hangs; the library runs content
    // providers after that, so the time spent sending chunks is not counted.
    InFlight(Impl* i, std::string p) : impl(i), path(std::move(p)) {
      std::lock_guard lock(impl->mutex);
      auto n = ++impl->active[path];
      impl->peak[path] = std::max(impl->peak[path], n);
    }
    ~InFlight() {
      std::lock_guard lock(impl->mutex);
      --impl->active[path];
    }
  };

  // Stores what the login page was called with, for poll_answer() and token_answer() to check
  // later. Absent parameters become empty strings, except connection, which stays unset.
  void record_sign_in_page(const RecordedRequest& req) {
    SignInRecord s;
    s.polling_id = req.param("pid").value_or("");
    s.csrf_token = req.param("csrf_token").value_or("");
    s.challenge = req.param("challenge").value_or("");
    s.challenge_method = req.param("challenge_method").value_or("");
    s.client_id = req.param("client_id").value_or("");
    s.redirect_uri = req.param("redirect_uri").value_or("");
    s.connection = req.param("connection");
    std::lock_guard lock(mutex);
    // std::move is only a cast here, so polling_id is still intact when the key is looked up.
    // Opening the page again with the same polling id replaces the record, including any code
    // already granted.
    sign_ins[s.polling_id] = std::move(s);
  }

  // Answers 204 both for an unknown polling id and for a sign-in not yet completed, so the client
  // keeps polling. Reading the code does not consume it: later polls get the same answer.
  Reply poll_answer(const RecordedRequest& req) {
    std::lock_guard lock(mutex);
    auto it = sign_ins.find(req.param("pid").value_or(""));
    if (it == sign_ins.end() || !it->second.authorization_code) return Reply::empty(204);
    nlohmann::json j = {{"status", "ready"}, {"authorizationCode", *it->second.authorization_code}};
    if (it->second.csrf_echo) j["csrfToken"] = *it->second.csrf_echo;
    return Reply::json(200, j.dump());
  }

  // Redeems an authorization code as an identity provider would, using the record made when the
  // login page was opened. The form is a local copy, so operator[] may turn a missing field into
  // an empty string, which then fails the comparison.
  Reply token_answer(const RecordedRequest& req) {
    auto form = decode_form(req.body);
    std::lock_guard lock(mutex);
    if (form["grant_type"] != "authorization_code") return invalid_grant("unsupported grant type");
    for (auto& [pid, s] : sign_ins) {
      if (!s.authorization_code || *s.authorization_code != form["code"]) continue;
      // Tested before the PKCE and client checks, so a replay is reported as such even when its
      // other fields are wrong.
      if (s.code_redeemed) return invalid_grant("authorization code already used");
      if (s.challenge_method != "S256" || s256(form["code_verifier"]) != s.challenge)
        return invalid_grant("PKCE verification failed");
      if (form["client_id"] != s.client_id) return invalid_grant("client_id mismatch");
      if (form["redirect_uri"] != s.redirect_uri) return invalid_grant("redirect_uri mismatch");
      // Set only after the checks above have passed: a refused attempt leaves the code usable for
      // a correct one.
      s.code_redeemed = true;
      return Reply::json(200,
                         R"({"access_token":"idp-access-token","token_type":"Bearer","expires_in":86400,)"
                         R"("refresh_token":"idp-refresh-token","id_token":"idp-id-token",)"
                         R"("scope":"openid profile email offline_access"})");
    }
    return invalid_grant("unknown authorization code");
  }

  std::string next_token() {
    std::lock_guard lock(mutex);
    if (issued_token) return *issued_token;
    // A new token is valid for one hour, matching the expiresIn that auth_data() states.
    // make_jwt() takes no lock, so calling it with the mutex held cannot deadlock.
    return make_jwt(unix_now() + 3600);
  }

  // Waits real time; false when the server stops meanwhile.
  bool pause(std::chrono::milliseconds d) {
    std::unique_lock lock(mutex);
    // wait_for returns the predicate's value: true means stopping, false means the full time
    // passed, hence the negation. Notifications for other events do not shorten the pause.
    return !changed.wait_for(lock, d, [this] { return stopping; });
  }

  // Takes the oldest queued reply and removes it, so each enqueue() answers one request. Once the
  // queue is empty, later requests fall through to the responder, the fixed reply or the built-in
  // routes.
  std::optional<Reply> scripted(const std::string& method, const std::string& path) {
    std::lock_guard lock(mutex);
    auto key = std::make_pair(method, path);
    if (auto it = queues.find(key); it != queues.end() && !it->second.empty()) {
      Reply r = std::move(it->second.front());
      it->second.pop_front();
      return r;
    }
    return std::nullopt;
  }

  std::optional<Reply> computed_or_fixed(const RecordedRequest& req) {
    // The responder is copied out and called with the mutex released. It may therefore call the
    // server's own methods, such as enqueue() or open_gate(), which would deadlock otherwise, and
    // a slow one does not block other requests.
    FakeServer::Responder responder;
    {
      std::lock_guard lock(mutex);
      auto key = std::make_pair(req.method, req.path);
      if (auto it = responders.find(key); it != responders.end()) responder = it->second;
    }
    if (responder)
      if (auto reply = responder(req)) return reply;
    // Reached when no responder is set or when it returned nothing for this request. The fixed
    // reply is copied, so it serves any number of requests.
    std::lock_guard lock(mutex);
    if (auto it = fixed.find(std::make_pair(req.method, req.path)); it != fixed.end()) return it->second;
    return std::nullopt;
  }

  // Built-in answers, consulted only when no script matched and options.standard_routes is on.
  // Returning nothing leads to the 404 in handle().
  std::optional<Reply> standard(const RecordedRequest& req) {
    const std::string& m = req.method;
    const std::string& p = req.path;
    if (m == "GET" && p == "/api/config/desktop-runtime-config") return Reply::json(200, standard_runtime_config());
    if (m == "GET" && p == "/api/auth/userinfo")
      return Reply::json(200, R"({"id":"user-1","email":"user@example.com","name":"Test User","role":"user"})");
    if (m == "POST" && p == "/api/models/estimate-cost") return Reply::json(200, R"({"estimatedCost":"0.0012"})");
    if (m == "POST" && p == "/api/llm/chat/completions") {
      // Parsing without exceptions turns malformed JSON into a discarded value. That is not an
      // object, so such a body gets the plain answer instead of the stream.
      auto body = nlohmann::json::parse(req.body, nullptr, false);
      if (body.is_object() && body.value("stream", false)) return Reply::sse(kStreamBody);
      return Reply::json(200,
                         R"({"id":"gen-1","choices":[{"message":{"role":"assistant","content":"Hello"},"index":0,)"
                         R"("finish_reason":"stop"}],"created":1700000000,"model":"test/model","object":"chat.completion",)"
                         R"("usage":{"promptTokens":3,"completionTokens":1,"totalTokens":4,"cost":0.0001}})");
    }
    if (m == "POST" && p == "/api/audio/transcriptions") return Reply::json(200, R"({"text":"hello world"})");
    if (m == "POST" && p == "/api/llm/video/analyze")
      return Reply::json(200,
                         R"({"analysis":"A short screen recording.","usage":{"promptTokens":10,"completionTokens":5,)"
                         R"("totalTokens":15}})");
    if (m == "GET" && p == "/auth/auth0/initiate-login") {
      // Recording comes first so that the sign-in is known to complete_sign_in() before the client
      // has the page.
      record_sign_in_page(req);
      Reply r = Reply::text(200, sign_in_page(req));
      r.content_type = "text/html";
      return r;
    }
    if (m == "GET" && p == "/auth0/poll-status") return poll_answer(req);
    if (m == "POST" && p == "/auth0/finalize-login") return Reply::json(200, auth_data(next_token()));
    if (m == "POST" && p == "/api/auth/logout") return Reply::json(200, R"({"success":true})");
    if (m == "POST" && p == "/api/auth0/refresh-app-token") return Reply::json(200, auth_data(next_token()));
    if (m == "POST" && p == "/oauth/token") return token_answer(req);
    if (auto billing = billing_route(req, "http://127.0.0.1:" + std::to_string(port))) return billing;
    // Gets the public object, whose methods lock the mutex themselves; none of it is held at this
    // point.
    if (auto control = remote_control_route(*owner, req)) return control;
    return std::nullopt;
  }

  // Entry point for the library's worker threads, one call per request. The reader is null for GET
  // and OPTIONS, whose handlers receive the body already read.
  void handle(const httplib::Request& hreq, httplib::Response& res, const httplib::ContentReader* reader) {
    InFlight counted(this, hreq.path);
    RecordedRequest req;
    req.method = hreq.method;
    req.path = hreq.path;
    req.target = hreq.target;
    if (auto q = hreq.target.find('?'); q != std::string::npos) req.query = hreq.target.substr(q + 1);
    // emplace keeps the first value of a repeated query parameter, while headers keep their
    // repeats.
    for (const auto& [k, v] : hreq.params) req.params.emplace(k, v);
    for (const auto& [k, v] : hreq.headers) req.headers.emplace_back(k, v);
    req.remote_port = hreq.remote_port;
    if (reader) {
      // The library reports a part's header once and then its content in one or more pieces, so
      // the data is appended to the part added last. For a multipart request req.body stays empty.
      if (hreq.is_multipart_form_data()) {
        (*reader)(
            [&](const httplib::MultipartFormData& part) {
              req.parts.push_back({part.name, part.filename, part.content_type, {}});
              return true;
            },
            [&](const char* data, std::size_t n) {
              if (!req.parts.empty()) req.parts.back().content.append(data, n);
              return true;
            });
      } else {
        (*reader)([&](const char* data, std::size_t n) {
          req.body.append(data, n);
          return true;
        });
      }
    } else {
      req.body = hreq.body;
    }

    // The reply is chosen before the request is logged. Once wait_for_requests() has returned, the
    // scripts for that request are settled, and a new script affects later requests only.
    std::optional<Reply> reply = scripted(req.method, req.path);
    if (!reply) reply = computed_or_fixed(req);
    if (!reply && options.standard_routes) reply = standard(req);
    if (!reply) {
      nlohmann::json j = {{"error_type", "not_found"}, {"message", "No route for " + req.method + " " + req.path}};
      reply = Reply::json(404, j.dump());
    }
    {
      // Logged before respond(), so a test can see a request whose reply is still held, delayed or
      // hanging. The request is moved from here and must not be used below.
      std::lock_guard lock(mutex);
      log.push_back(std::move(req));
    }
    changed.notify_all();
    respond(*reply, res);
  }

  // Waits until the gate is open; false when the server stops meanwhile.
  bool pass_gate(const std::string& gate) {
    std::unique_lock lock(mutex);
    // Makes the waiting reply visible to held(). The count goes down on every way out, including a
    // stop.
    ++waiting_at[gate];
    changed.notify_all();
    changed.wait(lock, [&] { return stopping || open_gates.contains(gate); });
    --waiting_at[gate];
    return !stopping;
  }

  // Runs the reply's steps in a fixed order: gate, delay, hang, then status, headers and body.
  // When the server stops during a wait, it returns without filling in the rest.
  void respond(const Reply& reply, httplib::Response& res) {
    if (!reply.hold_until.empty() && !pass_gate(reply.hold_until)) return;
    if (reply.delay.count() > 0 && !pause(reply.delay)) return;
    if (reply.hang) {
      std::unique_lock lock(mutex);
      // Read under the same lock that the wait uses, so a release cannot slip in between. A reply
      // that starts hanging after release_hanging() waits for the next call.
      auto generation = hang_generation;
      changed.wait(lock, [&] { return stopping || hang_generation != generation; });
      lock.unlock();
      // Dropped without an answer: a provider that fails before writing any byte of the body.
      res.status = 503;
      res.set_content_provider(
          1, "text/plain", [](std::size_t, std::size_t, httplib::DataSink&) { return false; });
      return;
    }
    res.status = reply.status;
    for (const auto& [k, v] : reply.headers) res.set_header(k, v);
    std::string content_type = reply.content_type;
    if (!reply.chunks.empty()) {
      // The provider runs after handle() has returned and its reply is gone, so it needs its own
      // copies.
      auto chunks = reply.chunks;
      auto limit = reply.close_after;
      auto gap = reply.chunk_delay;
      auto rest_gate = reply.rest_held_until;
      // Position and byte count live behind shared pointers so that they carry over between calls,
      // and between copies of the callable.
      auto index = std::make_shared<std::size_t>(0);
      auto sent = std::make_shared<std::size_t>(0);
      res.set_chunked_content_provider(content_type, [this, chunks, limit, gap, rest_gate, index, sent](
                                                         std::size_t, httplib::DataSink& sink) {
        // Checked before the test for the end, so with a single chunk the gate holds back the end
        // of the body. It is passed once, as the index then moves on or the body ends.
        if (*index == 1 && !rest_gate.empty() && !pass_gate(rest_gate)) return false;
        if (*index >= chunks.size()) {
          sink.done();
          return true;
        }
        // The gap goes between chunks: none before the first and none before the end.
        if (*index > 0 && gap.count() > 0 && !pause(gap)) return false;
        std::string piece = chunks[(*index)++];
        if (piece.empty()) return true;  // an empty chunk would end the body early
        // With chunks of 10 and 10 bytes and a limit of 15, the first passes whole (10 < 15) and
        // the second is cut to 15 - 10 = 5. A limit equal to the total sends all bytes but still
        // drops the connection; a larger one has no effect.
        if (limit && *sent + piece.size() >= *limit) {
          piece.resize(*limit - *sent);
          if (!piece.empty()) sink.write(piece.data(), piece.size());
          return false;  // drops the connection before the final chunk
        }
        *sent += piece.size();
        return sink.write(piece.data(), piece.size());
      });
      return;
    }
    if (reply.close_after) {
      std::string body = reply.body;
      std::size_t limit = std::min(*reply.close_after, body.size());
      // The full body size is announced although only limit bytes follow, so the client can tell
      // that the body was cut short. A limit at or past the end cuts nothing.
      res.set_content_provider(body.size(), content_type,
                               [body, limit](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                 // The first call writes up to the limit. The library then asks
                                 // again with offset equal to limit, and false makes it drop the
                                 // connection.
                                 if (offset < limit) {
                                   sink.write(body.data() + offset, limit - offset);
                                   return true;
                                 }
                                 return false;
                               });
      return;
    }
    if (content_type.empty() && reply.body.empty()) return;
    res.set_content(reply.body, content_type.empty() ? "application/octet-stream" : content_type);
  }
};

FakeServer::FakeServer() : FakeServer(Options{}) {}

FakeServer::FakeServer(Options options) : impl_(std::make_unique<Impl>()) {
  Impl& im = *impl_;
  im.options = options;
  // The routes keep this pointer, so the FakeServer must stay at the same address while it runs.
  im.owner = this;
  // A held, delayed or hanging reply blocks its worker, and so does a connection kept alive. Tests
  // with many requests at once need this many threads, or later requests would wait for a free
  // one.
  im.server.new_task_queue = [] { return new httplib::ThreadPool(32); };
  im.server.set_tcp_nodelay(true);  // pieces of a body go out as they are written
  im.server.set_keep_alive_max_count(1000);
  // An idle connection gives its worker back after two seconds.
  im.server.set_keep_alive_timeout(2);
  im.server.set_read_timeout(std::chrono::seconds(10));
  im.server.set_write_timeout(std::chrono::seconds(10));
  // 512 << 20 is 536870912 bytes, or 512 MiB.
  im.server.set_payload_max_length(512ull << 20);

  // Capturing im by reference is sound because Impl lives on the heap and stop() joins the
  // listening thread before it is destroyed.
  auto plain = [&im](const httplib::Request& req, httplib::Response& res) { im.handle(req, res, nullptr); };
  auto with_reader = [&im](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
    im.handle(req, res, &reader);
  };
  const std::string any = "/.*";
  im.server.Get(any, plain);
  im.server.Options(any, plain);
  im.server.Post(any, with_reader);
  im.server.Put(any, with_reader);
  im.server.Patch(any, with_reader);
  im.server.Delete(any, with_reader);

  if (options.port == 0) {
    im.port = im.server.bind_to_any_port("127.0.0.1");
  } else {
    im.port = im.server.bind_to_port("127.0.0.1", options.port) ? options.port : -1;
  }
  // Covers both ways of binding, since failure gives -1 in each. Throwing here, before the thread
  // starts, leaves nothing to join.
  if (im.port <= 0) throw std::runtime_error("fake server: cannot bind 127.0.0.1");
  widen_backlog(im.port);
  im.thread = std::thread([&im] { im.server.listen_after_bind(); });
  // Wait until the accept loop runs, so that the first request does not race the start.
  for (int i = 0; i < 2000 && !im.server.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeServer::~FakeServer() { stop(); }

// Can be called before the destructor, and again by it: the second call finds no joinable thread.
// The log stays readable afterwards, but the server cannot be started again.
void FakeServer::stop() {
  if (!impl_) return;
  {
    std::lock_guard lock(impl_->mutex);
    // Set under the mutex so that a waiting thread cannot miss it between testing its condition
    // and going to sleep. Held replies must wake before the join, which waits for the workers to
    // finish.
    impl_->stopping = true;
  }
  impl_->changed.notify_all();
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::string FakeServer::base_url() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }
int FakeServer::port() const { return impl_->port; }

void FakeServer::enqueue(std::string method, std::string path, Reply reply) {
  std::lock_guard lock(impl_->mutex);
  impl_->queues[{std::move(method), std::move(path)}].push_back(std::move(reply));
}

void FakeServer::set_fixed(std::string method, std::string path, Reply reply) {
  std::lock_guard lock(impl_->mutex);
  impl_->fixed[{std::move(method), std::move(path)}] = std::move(reply);
}

// The responder runs on a worker thread, possibly several at once, so state it shares with the
// test needs its own protection.
void FakeServer::set_responder(std::string method, std::string path, Responder responder) {
  std::lock_guard lock(impl_->mutex);
  impl_->responders[{std::move(method), std::move(path)}] = std::move(responder);
}

// Drops the three kinds of script only; the log, sign-ins, pinned token and opened gates remain.
// Replies already chosen are still sent.
void FakeServer::clear_scripts() {
  std::lock_guard lock(impl_->mutex);
  impl_->queues.clear();
  impl_->fixed.clear();
  impl_->responders.clear();
}

void FakeServer::set_issued_token(std::optional<std::string> token) {
  std::lock_guard lock(impl_->mutex);
  impl_->issued_token = std::move(token);
}

std::vector<RecordedRequest> FakeServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->log;
}

std::vector<RecordedRequest> FakeServer::requests(std::string_view path) const {
  std::lock_guard lock(impl_->mutex);
  std::vector<RecordedRequest> out;
  for (const auto& r : impl_->log)
    if (r.path == path) out.push_back(r);
  return out;
}

std::size_t FakeServer::request_count(std::string_view path) const {
  std::lock_guard lock(impl_->mutex);
  return static_cast<std::size_t>(
      std::count_if(impl_->log.begin(), impl_->log.end(), [&](const RecordedRequest& r) { return r.path == path; }));
}

std::size_t FakeServer::request_count() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->log.size();
}

// n is the total logged for the path since the last clear_log(), not the number of new ones: with
// 2 already there, waiting for one more takes n = 3. Returns false if the timeout passes first.
bool FakeServer::wait_for_requests(std::string_view path, std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, timeout, [&] {
    return static_cast<std::size_t>(std::count_if(impl_->log.begin(), impl_->log.end(),
                                                  [&](const RecordedRequest& r) { return r.path == path; })) >= n;
  });
}

void FakeServer::clear_log() {
  std::lock_guard lock(impl_->mutex);
  impl_->log.clear();
}

// Requests count from their arrival, before they are logged, so this can be 1 while
// request_count() is still 0.
std::size_t FakeServer::in_flight(std::string_view path) const {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->active.find(std::string(path));
  return it == impl_->active.end() ? 0 : it->second;
}

std::size_t FakeServer::peak_in_flight(std::string_view path) const {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->peak.find(std::string(path));
  return it == impl_->peak.end() ? 0 : it->second;
}

void FakeServer::reset_in_flight() {
  std::lock_guard lock(impl_->mutex);
  // Requests still being handled stay in the new peak: with a peak of 5 and 2 active, it restarts
  // at 2, not 0.
  impl_->peak = impl_->active;
}

// Plays the user finishing the login in the browser; the next poll then delivers the code. Returns
// false when no login page was opened with this polling id, so the page request has to come first.
bool FakeServer::complete_sign_in(const std::string& polling_id, std::string code, std::optional<std::string> csrf_echo) {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->sign_ins.find(polling_id);
  if (it == impl_->sign_ins.end()) return false;
  it->second.authorization_code = std::move(code);
  // Without an explicit echo, the token from the login page is returned, as in a correct flow.
  // Passing another value lets a test check that the client rejects a mismatch.
  it->second.csrf_echo = csrf_echo ? std::move(*csrf_echo) : it->second.csrf_token;
  // Completing the same sign-in again grants a fresh, unredeemed code.
  it->second.code_redeemed = false;
  return true;
}

std::optional<SignInRecord> FakeServer::sign_in(const std::string& polling_id) const {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->sign_ins.find(polling_id);
  if (it == impl_->sign_ins.end()) return std::nullopt;
  return it->second;
}

// Frees the replies hanging at this moment; they are dropped, not answered normally.
void FakeServer::release_hanging() {
  {
    std::lock_guard lock(impl_->mutex);
    ++impl_->hang_generation;
  }
  impl_->changed.notify_all();
}

}  // namespace vantrel::fake_server

namespace vantrel::fake_server {

// Lets through the replies waiting at this gate and those that reach it later, so opening it ahead
// of the request also works.
void FakeServer::open_gate(const std::string& name) {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->open_gates.insert(name);
  }
  impl_->changed.notify_all();
}

// How many replies wait at the gate now. A test can poll this to be sure that a reply has got
// there before it opens the gate.
std::size_t FakeServer::held(const std::string& gate) const {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->waiting_at.find(gate);
  return it == impl_->waiting_at.end() ? 0 : it->second;
}

}  // namespace vantrel::fake_server
