#pragma once
// The HTTP client of the program, on libcurl: one multi handle per client drives all of its
// transfers from one thread of its own, so the client's requests share a pool of connections
// (HTTP/1.1 keep-alive, HTTP/2 multiplexing over TLS). Requests are awaited as coroutines:
//
//   auto client = std::make_shared<HttpClient>(HttpClientSettings::server());
//   auto reply = co_await client->send(HttpRequest::get(url).header("X-Title", "Vantrel Desktop"));
//   if (!reply) log->warn("{}", reply.error().message);
//
// `send` reads the whole body; `open` returns as soon as the status and headers are in and lets
// the caller pull the body piece by piece (server-sent events, large downloads). Cancelling the
// awaiting task (a time-out racing it, the task being stopped) aborts the transfer and closes its
// connection; a streamed response that is dropped does the same.
//
// A request that carries a credential (an Authorization header, or a body or query marked with
// `credential()`: sign-in codes, identity-provider and refresh tokens) goes only to an https URL
// or to plain http on a loopback address (judged on the host libcurl itself reads from the URL);
// any other destination is refused before anything is sent. A request to this machine never
// goes through a proxy, so plain http credentials stay on it.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "error/app_error.hpp"
#include "runtime/task.hpp"

namespace vantrel::api_clients {

using Milliseconds = std::chrono::milliseconds;

// ---- settings ------------------------------------------------------------------------------

struct HttpClientSettings {
  // Time to set up a connection (TCP and TLS); none: libcurl's default of 300 s.
  std::optional<Milliseconds> connect_timeout;
  // Time for a whole request, from sending until the body has been read; none: no limit.
  std::optional<Milliseconds> total_timeout;
  // TCP keep-alive probes after this idle time; none: keep-alive off.
  std::optional<std::chrono::seconds> tcp_keepalive_idle;
  // How long an idle pooled connection is kept for reuse; none: until the server closes it.
  std::optional<std::chrono::seconds> pool_idle_timeout;
  // A User-Agent header for every request; none: the header is not sent.
  std::optional<std::string> user_agent;
  // A CA bundle instead of the system trust store (tests of TLS only).
  std::optional<std::filesystem::path> ca_bundle;

  // Proxies come from the environment (http_proxy, https_proxy, all_proxy, no_proxy), except
  // for a request to this machine (connects_to_this_machine), which never goes through one;
  // certificates are checked against the system trust store; redirects are not followed.

  // The clients of the maker's server: 600 s to connect, 1800 s per request, TCP keep-alive
  // after 120 s idle, pooled connections kept until the server closes them, no User-Agent.
  static HttpClientSettings server();
  // The shared client of the application state: 10 s to connect, 30 s per request.
  static HttpClientSettings app_state();
  // Library defaults: no request time-out (streamed answers that last as long as the server
  // keeps them open).
  static HttpClientSettings defaults() { return {}; }
};

// ---- requests ------------------------------------------------------------------------------

enum class HttpMethod { Get, Post, Put, Patch, Delete, Head };
std::string_view method_name(HttpMethod m) noexcept;

struct HttpHeader {
  std::string name;
  std::string value;
  friend bool operator==(const HttpHeader&, const HttpHeader&) = default;
};
using HttpHeaders = std::vector<HttpHeader>;

// The first header of that name (ASCII case-insensitive).
std::optional<std::string_view> find_header(const HttpHeaders& headers, std::string_view name);

// One part of a multipart/form-data body. Parts are sent in the order given.
struct MultipartPart {
  std::string name;
  std::string data;                           // a text value or in-memory file bytes
  std::optional<std::filesystem::path> file;  // read from disk while sending, when set
  std::optional<std::string> filename;
  std::optional<std::string> content_type;

  static MultipartPart text(std::string name, std::string value);
  static MultipartPart bytes(std::string name, std::string data, std::string filename, std::string content_type);
  // Streams the file's bytes from disk; the file name defaults to the path's last component.
  static MultipartPart from_file(std::string name, std::filesystem::path path, std::string content_type,
                                 std::optional<std::string> filename = std::nullopt);
};

struct NoBody {};
struct RawBody {
  std::string bytes;
  std::string content_type;  // empty: no Content-Type header
};
// A JSON text; "Content-Type: application/json" is added unless the request sets its own.
struct JsonBody {
  std::string text;
};
// application/x-www-form-urlencoded (space as "+").
struct FormBody {
  std::vector<std::pair<std::string, std::string>> fields;
};
struct MultipartBody {
  std::vector<MultipartPart> parts;
};
using HttpBody = std::variant<NoBody, RawBody, JsonBody, FormBody, MultipartBody>;

struct HttpRequest {
  HttpMethod method = HttpMethod::Get;
  std::string url;
  HttpHeaders headers;  // sent in this order
  HttpBody body;
  // Replaces the client's total time-out for this request.
  std::optional<Milliseconds> timeout;
  // The URL or the body holds a credential: the destination rule of bearer tokens applies.
  bool carries_credential = false;

  static HttpRequest get(std::string url);
  static HttpRequest post(std::string url);
  HttpRequest& header(std::string name, std::string value) &;
  HttpRequest&& header(std::string name, std::string value) &&;
  // Adds "Authorization: Bearer {token}".
  HttpRequest& bearer(std::string_view token) &;
  HttpRequest&& bearer(std::string_view token) &&;
  // Marks the request as carrying a credential in its URL or body.
  HttpRequest& credential() &;
  HttpRequest&& credential() &&;
  HttpRequest& json(std::string text) &;
  HttpRequest&& json(std::string text) &&;
  HttpRequest& multipart(std::vector<MultipartPart> parts) &;
  HttpRequest&& multipart(std::vector<MultipartPart> parts) &&;
  HttpRequest& form(std::vector<std::pair<std::string, std::string>> fields) &;
  HttpRequest&& form(std::vector<std::pair<std::string, std::string>> fields) &&;
};

// ---- URLs ----------------------------------------------------------------------------------

// The base with every trailing "/" removed.
std::string_view trim_trailing_slashes(std::string_view base) noexcept;
// base (trailing "/" removed) + path + "?" + the pairs percent-encoded (space as %20; every byte
// outside A-Z a-z 0-9 - . _ ~ encoded), no "?" when there are no pairs.
std::string build_url(std::string_view base, std::string_view path,
                      const std::vector<std::pair<std::string, std::string>>& query = {});
// The query part alone ("a=1&b=x%20y").
std::string encode_query(const std::vector<std::pair<std::string, std::string>>& query);

// Boost.URL 1.81 can stop early inside a host that begins like an IPv4 address
// ("http://127.0.0.1.example.com/" read as host 127.0.0.1 and path ".example.com/"). True when
// the parsed authority is the whole text between "//" and the first "/", "?" or "#" (or there is
// no authority); a URL for which this is false must not be trusted for its host.
bool authority_parsed_whole(std::string_view url, std::string_view parsed_authority) noexcept;

// How libcurl's URL parser reads a URL that a transfer is given: the scheme (lower case) and the
// host it connects to, decoded and normalised ("http://0127.0.0.1/" has the host 87.0.0.1,
// "http://127.1/" 127.0.0.1, "http://[0:0:0:0:0:0:0:1]/" [::1]), and whether an IPv6 zone id
// follows the host. None when libcurl does not take the URL as written (no scheme, a space, a
// bad host or port, a NUL byte).
struct CurlUrlReading {
  std::string scheme;
  std::string host;  // IPv6 in brackets
  bool zone_id = false;
};
std::optional<CurlUrlReading> curl_url_reading(std::string_view url);

// Hosts in the form libcurl gives them that are this machine: "localhost" (any case), an IPv4
// address that inet_pton reads as 127.0.0.0/8 and the IPv6 address ::1 (brackets optional).
// Other spellings ("localhost.", "127.1", "::ffff:127.0.0.1", a zone id) are not.
bool is_loopback_host(std::string_view host);
// Whether libcurl connects to this machine for this URL: its reading of the host is a loopback
// host without a zone id. Requests to such a URL never go through a proxy.
bool connects_to_this_machine(std::string_view url);
// The URLs that may receive credentials over plain http: libcurl connects to this machine, and
// the host as written (read by Boost.URL) is already a loopback host, so that a spelling that
// libcurl happens to read as this machine ("127.1", "0x7f.0.0.1", "2130706433") is refused
// as well.
bool is_loopback_url(std::string_view url);
// Whether a bearer token may be sent to this URL: https, or http with is_loopback_url. Other
// URLs get a message that says why (naming the host libcurl would connect to).
std::expected<void, std::string> check_bearer_destination(std::string_view url);
// The same rule for any credential; `what` names it in the message ("a bearer token",
// "a credential").
std::expected<void, std::string> check_credential_destination(std::string_view url, std::string_view what);
// A server base address taken from the user, the settings or the environment: the rule of
// check_credential_destination, and no query or fragment (the clients append paths to it).
std::expected<void, std::string> check_server_address(std::string_view url);

// ---- responses and failures ------------------------------------------------------------------

// The standard reason phrase ("Service Unavailable"), or "" for an unknown status.
std::string_view reason_phrase(std::uint16_t status) noexcept;
// "503 Service Unavailable"; "599" for a status without a phrase.
std::string status_text(std::uint16_t status);

struct HttpResponse {
  std::uint16_t status = 0;
  HttpHeaders headers;
  std::string body;

  bool ok() const noexcept { return status >= 200 && status < 300; }
  std::optional<std::string_view> header(std::string_view name) const { return find_header(headers, name); }
};

enum class HttpFailureKind {
  InvalidRequest,       // the request could not be built (bad URL, unreadable upload file)
  InsecureDestination,  // a bearer token to a destination that may not receive it; nothing sent
  Connect,              // name resolution or connection set-up failed
  Timeout,              // the connect or total time-out ran out
  Tls,                  // TLS handshake or certificate check failed
  Transport,            // the connection failed while sending or receiving (dropped, reset, cut body)
};
std::string_view failure_kind_name(HttpFailureKind kind) noexcept;

struct HttpFailure {
  HttpFailureKind kind;
  std::string message;  // the client's own text, without the request's headers or body

  // A failure on the network (the request may have reached the server); InvalidRequest and
  // InsecureDestination are failures before anything was sent.
  bool is_transport() const noexcept {
    return kind != HttpFailureKind::InvalidRequest && kind != HttpFailureKind::InsecureDestination;
  }
  // What the request ran into, for AppError::cause: Connect, Timeout, Tls or Transport; none for
  // a request that was never sent (InvalidRequest, InsecureDestination).
  std::optional<RequestCause> cause() const noexcept;
  // The AppError that stands for this failure when a caller has no text of its own:
  // SecurityError for an insecure destination, InvalidArgument for a bad request, NetworkError
  // for a time-out, HttpError otherwise; the message is the failure's text, the cause `cause()`.
  AppError to_app_error() const;
  // The caller's own error for this failure, with `cause()` attached.
  AppError annotate(AppError error) const { return std::move(error).with_cause_if_none(cause()); }
};

template <typename T>
using HttpResult = std::expected<T, HttpFailure>;

class HttpClient;

// A response whose body is still arriving. Move-only; destroying it (or `abort`) stops the
// transfer and closes its connection unless the body has been read to its end.
class ResponseStream {
 public:
  ResponseStream(ResponseStream&&) noexcept;
  ResponseStream& operator=(ResponseStream&&) noexcept;
  ResponseStream(const ResponseStream&) = delete;
  ResponseStream& operator=(const ResponseStream&) = delete;
  ~ResponseStream();

  std::uint16_t status() const noexcept;
  const HttpHeaders& headers() const noexcept;
  std::optional<std::string_view> header(std::string_view name) const { return find_header(headers(), name); }

  // The next piece of the body as it arrived; none once the body is complete. A connection that
  // ends before the body is complete gives a Transport failure.
  runtime::Task<HttpResult<std::optional<std::string>>> next_chunk();
  // The rest of the body.
  runtime::Task<HttpResult<std::string>> read_all();
  void abort() noexcept;

  struct State;

 private:
  friend class HttpClient;
  explicit ResponseStream(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
  // Final once the stream exists; kept here so that they stay readable after `abort`.
  std::uint16_t status_ = 0;
  HttpHeaders headers_;
};

class HttpClient {
 public:
  // Fails (throws std::runtime_error "Failed to create HTTP client") only when libcurl or its
  // TLS back-end cannot be set up.
  explicit HttpClient(HttpClientSettings settings = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  const HttpClientSettings& settings() const noexcept;

  // Sends the request and reads the whole body.
  runtime::Task<HttpResult<HttpResponse>> send(HttpRequest request);
  // Sends the request and returns once the status and headers are in.
  runtime::Task<HttpResult<ResponseStream>> open(HttpRequest request);

  // Transfers currently running on this client (for tests and diagnostics).
  std::size_t active_transfers() const;

  struct Impl;

 private:
  static runtime::Task<HttpResult<ResponseStream>> open_stream(std::shared_ptr<Impl> impl, HttpRequest request,
                                                               bool streaming);
  std::shared_ptr<Impl> impl_;
};

}  // namespace vantrel::api_clients
