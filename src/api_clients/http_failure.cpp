// Responses and failures: reason phrases, the kinds of failure, libcurl's codes mapped to them,
// and the application error each becomes.
#include "api_clients/http_client.hpp"

#include "api_clients/http_transfer.hpp"

namespace vantrel::api_clients {

// ---- responses and failures ------------------------------------------------------------------

std::string_view reason_phrase(std::uint16_t status) noexcept {
  // Each phrase is a string literal, so the returned view stays valid for the whole run and the
  // caller has nothing to free. The empty view from `default` is the sign for "no phrase" that
  // `status_text` tests, so a case added here must not return "".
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
  // Without this branch a status that has no case above, such as 306, would come out with a
  // trailing space ("306 ").
  if (phrase.empty()) return std::to_string(status);
  return fmt::format("{} {}", status, phrase);
}

// The switch has no `default`, so a compiler that warns about unhandled enumerators points here
// when a kind is added. `cause()` is written the same way and needs the new kind as well.
std::string_view failure_kind_name(HttpFailureKind kind) noexcept {
  switch (kind) {
    case HttpFailureKind::InvalidRequest: return "invalid request";
    case HttpFailureKind::InsecureDestination: return "insecure destination";
    case HttpFailureKind::Connect: return "connect";
    case HttpFailureKind::Timeout: return "timeout";
    case HttpFailureKind::Tls: return "tls";
    case HttpFailureKind::Transport: return "transport";
  }
  // Reached only if `kind` holds a value that is none of the enumerators; `cause()` falls back to
  // Transport in the same case, so the two agree.
  return "transport";
}

std::optional<RequestCause> HttpFailure::cause() const noexcept {
  switch (kind) {
    // The kinds without a cause are exactly those for which `is_transport()` is false. Keep both
    // lists in step, or a request that was never sent would be reported with a network cause.
    case HttpFailureKind::InvalidRequest:
    case HttpFailureKind::InsecureDestination: return std::nullopt;
    case HttpFailureKind::Connect: return RequestCause::network(RequestFailure::Connect);
    case HttpFailureKind::Timeout: return RequestCause::network(RequestFailure::Timeout);
    case HttpFailureKind::Tls: return RequestCause::network(RequestFailure::Tls);
    case HttpFailureKind::Transport: return RequestCause::network(RequestFailure::Transport);
  }
  return RequestCause::network(RequestFailure::Transport);
}

AppError HttpFailure::to_app_error() const {
  switch (kind) {
    // This case and the next skip `annotate`, since `cause()` has nothing to attach for them.
    case HttpFailureKind::InsecureDestination: return AppError::SecurityError(message);
    case HttpFailureKind::InvalidRequest: return AppError::InvalidArgument(message);
    case HttpFailureKind::Timeout: return annotate(AppError::NetworkError(message));
    // Takes Connect, Tls and Transport, which share one error type and differ only in the attached
    // cause. A new kind would also land here without a compiler warning about the missing case.
    default: return annotate(AppError::HttpError(message));
  }
}
namespace detail {

// Meant for a code that reports a failure: CURLE_OK is not singled out and would come back as
// Transport. `errbuf` may be null or empty, and then libcurl's general text for the code is used;
// otherwise the buffer wins, because it can hold details of this transfer. Either text is copied,
// so the buffer may be reused after the call.
HttpFailure failure_from_curl(CURLcode code, const char* errbuf) {
  std::string text = (errbuf && errbuf[0]) ? std::string(errbuf) : std::string(curl_easy_strerror(code));
  // The starting value for codes not listed below, such as CURLE_RECV_ERROR or CURLE_PARTIAL_FILE.
  HttpFailureKind kind = HttpFailureKind::Transport;
  switch (code) {
    // libcurl gives this one code for both the connect and the total time-out, so the kind cannot
    // tell which of them ran out.
    case CURLE_OPERATION_TIMEDOUT:
      kind = HttpFailureKind::Timeout;
      break;
    case CURLE_COULDNT_RESOLVE_HOST:
    // A proxy name that does not resolve counts as a failed connection too, although the target
    // host was never looked up.
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
      kind = HttpFailureKind::Connect;
      break;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    // A CA file that cannot be loaded is a local problem, yet it is grouped with the handshake
    // failures, so `is_transport()` is true for it.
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
    // These codes say that the request itself was unusable, so the failure carries no cause and
    // `to_app_error` turns it into InvalidArgument instead of HttpError.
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
  // libcurl's texts for these ("Could not resolve host", "Couldn't connect to server") name no
  // connection. The page decides on the failure's cause; its word lists (and the stream
  // handler's) are the fallback for errors without one, and they look for "connection".
  if (kind == HttpFailureKind::Connect) text = "connection failed: " + text;
  // For example, CURLE_COULDNT_RESOLVE_HOST with the buffer "Could not resolve host: a.test\n"
  // gives kind Connect and the message "connection failed: Could not resolve host: a.test", which
  // `to_app_error` passes on as an HttpError with the cause Connect.
  return HttpFailure{kind, std::move(text)};
}

}  // namespace detail
}  // namespace vantrel::api_clients
