// Requests: the settings of a client, the request builders, URLs and their queries, and the curl
// handle that a request becomes (headers, the body's encodings, multipart uploads).
#include "api_clients/http_client.hpp"

#include <algorithm>
#include <cctype>
#include <climits>
#include <fstream>
#include <type_traits>

#include <boost/url/encode.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <boost/url/url.hpp>
#include <fmt/core.h>

#include "api_clients/http_transfer.hpp"

namespace vantrel::api_clients {

// ---- what the client's files share -----------------------------------------------------------

namespace detail {

const log::Logger* logger() { return log::get("app::api_clients::http_client"); }

// Lengths are compared first, so std::equal cannot read past the end of b. The lambda takes
// unsigned char because std::tolower is undefined for negative values, which a plain char above
// 0x7F can be.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

bool istarts_with(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && iequals(text.substr(0, prefix.size()), prefix);
}

// The result is a view into the caller's text, so it lives no longer than that text. Line ends are
// stripped at the back but not at the front; a bare "\r\n" therefore trims to nothing, which is
// how on_header recognises the end of a header block.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

std::string loggable_url(std::string_view url) {
  auto cut = url.find_first_of("?#");
  return std::string(url.substr(0, cut));
}

}  // namespace detail

namespace {

using detail::iequals;

// Encodes one name or value of a form body, where a space becomes '+' and not the %20 that
// encode_query writes. "a b&c" becomes "a+b%26c", so a '&' or '=' inside a value cannot be taken
// for a separator.
std::string form_encode(std::string_view s) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // Iterating as unsigned char keeps the shift below within 0 to 15. The UTF-8 byte 0xC3 gives
  // indices 12 and 3, written as "%C3"; a signed char would index before the table.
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

bool has_line_break(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

}  // namespace

// ---- settings ------------------------------------------------------------------------------

HttpClientSettings HttpClientSettings::server() {
  HttpClientSettings s;
  s.connect_timeout = std::chrono::seconds(600);
  s.total_timeout = std::chrono::seconds(1800);
  s.tcp_keepalive_idle = std::chrono::seconds(120);
  // Without a value here, prepare sets the maximum connection age to LONG_MAX instead of leaving
  // libcurl's 118 s in force.
  s.pool_idle_timeout = std::nullopt;
  // No agent means that prepare leaves the option unset, and libcurl then sends no User-Agent
  // header of its own.
  s.user_agent = std::nullopt;
  return s;
}

HttpClientSettings HttpClientSettings::app_state() {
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
  // Reached only by a value outside the enum, such as one made by a cast.
  return "GET";
}

// The first match wins when a name occurs twice. A header with an empty value still counts as
// found. The view points into `headers`, so changing or destroying the list invalidates it.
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

// Stores the path without opening the file; prepare checks that it can be read, and the content is
// read during the transfer, so the file has to stay in place until then.
MultipartPart MultipartPart::from_file(std::string name, std::filesystem::path path, std::string content_type,
                                       std::optional<std::string> filename) {
  MultipartPart p;
  p.name = std::move(name);
  // The fallback name is the last component, "report.pdf" for "/tmp/a/report.pdf". It has to be
  // taken before the next line moves the path away.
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

// Appends and never replaces: two calls with the same name send two header lines. Nothing is
// checked here; an invalid name or value surfaces later, when prepare refuses the request.
HttpRequest& HttpRequest::header(std::string name, std::string value) & {
  headers.push_back({std::move(name), std::move(value)});
  return *this;
}
// Inside this overload the object is an lvalue, so the inner call picks the & version and does not
// recurse. The result refers to the same object: a chain that starts on a temporary must be
// consumed or moved into a variable within the same expression.
HttpRequest&& HttpRequest::header(std::string name, std::string value) && {
  return std::move(header(std::move(name), std::move(value)));
}
HttpRequest& HttpRequest::bearer(std::string_view token) & {
  return header("Authorization", fmt::format("Bearer {}", token));
}
HttpRequest&& HttpRequest::bearer(std::string_view token) && { return std::move(bearer(token)); }
// Only sets a mark and adds no header. It is for secrets that travel outside an Authorization
// header, so that the destination check still applies to them.
HttpRequest& HttpRequest::credential() & {
  carries_credential = true;
  return *this;
}
HttpRequest&& HttpRequest::credential() && { return std::move(credential()); }
// The text is sent as given, without being parsed. A request has one body: the last call among
// json, multipart and form replaces what an earlier one set.
HttpRequest& HttpRequest::json(std::string text) & {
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

// Everything but unreserved characters is percent-encoded, so {"q", "a b&c"} gives "q=a%20b%26c".
// Order and duplicate keys are kept, and an empty list gives an empty string.
std::string encode_query(const std::vector<std::pair<std::string, std::string>>& query) {
  std::string out;
  for (const auto& [k, v] : query) {
    // Even a pair with an empty key and value leaves a '=' in the output, so "not empty" reliably
    // means that a pair came before.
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
  // Text that does not parse as a URI reference, for example because of a raw space in the path,
  // gets its query by plain concatenation.
  if (!parsed) return joined + "?" + encode_query(query);
  boost::urls::url u(*parsed);
  // Replaces a query that the joined URL already had instead of adding to it, and places the new
  // one before a fragment.
  u.set_encoded_query(encode_query(query));
  return std::string(u.buffer());
}
namespace detail {

// Builds the curl handle of a request; nothing is sent yet.
HttpResult<void> prepare(ResponseStream::State& s, HttpRequest& request, const HttpClientSettings& settings) {
  // Checked before any curl object exists. A line break would end the header early and start
  // another one, and a colon in the name would shift the border between name and value.
  for (const auto& h : request.headers) {
    if (h.name.empty() || has_line_break(h.name) || has_line_break(h.value) || h.name.find(':') != std::string::npos)
      return std::unexpected(HttpFailure{HttpFailureKind::InvalidRequest,
                                         "Invalid header name or value in request"});
  }
  CURL* easy = curl_easy_init();
  if (!easy) return std::unexpected(HttpFailure{HttpFailureKind::InvalidRequest, "Failed to create HTTP request"});
  // Handing the handle to the state at once means that the error returns below need no cleanup:
  // the state's destructor frees whatever has been built by then.
  s.easy = easy;
  // Leaves request.url empty, so a caller that still needs the URL has to copy it beforehand.
  s.url = std::move(request.url);

  curl_easy_setopt(easy, CURLOPT_URL, s.url.c_str());
  // A request to this machine is never handed to a proxy of the environment (http_proxy,
  // all_proxy): the proxy would see a plain http credential.
  if (connects_to_this_machine(s.url)) curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(easy, CURLOPT_PRIVATE, &s);
  // Transfers run on the client's own thread, and libcurl's signal-based time-outs are not usable
  // in a multi-threaded program.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  // Keeps a proxy's answer to CONNECT away from on_header, which would otherwise take that 200 for
  // the response's own status and stop collecting headers.
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // A redirect is returned to the caller as a 3xx response. Following it here would reach a
  // destination that the check in open_stream has not seen.
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  // The handle now holds raw pointers into `s`, for this buffer and for both callbacks, so the
  // state must stay at its address for as long as the handle exists.
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, s.errbuf.data());
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &s);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &s);
  if (settings.connect_timeout)
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::max<long long>(1, settings.connect_timeout->count())));
  // The request's own limit takes precedence over the client's. It covers the whole transfer
  // including the body, so the time a stream spends paused counts too.
  auto total = request.timeout ? request.timeout : settings.total_timeout;
  // At least 1 ms, because libcurl reads 0 as "no limit"; for the connect time-out above, 0 would
  // mean its default of 300 s.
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

  // A Content-Type set by the caller wins over the default of each body kind below.
  bool has_content_type = find_header(request.headers, "Content-Type").has_value();
  std::vector<std::string> extra;
  bool has_body = false;
  std::visit(
      [&](auto& body) {
        using B = std::decay_t<decltype(body)>;
        if constexpr (std::is_same_v<B, RawBody>) {
          s.body = std::move(body.bytes);
          has_body = true;
          // A header line with nothing after the colon tells libcurl to leave that header out.
          // Without it, libcurl would label the bytes as a url-encoded form.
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

  // Handled outside the visitor. No Content-Type is added for it, since libcurl writes that header
  // itself together with the boundary it generates.
  if (auto* mp = std::get_if<MultipartBody>(&request.body)) {
    s.mime = curl_mime_init(easy);
    for (auto& part : mp->parts) {
      curl_mimepart* p = curl_mime_addpart(s.mime);
      curl_mime_name(p, part.name.c_str());
      if (part.file) {
        // Opening the file now reports an unreadable path as an invalid request rather than as a
        // failure in mid-transfer. The directory test is separate because opening a directory for
        // reading can succeed on Linux.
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
      // Has to follow curl_mime_filedata, which sets the file's base name as the remote name; this
      // call overrides it.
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
      // Setting CURLOPT_POST after CURLOPT_MIMEPOST would turn the upload back into a plain POST
      // and drop the parts.
      if (!s.mime) curl_easy_setopt(easy, CURLOPT_POST, 1L);
      break;
    default:
      // Replaces just the method word; whether a body goes along is decided by the options around
      // it. libcurl copies the string, so the temporary may die here.
      curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, std::string(method_name(request.method)).c_str());
      break;
  }
  if (!s.mime && (has_body || request.method == HttpMethod::Post)) {
    // The explicit size lets a body contain zero bytes, and gives a POST without a body a length
    // of 0.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(s.body.size()));
    // libcurl does not copy these bytes: s.body must stay unchanged until the transfer has ended.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, s.body.c_str());
    // A body-less POST carries no Content-Type of libcurl's choosing.
    if (!has_body && !has_content_type) extra.push_back("Content-Type:");
  }
  // Suppresses "Expect: 100-continue", with which libcurl would hold back larger HTTP/1.1 bodies
  // while it waits for an interim answer.
  if (has_body || request.method == HttpMethod::Post) extra.push_back("Expect:");

  for (const auto& h : request.headers) {
    // libcurl takes "Name:" as an order to remove a header and "Name;" as a header with an empty
    // value. A caller's {"X-Flag", ""} becomes "X-Flag;" and is sent as "X-Flag:".
    std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
    s.header_list = curl_slist_append(s.header_list, line.c_str());
  }
  for (const auto& line : extra) s.header_list = curl_slist_append(s.header_list, line.c_str());
  if (s.header_list) curl_easy_setopt(easy, CURLOPT_HTTPHEADER, s.header_list);
  return {};
}
}  // namespace detail
}  // namespace vantrel::api_clients
