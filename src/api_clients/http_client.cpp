/*
 * Runs HTTP requests for coroutines on libcurl, with one thread per client driving a curl multi
 * handle. Both send() and open() go through open_stream(), which checks where a credential would
 * go, has prepare() build the curl handle and posts the transfer to that thread through a locked
 * queue. The curl callbacks then write status, headers and body pieces into a shared State under
 * its mutex and send a notice, and next_chunk() takes the pieces out again. Abort and resume use
 * the same queue, because a running handle belongs to the client's thread. Where both locks are
 * held, the command lock is taken before the state lock.
 */
#include "api_clients/http_client.hpp"

#include <pthread.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <climits>
#include <cstdio>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <type_traits>

#include <boost/asio/error.hpp>
#include <boost/asio/experimental/channel_error.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <boost/url/url.hpp>
#include <curl/curl.h>
#include <fmt/core.h>

#include "runtime/log.hpp"
#include "runtime/runtime.hpp"

namespace vantrel::api_clients {

namespace asio = boost::asio;
using runtime::Task;

namespace {

const log::Logger* logger() { return log::get("app::api_clients::http_client"); }

bool iequals(std::string_view a, std::string_view b) {
  // The size test comes first because this form of std::equal reads as many characters of b as a
  // has. The lambda takes unsigned char because std::tolower is undefined for negative values,
  // which a plain char above 0x7F can be.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

bool istarts_with(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && iequals(text.substr(0, prefix.size()), prefix);
}

// Line ends are stripped at the back only, which is where a header line carries its CRLF. A bare
// "\r\n" therefore becomes empty, and on_header() recognises the end of a header block by that.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// Without query and fragment: what a log line may show of a URL.
std::string loggable_url(std::string_view url) {
  // Without a "?" or "#" the cut is npos, which substr() takes as the whole text.
  auto cut = url.find_first_of("?#");
  return std::string(url.substr(0, cut));
}

// Pieces of a body are handed to a streaming reader through a buffer of this size at most; the
// transfer pauses above it and resumes when the reader has taken half of it.
constexpr std::size_t kHighWater = 1 << 20;
// The gap between the two marks (1,048,576 and 524,288 bytes) keeps a slow reader from pausing and
// resuming the transfer at every piece.
constexpr std::size_t kLowWater = kHighWater / 2;

void global_init() {
  // A function-local static is initialised once, even when several threads create their first
  // client together. The result is kept, so after a failed initialisation every later client fails
  // as well.
  static const CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (code != CURLE_OK) throw std::runtime_error("Failed to create HTTP client");
}

// Maps a curl result to one of the failure kinds; codes not listed stay Transport. The message is
// the transfer's own error buffer when libcurl filled it, since that is more specific, and
// otherwise the general text of the code.
HttpFailure failure_from_curl(CURLcode code, const char* errbuf) {
  std::string text = (errbuf && errbuf[0]) ? std::string(errbuf) : std::string(curl_easy_strerror(code));
  HttpFailureKind kind = HttpFailureKind::Transport;
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      kind = HttpFailureKind::Timeout;
      break;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
      kind = HttpFailureKind::Connect;
      break;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_USE_SSL_FAILED:
      kind = HttpFailureKind::Tls;
      break;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_BAD_FUNCTION_ARGUMENT:
      kind = HttpFailureKind::InvalidRequest;
      break;
    default:
      break;
  }
  // Trailing newlines of libcurl's texts are not part of the message.
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return HttpFailure{kind, std::move(text)};
}

// Encodes for an HTML form body, which differs from encode_query(): a space becomes "+" and "~" is
// escaped. For example "a b&c" gives "a+b%26c".
std::string form_encode(std::string_view s) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // The byte must be unsigned: "&" is 0x26, so the shift gives 2 and the mask gives 6, while a
  // negative char would index outside the hex table.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '*' || c == '-' || c == '.' || c == '_') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

// A CR or LF inside a header name or value would end that line and let the rest count as another
// header, so prepare() rejects it.
bool has_line_break(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

}  // namespace

// ---- settings ------------------------------------------------------------------------------

HttpClientSettings HttpClientSettings::server() {
  // Long limits for slow server work: 10 minutes to connect and 30 minutes in total. Without a
  // pool idle limit prepare() passes LONG_MAX as the connection age, and without a user agent it
  // leaves that option unset, so libcurl sends no User-Agent header.
  HttpClientSettings s;
  s.connect_timeout = std::chrono::seconds(600);
  s.total_timeout = std::chrono::seconds(1800);
  s.tcp_keepalive_idle = std::chrono::seconds(120);
  s.pool_idle_timeout = std::nullopt;
  s.user_agent = std::nullopt;
  return s;
}

HttpClientSettings HttpClientSettings::app_state() {
  // Short limits, so that a caller learns of an unreachable server after 10 seconds. The other
  // settings keep the defaults of the struct.
  HttpClientSettings s;
  s.connect_timeout = std::chrono::seconds(10);
  s.total_timeout = std::chrono::seconds(30);
  return s;
}

// ---- requests ------------------------------------------------------------------------------

std::string_view method_name(HttpMethod m) noexcept {
  switch (m) {
    case HttpMethod::Get: return "GET";
    case HttpMethod::Post: return "POST";
    case HttpMethod::Put: return "PUT";
    case HttpMethod::Patch: return "PATCH";
    case HttpMethod::Delete: return "DELETE";
    case HttpMethod::Head: return "HEAD";
  }
  return "GET";
}

// Names compare without regard to case and the first match wins when a header is repeated. The
// returned view points into the list, so it is valid only until that header is changed or the list
// is altered or destroyed.
std::optional<std::string_view> find_header(const HttpHeaders& headers, std::string_view name) {
  for (const auto& h : headers)
    if (iequals(h.name, name)) return std::string_view(h.value);
  return std::nullopt;
}

MultipartPart MultipartPart::text(std::string name, std::string value) {
  MultipartPart p;
  p.name = std::move(name);
  p.data = std::move(value);
  return p;
}

MultipartPart MultipartPart::bytes(std::string name, std::string data, std::string filename, std::string content_type) {
  MultipartPart p;
  p.name = std::move(name);
  p.data = std::move(data);
  p.filename = std::move(filename);
  p.content_type = std::move(content_type);
  return p;
}

MultipartPart MultipartPart::from_file(std::string name, std::filesystem::path path, std::string content_type,
                                       std::optional<std::string> filename) {
  // The file is not opened here. prepare() checks that it can be read, and libcurl reads its
  // content while sending.
  MultipartPart p;
  p.name = std::move(name);
  // The name is taken before the path is moved from below. Without an explicit name the last path
  // component is used, so "/tmp/a.wav" is sent as "a.wav".
  p.filename = filename ? std::move(*filename) : path.filename().string();
  p.file = std::move(path);
  p.content_type = std::move(content_type);
  return p;
}

HttpRequest HttpRequest::get(std::string url) {
  HttpRequest r;
  r.method = HttpMethod::Get;
  r.url = std::move(url);
  return r;
}

HttpRequest HttpRequest::post(std::string url) {
  HttpRequest r;
  r.method = HttpMethod::Post;
  r.url = std::move(url);
  return r;
}

// Appends without replacing, so setting the same name twice sends two lines. Each builder comes in
// two forms: this one for named requests, and an rvalue one that lets a chain start from a
// temporary such as HttpRequest::get(...).
HttpRequest& HttpRequest::header(std::string name, std::string value) & {
  headers.push_back({std::move(name), std::move(value)});
  return *this;
}
HttpRequest&& HttpRequest::header(std::string name, std::string value) && {
  // Inside an rvalue overload the object is still an lvalue, so this calls the other overload and
  // not itself. The outer move only restores the value category for the next call in the chain.
  return std::move(header(std::move(name), std::move(value)));
}
HttpRequest& HttpRequest::bearer(std::string_view token) & {
  // open_stream() looks for this header name and the "Bearer " prefix to decide that the
  // destination must be checked and how the refusal is worded.
  return header("Authorization", fmt::format("Bearer {}", token));
}
HttpRequest&& HttpRequest::bearer(std::string_view token) && { return std::move(bearer(token)); }
HttpRequest& HttpRequest::credential() & {
  // Marks a request whose secret is not in an Authorization header, where open_stream() could not
  // recognise it. The flag brings the same destination check.
  carries_credential = true;
  return *this;
}
HttpRequest&& HttpRequest::credential() && { return std::move(credential()); }
HttpRequest& HttpRequest::json(std::string text) & {
  // The request holds one body, so the last call among json(), multipart() and form() replaces
  // what an earlier one set.
  body = JsonBody{std::move(text)};
  return *this;
}
HttpRequest&& HttpRequest::json(std::string text) && { return std::move(json(std::move(text))); }
HttpRequest& HttpRequest::multipart(std::vector<MultipartPart> parts) & {
  body = MultipartBody{std::move(parts)};
  return *this;
}
HttpRequest&& HttpRequest::multipart(std::vector<MultipartPart> parts) && {
  return std::move(multipart(std::move(parts)));
}
HttpRequest& HttpRequest::form(std::vector<std::pair<std::string, std::string>> fields) & {
  body = FormBody{std::move(fields)};
  return *this;
}
HttpRequest&& HttpRequest::form(std::vector<std::pair<std::string, std::string>> fields) && {
  return std::move(form(std::move(fields)));
}

// ---- URLs ----------------------------------------------------------------------------------

std::string_view trim_trailing_slashes(std::string_view base) noexcept {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return base;
}

// Keeps the order of the pairs and repeated keys. Everything outside the unreserved characters is
// percent-encoded, so ("q", "a b") and ("q", "c&d") give "q=a%20b&q=c%26d".
std::string encode_query(const std::vector<std::pair<std::string, std::string>>& query) {
  std::string out;
  for (const auto& [k, v] : query) {
    // Testing the output works as a "not the first pair" test because even a pair with an empty
    // key and value has already added its "=".
    if (!out.empty()) out.push_back('&');
    out += boost::urls::encode(k, boost::urls::unreserved_chars);
    out.push_back('=');
    out += boost::urls::encode(v, boost::urls::unreserved_chars);
  }
  return out;
}

std::string build_url(std::string_view base, std::string_view path,
                      const std::vector<std::pair<std::string, std::string>>& query) {
  std::string joined = std::string(trim_trailing_slashes(base)) + std::string(path);
  if (query.empty()) return joined;
  auto parsed = boost::urls::parse_uri_reference(joined);
  if (!parsed) return joined + "?" + encode_query(query);
  boost::urls::url u(*parsed);
  // This sets the whole query, so one already contained in the path is replaced and not extended.
  u.set_encoded_query(encode_query(query));
  return std::string(u.buffer());
}

bool authority_parsed_whole(std::string_view url, std::string_view parsed_authority) noexcept {
  std::size_t start = url.find("//");
  if (start == std::string_view::npos) return true;
  std::string_view rest = url.substr(start + 2);
  return rest.substr(0, rest.find_first_of("/?#")) == parsed_authority;
}

bool is_loopback_host(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (iequals(host, "localhost")) return true;
  if (host == "::1" || iequals(host, "0:0:0:0:0:0:0:1")) return true;
  // 127.0.0.0/8, dotted decimal only.
  unsigned parts[4];
  char tail = 0;
  std::string h(host);
  if (std::sscanf(h.c_str(), "%u.%u.%u.%u%c", &parts[0], &parts[1], &parts[2], &parts[3], &tail) == 4) {
    return parts[0] == 127 && parts[1] < 256 && parts[2] < 256 && parts[3] < 256;
  }
  return false;
}

std::expected<void, std::string> check_credential_destination(std::string_view url, std::string_view what) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return std::unexpected(fmt::format("Refusing to send {}: '{}' is not a valid URL", what,
                                                  loggable_url(url)));
  if (!authority_parsed_whole(url, parsed->encoded_authority()))
    return std::unexpected(fmt::format("Refusing to send {}: '{}' is not a valid URL", what, loggable_url(url)));
  std::string scheme(parsed->scheme());
  std::string host;
  switch (parsed->host_type()) {
    // The parsed address is formatted anew, so a long form such as [0:0:0:0:0:0:0:1] arrives at
    // the host test as ::1, without brackets.
    case boost::urls::host_type::ipv6: host = parsed->host_ipv6_address().to_string(); break;
    case boost::urls::host_type::ipv4: host = parsed->host_ipv4_address().to_string(); break;
    default: host = std::string(parsed->encoded_host()); break;
  }
  if (iequals(scheme, "https")) return {};
  if (iequals(scheme, "http") && is_loopback_host(host)) return {};
  if (iequals(scheme, "http"))
    return std::unexpected(fmt::format(
        "Refusing to send {} over plain http to {}: use an https server URL (plain http is "
        "allowed only for a server on this machine)",
        what, host));
  return std::unexpected(fmt::format("Refusing to send {} with the URL scheme '{}'", what, scheme));
}

std::expected<void, std::string> check_bearer_destination(std::string_view url) {
  return check_credential_destination(url, "a bearer token");
}

// ---- responses and failures ------------------------------------------------------------------

std::string_view reason_phrase(std::uint16_t status) noexcept {
  // A status without an entry gives an empty text, which status_text() relies on: 404 becomes "404
  // Not Found" there, and 599 just "599".
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

std::string status_text(std::uint16_t status) {
  auto phrase = reason_phrase(status);
  if (phrase.empty()) return std::to_string(status);
  return fmt::format("{} {}", status, phrase);
}

std::string_view failure_kind_name(HttpFailureKind kind) noexcept {
  switch (kind) {
    case HttpFailureKind::InvalidRequest: return "invalid request";
    case HttpFailureKind::InsecureDestination: return "insecure destination";
    case HttpFailureKind::Connect: return "connect";
    case HttpFailureKind::Timeout: return "timeout";
    case HttpFailureKind::Tls: return "tls";
    case HttpFailureKind::Transport: return "transport";
  }
  return "transport";
}

AppError HttpFailure::to_app_error() const {
  // A time-out becomes a NetworkError, while connection, TLS and transport failures share
  // HttpError through the default branch. A caller that needs to tell those apart has to look at
  // the kind before converting.
  switch (kind) {
    case HttpFailureKind::InsecureDestination: return AppError::SecurityError(message);
    case HttpFailureKind::InvalidRequest: return AppError::InvalidArgument(message);
    case HttpFailureKind::Timeout: return AppError::NetworkError(message);
    default: return AppError::HttpError(message);
  }
}

// ---- the transfer state ----------------------------------------------------------------------

using Notifier = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// Waits for the transfer's next notice. A cancelled wait ends the way every cancelled wait of the
// runtime ends, with operation_aborted (the channel itself reports channel_cancelled), so callers
// and time-outs recognise it as a cancellation.
Task<void> await_notice(Notifier& notifier) {
  try {
    co_await notifier.async_receive(asio::use_awaitable);
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::experimental::error::channel_cancelled)
      throw boost::system::system_error(asio::error::operation_aborted, "HTTP wait cancelled");
    throw;
  }
}

struct ResponseStream::State {
  // The channel holds one notice. That is enough because a notice carries no data: it only tells
  // the reader to look at the shared fields again.
  explicit State(std::weak_ptr<HttpClient::Impl> client)
      : client(std::move(client)), notifier(runtime::executor(), 1) {}
  ~State() { release_handles(); }

  // When a notice is already waiting, try_send fails and the new one is dropped without loss,
  // since the reader has yet to wake and will then see the latest state. It does not block, so the
  // client's thread can call it from a curl callback.
  void notify() { notifier.try_send(boost::system::error_code{}); }

  // Frees the curl objects; called on the client's thread once the transfer has ended, or by the
  // destructor when the transfer was never started.
  void release_handles() {
    if (mime) curl_mime_free(mime);
    mime = nullptr;
    if (header_list) curl_slist_free_all(header_list);
    header_list = nullptr;
    if (easy) curl_easy_cleanup(easy);
    easy = nullptr;
  }

  // Weak, because the client's running map holds the State: a strong pointer back would form a
  // cycle that keeps the client and its thread alive. It also means that an open stream does not
  // keep its client alive.
  std::weak_ptr<HttpClient::Impl> client;
  Notifier notifier;

  // Owned by the client's thread while the transfer runs.
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  curl_mime* mime = nullptr;
  std::string url;
  // libcurl reads the request body from here during the transfer and makes no copy, so it must
  // stay unchanged until the transfer has ended.
  std::string body;
  std::array<char, CURL_ERROR_SIZE> errbuf{};

  // Shared with the reader, under `mutex`.
  std::mutex mutex;
  // Set before the transfer is posted. When false, on_body() does not pause, because send()
  // collects the whole body in memory anyway.
  bool streaming = false;
  std::uint16_t status = 0;
  HttpHeaders headers;
  // Once true, the status and headers are final: on_header() ignores later lines, and
  // open_stream() may hand out the response.
  bool headers_done = false;
  std::deque<std::string> chunks;
  // The sum of the sizes in chunks. Whoever adds or removes a piece must adjust it under the same
  // lock, or pausing and resuming go wrong.
  std::size_t buffered = 0;
  // Set by on_body() when it refuses a piece and cleared by next_chunk() when it asks for a
  // resume, so each pause leads to one Resume command.
  bool paused = false;
  // Set last in a transfer's life, after which no curl callback touches this object. Pieces may
  // still be waiting in chunks, so readers must empty those before they act on it.
  bool finished = false;
  // Tells the client's thread to drop a transfer whose Add command is still in the queue.
  bool abort_requested = false;
  std::optional<HttpFailure> failure;
};

// ---- the client's thread ---------------------------------------------------------------------

struct HttpClient::Impl {
  enum class Op { Add, Abort, Resume };
  struct Command {
    Op op;
    std::shared_ptr<ResponseStream::State> state;
  };

  explicit Impl(HttpClientSettings s) : settings(std::move(s)) {
    global_init();
    multi = curl_multi_init();
    if (!multi) throw std::runtime_error("Failed to create HTTP client");
    // Lets parallel requests to one host share an HTTP/2 connection.
    curl_multi_setopt(multi, CURLMOPT_PIPELINING, static_cast<long>(CURLPIPE_MULTIPLEX));
    // Started last, because run() uses the multi handle at once and a throw above must not leave a
    // running thread behind.
    thread = std::thread([this] { run(); });
  }

  ~Impl() {
    {
      std::lock_guard lock(command_mutex);
      stopping = true;
    }
    // Wakes the poll, which could otherwise sleep for up to a minute before it sees the stop flag.
    // The join must come before the cleanup, since run() uses the multi handle until it has
    // removed the last transfer.
    curl_multi_wakeup(multi);
    if (thread.joinable()) thread.join();
    curl_multi_cleanup(multi);
  }

  // May be called from any thread. Commands keep their order, so the Abort of a transfer is
  // handled after its Add.
  void post(Op op, std::shared_ptr<ResponseStream::State> state) {
    {
      std::lock_guard lock(command_mutex);
      if (stopping) {
        // Once stopping is set nothing may enter the queue. A refused Add has to be failed here or
        // its task would wait forever; Abort and Resume can be dropped because run() ends every
        // transfer on its way out.
        if (op == Op::Add) fail_unstarted(*state);
        return;
      }
      commands.push_back({op, std::move(state)});
    }
    // The wake-up is not lost when the thread is busy: libcurl remembers it and the next poll
    // returns at once.
    curl_multi_wakeup(multi);
  }

  // Runs on the posting thread with the command lock held and takes the state lock inside it. Code
  // that holds a state lock must therefore not call post(). The curl objects stay with the State,
  // whose destructor frees them.
  static void fail_unstarted(ResponseStream::State& s) {
    {
      std::lock_guard lock(s.mutex);
      s.finished = true;
      s.failure = HttpFailure{HttpFailureKind::Transport, "HTTP client shut down"};
    }
    s.notify();
  }

  void run() {
    pthread_setname_np(pthread_self(), "vantrel-http");
    for (;;) {
      std::deque<Command> batch;
      bool stop = false;
      {
        std::lock_guard lock(command_mutex);
        // Taking the whole queue at once lets the commands run without the lock, so posting tasks
        // do not wait for curl work. The stop flag is read under the same lock, so a batch seen
        // with it contains every command accepted before the stop.
        batch.swap(commands);
        stop = stopping;
      }
      for (auto& c : batch) handle(c);
      if (stop) break;
      int still_running = 0;
      curl_multi_perform(multi, &still_running);
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
        // Both values are passed by copy because finish() removes the handle from the multi
        // handle, which makes msg invalid.
        if (msg->msg == CURLMSG_DONE) finish(msg->easy_handle, msg->data.result);
      }
      // With transfers running libcurl shortens the wait to its own next time-out; with none
      // there is nothing to look at until post() wakes the poll, so an idle client sleeps long.
      curl_multi_poll(multi, nullptr, 0, running.empty() ? 60'000 : 1000, nullptr);
    }
    // Shutting down: every transfer still running ends with a failure.
    auto remaining = std::move(running);
    running.clear();
    running_count = 0;
    for (auto& [easy, state] : remaining) {
      // A handle must leave the multi handle before end_transfer() frees it; the same order holds
      // in finish() and for Abort.
      curl_multi_remove_handle(multi, easy);
      end_transfer(*state, HttpFailure{HttpFailureKind::Transport, "HTTP client shut down"});
    }
    std::deque<Command> batch;
    {
      std::lock_guard lock(command_mutex);
      batch.swap(commands);
    }
    for (auto& c : batch)
      if (c.op == Op::Add) end_transfer(*c.state, HttpFailure{HttpFailureKind::Transport, "HTTP client shut down"});
  }

  void handle(Command& c) {
    auto& s = *c.state;
    switch (c.op) {
      case Op::Add: {
        bool abort_first = false;
        {
          std::lock_guard lock(s.mutex);
          // The awaiting task may have been cancelled before this command was reached. Ending the
          // transfer here means that the request is not sent at all, and the Abort that follows
          // finds no handle and does nothing.
          abort_first = s.abort_requested;
        }
        if (abort_first) {
          end_transfer(s, std::nullopt);
          return;
        }
        CURLMcode rc = curl_multi_add_handle(multi, s.easy);
        if (rc != CURLM_OK) {
          end_transfer(s, HttpFailure{HttpFailureKind::Transport, curl_multi_strerror(rc)});
          return;
        }
        // From here the map keeps the State alive while libcurl holds raw pointers to it, even if
        // the reader has dropped its own reference.
        running.emplace(s.easy, c.state);
        running_count = running.size();
        break;
      }
      case Op::Abort: {
        auto it = running.find(s.easy);
        // An Abort can arrive after the transfer has ended. The handle is then null or no longer
        // in the map, and the command has no effect.
        if (s.easy && it != running.end()) {
          auto keep = it->second;
          running.erase(it);
          running_count = running.size();
          curl_multi_remove_handle(multi, s.easy);
          end_transfer(s, HttpFailure{HttpFailureKind::Transport, "Request aborted"});
          logger()->debug("Transfer aborted: {}", loggable_url(s.url));
        }
        break;
      }
      case Op::Resume: {
        // libcurl may call on_body() from inside this call to deliver the piece it held back. No
        // lock may be held here, since that callback takes the state lock.
        if (s.easy && running.count(s.easy)) curl_easy_pause(s.easy, CURLPAUSE_CONT);
        break;
      }
    }
  }

  void finish(CURL* easy, CURLcode code) {
    auto it = running.find(easy);
    if (it == running.end()) return;
    auto state = it->second;
    running.erase(it);
    running_count = running.size();
    curl_multi_remove_handle(multi, easy);
    long status = 0;
    // Must be read before end_transfer() frees the handle.
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    std::optional<HttpFailure> failure;
    if (code != CURLE_OK) failure = failure_from_curl(code, state->errbuf.data());
    {
      std::lock_guard lock(state->mutex);
      // Covers a successful transfer for which on_header() did not complete the header block, so
      // that the status is still set when the task wakes.
      if (code == CURLE_OK && status > 0) {
        state->status = static_cast<std::uint16_t>(status);
        state->headers_done = true;
      }
    }
    end_transfer(*state, std::move(failure));
  }

  static void end_transfer(ResponseStream::State& s, std::optional<HttpFailure> failure) {
    // The curl objects go first, so a reader that sees finished can rely on libcurl having let go
    // of the buffers. The state lock is not needed for this, because only the client's thread uses
    // these pointers now.
    s.release_handles();
    {
      std::lock_guard lock(s.mutex);
      s.finished = true;
      // The first failure is kept, so a later and more general one does not hide the cause.
      if (failure && !s.failure) s.failure = std::move(failure);
    }
    s.notify();
  }

  HttpClientSettings settings;
  CURLM* multi = nullptr;
  std::thread thread;
  std::mutex command_mutex;
  std::deque<Command> commands;
  bool stopping = false;
  // Transfers in the multi handle; touched only by the client's thread.
  std::map<CURL*, std::shared_ptr<ResponseStream::State>> running;
  std::atomic<std::size_t> running_count{0};  // running.size(), readable from any thread
};

namespace {

// libcurl calls this once per header line, on the client's thread. It must return the full byte
// count, because any other value makes libcurl fail the transfer.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* s = static_cast<ResponseStream::State*>(user);
  std::string_view line(data, size * count);
  bool ready = false;
  {
    std::lock_guard lock(s->mutex);
    // Trailers after a chunked body are not headers of the response.
    if (s->headers_done) return size * count;
    if (line.starts_with("HTTP/")) {
      // A new status line: an interim 1xx answer before the final one starts the list afresh.
      auto sp = line.find(' ');
      unsigned code = 0;
      // Reads the three characters after the first space: "HTTP/1.1 200 OK" and "HTTP/2 200" both
      // give 200. A line without a number leaves the code at 0.
      if (sp != std::string_view::npos) std::sscanf(std::string(line.substr(sp + 1, 3)).c_str(), "%u", &code);
      s->status = static_cast<std::uint16_t>(code);
      s->headers.clear();
    } else if (trim(line).empty()) {
      // The blank line after an interim answer such as 103 does not end the headers; only a status
      // of 200 or more does.
      if (s->status >= 200 && !s->headers_done) {
        s->headers_done = true;
        ready = true;
      }
    } else {
      auto colon = line.find(':');
      if (colon != std::string_view::npos) {
        s->headers.push_back({std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1)))});
      }
    }
  }
  // Sent after the lock is released, so the woken task does not run straight into it. Single
  // header lines send no notice, as nobody waits for them.
  if (ready) s->notify();
  return size * count;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* s = static_cast<ResponseStream::State*>(user);
  size_t n = size * count;
  {
    std::lock_guard lock(s->mutex);
    // The test comes before the piece is added, so a buffer just below the mark still takes one
    // whole piece and goes above it; the next call then pauses.
    if (s->streaming && s->buffered >= kHighWater) {
      s->paused = true;
      // This value tells libcurl that nothing was consumed. It delivers the same bytes again after
      // the resume, so they must not be stored here as well.
      return CURL_WRITEFUNC_PAUSE;
    }
    s->headers_done = true;
    s->chunks.emplace_back(data, n);
    s->buffered += n;
  }
  s->notify();
  return n;
}

// Builds the curl handle of a request; nothing is sent yet.
HttpResult<void> prepare(ResponseStream::State& s, HttpRequest& request, const HttpClientSettings& settings) {
  for (const auto& h : request.headers) {
    if (h.name.empty() || has_line_break(h.name) || has_line_break(h.value) || h.name.find(':') != std::string::npos)
      return std::unexpected(HttpFailure{HttpFailureKind::InvalidRequest,
                                         "Invalid header name or value in request"});
  }
  CURL* easy = curl_easy_init();
  if (!easy) return std::unexpected(HttpFailure{HttpFailureKind::InvalidRequest, "Failed to create HTTP request"});
  // Stored at once, like the mime handle below, so that the State's destructor frees it on every
  // early return.
  s.easy = easy;
  s.url = std::move(request.url);

  curl_easy_setopt(easy, CURLOPT_URL, s.url.c_str());
  curl_easy_setopt(easy, CURLOPT_PRIVATE, &s);
  // Keeps libcurl from using signals for time-outs, which does not work in a program with several
  // threads.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  // Otherwise the answer of a proxy to CONNECT would reach on_header(), and its 200 with a blank
  // line would be taken for the response.
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // Redirects come back as ordinary responses. The credential check looked at this one URL, and
  // following a redirect would contact an address that it has not seen.
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  // libcurl copies string options but keeps bare pointers to this buffer, the callback data and
  // the body. They all live in the State, which therefore must not move or go away while the
  // transfer runs.
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, s.errbuf.data());
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &s);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &s);
  // A time-out is raised to at least 1 ms because 0 has another meaning for libcurl: its default
  // for connecting and no limit at all for the total.
  if (settings.connect_timeout)
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::max<long long>(1, settings.connect_timeout->count())));
  // A time-out of the request takes the place of the client's total and may be longer or shorter.
  auto total = request.timeout ? request.timeout : settings.total_timeout;
  if (total) curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<long long>(1, total->count())));
  if (settings.tcp_keepalive_idle) {
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPIDLE, static_cast<long>(settings.tcp_keepalive_idle->count()));
  }
  // libcurl closes pooled connections idle for more than 118 s unless told otherwise.
  long max_age = settings.pool_idle_timeout ? static_cast<long>(settings.pool_idle_timeout->count()) : LONG_MAX;
  curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN, max_age);
  if (settings.user_agent) curl_easy_setopt(easy, CURLOPT_USERAGENT, settings.user_agent->c_str());
  if (settings.ca_bundle) curl_easy_setopt(easy, CURLOPT_CAINFO, settings.ca_bundle->c_str());

  // A Content-Type set by the caller wins, so none is added below in that case.
  bool has_content_type = find_header(request.headers, "Content-Type").has_value();
  std::vector<std::string> extra;
  bool has_body = false;
  std::visit(
      [&](auto& body) {
        using B = std::decay_t<decltype(body)>;
        if constexpr (std::is_same_v<B, RawBody>) {
          s.body = std::move(body.bytes);
          has_body = true;
          // In libcurl's header list a name with a colon and no value removes that header. A raw
          // body without a type is therefore sent without one, and not with the form type that
          // libcurl adds to a POST.
          if (!has_content_type) extra.push_back(body.content_type.empty() ? "Content-Type:" : "Content-Type: " + body.content_type);
        } else if constexpr (std::is_same_v<B, JsonBody>) {
          s.body = std::move(body.text);
          has_body = true;
          if (!has_content_type) extra.push_back("Content-Type: application/json");
        } else if constexpr (std::is_same_v<B, FormBody>) {
          std::string out;
          for (const auto& [k, v] : body.fields) {
            if (!out.empty()) out.push_back('&');
            out += form_encode(k);
            out.push_back('=');
            out += form_encode(v);
          }
          s.body = std::move(out);
          has_body = true;
          if (!has_content_type) extra.push_back("Content-Type: application/x-www-form-urlencoded");
        }
      },
      request.body);

  if (auto* mp = std::get_if<MultipartBody>(&request.body)) {
    s.mime = curl_mime_init(easy);
    for (auto& part : mp->parts) {
      curl_mimepart* p = curl_mime_addpart(s.mime);
      curl_mime_name(p, part.name.c_str());
      if (part.file) {
        // Opening the file now reports a missing upload before anything is sent. Directories need
        // their own test, since opening one for reading can succeed.
        std::ifstream probe(*part.file, std::ios::binary);
        if (!probe || std::filesystem::is_directory(*part.file))
          return std::unexpected(HttpFailure{HttpFailureKind::InvalidRequest,
                                             fmt::format("Cannot read upload file {}", part.file->string())});
        if (curl_mime_filedata(p, part.file->c_str()) != CURLE_OK)
          return std::unexpected(HttpFailure{HttpFailureKind::InvalidRequest,
                                             fmt::format("Cannot read upload file {}", part.file->string())});
      } else {
        curl_mime_data(p, part.data.data(), part.data.size());
      }
      // Must come after curl_mime_filedata(), which sets the file name itself from the path.
      if (part.filename) curl_mime_filename(p, part.filename->c_str());
      if (part.content_type && curl_mime_type(p, part.content_type->c_str()) != CURLE_OK)
        return std::unexpected(HttpFailure{HttpFailureKind::InvalidRequest,
                                           fmt::format("Invalid mime type: {}", *part.content_type)});
    }
    curl_easy_setopt(easy, CURLOPT_MIMEPOST, s.mime);
    has_body = true;
  }

  switch (request.method) {
    case HttpMethod::Get:
      curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
      break;
    case HttpMethod::Head:
      curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
      break;
    case HttpMethod::Post:
      // A multipart body already turns the request into a POST through CURLOPT_MIMEPOST.
      if (!s.mime) curl_easy_setopt(easy, CURLOPT_POST, 1L);
      break;
    default:
      // Replaces only the method word in the request line. The body options below still decide how
      // a body is sent, which is how PUT and PATCH carry one. libcurl copies the string, so the
      // temporary is enough.
      curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, std::string(method_name(request.method)).c_str());
      break;
  }
  if (!s.mime && (has_body || request.method == HttpMethod::Post)) {
    // With the size given, a body may contain NUL bytes; without it libcurl would measure the text
    // with strlen. A POST without a body sends a length of 0.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(s.body.size()));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, s.body.c_str());
    // A body-less POST carries no Content-Type of libcurl's choosing.
    if (!has_body && !has_content_type) extra.push_back("Content-Type:");
  }
  // Removes the "Expect: 100-continue" header, with which libcurl would wait for the server's
  // go-ahead before it sends a larger body.
  if (has_body || request.method == HttpMethod::Post) extra.push_back("Expect:");

  for (const auto& h : request.headers) {
    // An empty value needs the form "Name;", because libcurl reads "Name:" as an order to leave
    // the header out.
    std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
    s.header_list = curl_slist_append(s.header_list, line.c_str());
  }
  for (const auto& line : extra) s.header_list = curl_slist_append(s.header_list, line.c_str());
  if (s.header_list) curl_easy_setopt(easy, CURLOPT_HTTPHEADER, s.header_list);
  return {};
}

// Aborts the transfer when the awaiting task is cancelled or fails before handing it on.
struct AbortGuard {
  std::shared_ptr<ResponseStream::State> state;
  ~AbortGuard() {
    // A guard without a state does nothing; open_stream() disarms it that way once the stream has
    // taken over.
    if (!state) return;
    bool done = false;
    {
      std::lock_guard lock(state->mutex);
      done = state->finished;
      // Set even when the Abort below follows, because the Add may still be queued, and its
      // handler tests this flag before it starts the transfer.
      state->abort_requested = true;
    }
    if (done) return;
    // If the client is gone, its thread has already ended every transfer. The state lock was
    // released above, since post() takes the command lock.
    if (auto client = state->client.lock()) client->post(HttpClient::Impl::Op::Abort, state);
  }
};

}  // namespace

// ---- ResponseStream --------------------------------------------------------------------------

ResponseStream::ResponseStream(std::shared_ptr<State> state) : state_(std::move(state)) {
  // The reader saw the end of the header block before the stream was made.
  std::lock_guard lock(state_->mutex);
  // Copies, so that status() and headers() can be read without the lock while the body is still
  // arriving.
  status_ = state_->status;
  headers_ = state_->headers;
}
ResponseStream::ResponseStream(ResponseStream&&) noexcept = default;
ResponseStream& ResponseStream::operator=(ResponseStream&& other) noexcept {
  // Assigning a stream to itself would otherwise abort its own transfer. For another stream, the
  // transfer held so far is aborted before the new one is taken.
  if (this != &other) {
    abort();
    state_ = std::move(other.state_);
    status_ = other.status_;
    headers_ = std::move(other.headers_);
  }
  return *this;
}
ResponseStream::~ResponseStream() { abort(); }

std::uint16_t ResponseStream::status() const noexcept { return status_; }

const HttpHeaders& ResponseStream::headers() const noexcept { return headers_; }

void ResponseStream::abort() noexcept {
  if (!state_) return;
  // Moving the state into the guard empties this stream, so a second abort() does nothing, and the
  // guard posts the Abort as it leaves the scope. For a finished transfer the guard posts nothing.
  AbortGuard guard{std::move(state_)};
}

// Gives the next piece, an empty optional at the end of the body, or the failure. A notice wakes a
// single waiter, so one task at a time may read a stream.
Task<HttpResult<std::optional<std::string>>> ResponseStream::next_chunk() {
  // The local copy keeps the State alive if the stream is moved or aborted while this call waits.
  auto s = state_;
  if (!s) co_return std::unexpected(HttpFailure{HttpFailureKind::Transport, "Response stream was closed"});
  for (;;) {
    std::optional<std::string> chunk;
    bool resume = false;
    bool finished = false;
    std::optional<HttpFailure> failure;
    {
      std::lock_guard lock(s->mutex);
      // Pieces come before the end: data that arrived ahead of a failure is still delivered, and
      // the failure follows on a later call.
      if (!s->chunks.empty()) {
        chunk = std::move(s->chunks.front());
        s->chunks.pop_front();
        s->buffered -= chunk->size();
        // With 1,048,576 bytes buffered in pieces of 16,384, the resume is asked for after 32
        // pieces, when 524,288 bytes are left.
        if (s->paused && s->buffered <= kLowWater) {
          s->paused = false;
          resume = true;
        }
      } else if (s->finished) {
        finished = true;
        failure = s->failure;
      }
    }
    if (chunk) {
      // Posting takes the client's command lock, so it happens after the state lock is released.
      if (resume) {
        if (auto client = s->client.lock()) client->post(HttpClient::Impl::Op::Resume, s);
      }
      co_return chunk;
    }
    if (finished) {
      if (failure) co_return std::unexpected(std::move(*failure));
      co_return std::optional<std::string>{};
    }
    // The lock is released before waiting. A notice sent between the check and the wait stays in
    // the channel, and a stale one only costs another turn of the loop.
    co_await await_notice(s->notifier);
  }
}

Task<HttpResult<std::string>> ResponseStream::read_all() {
  std::string out;
  for (;;) {
    auto chunk = co_await next_chunk();
    // A failure in the middle discards what was read, so a caller does not mistake a part of the
    // body for the whole.
    if (!chunk) co_return std::unexpected(chunk.error());
    if (!*chunk) co_return out;
    out += **chunk;
  }
}

// ---- HttpClient ------------------------------------------------------------------------------

HttpClient::HttpClient(HttpClientSettings settings) : impl_(std::make_shared<Impl>(std::move(settings))) {}
HttpClient::~HttpClient() = default;

const HttpClientSettings& HttpClient::settings() const noexcept { return impl_->settings; }

std::size_t HttpClient::active_transfers() const {
  // Follows the client's thread and not the callers: a request just posted counts only after its
  // Add command has been handled.
  return impl_->running_count.load();
}

// Returns once the headers are complete, not the body. The client is taken as a shared pointer by
// value, so it stays alive while this coroutine waits.
Task<HttpResult<ResponseStream>> HttpClient::open_stream(std::shared_ptr<Impl> impl, HttpRequest request,
                                                       bool streaming) {
  // Any Authorization header (bearer or other) and any request marked as carrying a credential.
  const char* credential = request.carries_credential ? "a credential" : nullptr;
  for (const auto& h : request.headers)
    if (iequals(h.name, "Authorization")) credential = istarts_with(h.value, "Bearer ") ? "a bearer token" : "a credential";
  // Checked before any handle exists, so a refused request opens no connection.
  if (credential) {
    if (auto ok = check_credential_destination(request.url, credential); !ok) {
      logger()->error("{}", ok.error());
      co_return std::unexpected(HttpFailure{HttpFailureKind::InsecureDestination, ok.error()});
    }
  }
  auto state = std::make_shared<ResponseStream::State>(impl);
  state->streaming = streaming;
  // Copied now because prepare() moves the URL out of the request.
  std::string shown = loggable_url(request.url);
  HttpMethod method = request.method;
  if (auto prepared = prepare(*state, request, impl->settings); !prepared) co_return std::unexpected(prepared.error());
  logger()->debug("{} {}", method_name(method), shown);

  // Armed before the transfer is posted: if the wait below is cancelled it throws, and the guard
  // then aborts the transfer while the coroutine unwinds.
  AbortGuard guard{state};
  impl->post(HttpClient::Impl::Op::Add, state);
  for (;;) {
    {
      std::lock_guard lock(state->mutex);
      // Tested before finished, so a transfer that breaks after its headers still yields a stream,
      // and the failure is reported by next_chunk().
      if (state->headers_done) break;
      if (state->finished) {
        if (state->failure) {
          logger()->debug("{} {} failed: {}", method_name(method), shown, state->failure->message);
          co_return std::unexpected(*state->failure);
        }
        break;
      }
    }
    co_await await_notice(state->notifier);
  }
  // From here the stream's own destructor is responsible for the abort; an armed guard would
  // cancel the transfer on return.
  guard.state.reset();
  co_return ResponseStream(std::move(state));
}

Task<HttpResult<ResponseStream>> HttpClient::open(HttpRequest request) {
  co_return co_await open_stream(impl_, std::move(request), true);
}

Task<HttpResult<HttpResponse>> HttpClient::send(HttpRequest request) {
  // Opened without streaming, so the transfer is not held back by the buffer limit while the body
  // is collected.
  auto stream = co_await open_stream(impl_, std::move(request), false);
  if (!stream) co_return std::unexpected(stream.error());
  HttpResponse response;
  auto body = co_await stream->read_all();
  // A failure while reading the body fails the whole call, even though a status had already
  // arrived.
  if (!body) co_return std::unexpected(body.error());
  response.status = stream->status();
  response.headers = stream->headers();
  response.body = std::move(*body);
  co_return response;
}

}  // namespace vantrel::api_clients
