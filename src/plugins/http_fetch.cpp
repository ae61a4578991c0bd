/*
 * Serves the page's HTTP commands as a two-step exchange: fetch checks a request and stores it
 * under an id, then fetch_send takes it out, runs it and stores the response body under a new id
 * for fetch_read_body. check_target judges the first URL and each redirect target, and the URL it
 * writes again is the one requested; resolve_location first turns a Location header into a URL it
 * can judge. Commands and running requests share both maps and the id counter, so these are
 * touched only under mutex_. Taking an entry removes it, so an id works once.
 */
#include "plugins/http_fetch.hpp"

#include <cctype>

#include <boost/url/ipv6_address.hpp>
#include <nlohmann/json.hpp>

#include "api_clients/http_client.hpp"
#include "context/base64.hpp"
#include "runtime/runtime.hpp"

namespace vantrel::plugins {
namespace {

using nlohmann::json;

// Takes its argument by value so that it can upper-case it: "patch" gives Patch. A method outside
// this list gives nullopt, which fetch turns into a rejection.
std::optional<api_clients::HttpMethod> method_of(std::string m) {
  for (auto& c : m) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  using M = api_clients::HttpMethod;
  if (m == "GET") return M::Get;
  if (m == "POST") return M::Post;
  if (m == "PUT") return M::Put;
  if (m == "PATCH") return M::Patch;
  if (m == "DELETE") return M::Delete;
  if (m == "HEAD") return M::Head;
  return std::nullopt;
}

// The target of a Location header relative to the URL it answered.
std::string resolve_location(const std::string& base, const std::string& location) {
  if (location.find("://") != std::string::npos) return location;
  auto scheme_end = base.find("://");
  if (scheme_end == std::string::npos) return location;
  auto host_end = base.find('/', scheme_end + 3);
  std::string origin = base.substr(0, host_end);
  if (location.starts_with("//")) return base.substr(0, scheme_end + 1) + location;
  if (location.starts_with("/")) return origin + location;
  std::string dir = host_end == std::string::npos ? origin + "/" : base.substr(0, base.find_last_of('/') + 1);
  return dir + location;
}

// An empty string is not a number, which is what makes host_is_acceptable refuse an empty part
// between two dots. A base other than 16 is tested as decimal.
bool is_digits(std::string_view s, int base) {
  if (s.empty()) return false;
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if (base == 16 ? !std::isxdigit(u) : !std::isdigit(u)) return false;
  }
  return true;
}

// Whether a host label reads as a number to an IPv4 parser (decimal, octal or "0x" hex).
bool numeric_label(std::string_view label) {
  // A bare "0x" counts as a number too. Octal needs no branch of its own, because "0177" consists
  // of decimal digits.
  if (label.size() >= 2 && label[0] == '0' && (label[1] == 'x' || label[1] == 'X'))
    return label.size() == 2 || is_digits(label.substr(2), 16);
  return is_digits(label, 10);
}

// A host whose last label is a number is an IPv4 address; only the form of four decimal numbers
// 0 to 255 without leading zeros reads the same everywhere. An IPv6 literal that maps an IPv4
// address ("[::ffff:127.0.0.1]") is another way of writing that address, and refused too.
bool host_is_acceptable(std::string_view host) {
  if (host.empty()) return true;
  if (host.front() == '[') {
    if (host.size() < 2 || host.back() != ']') return false;
    auto v6 = boost::urls::parse_ipv6_address(host.substr(1, host.size() - 2));
    // Text between the brackets that does not parse gives an error result, and the && then keeps
    // is_v4_mapped from being called on it.
    return v6 && !v6->is_v4_mapped();
  }
  std::string_view rest = host;
  if (rest.ends_with('.')) rest.remove_suffix(1);  // "127.0.0.1." is read as 127.0.0.1 too
  auto last_dot = rest.rfind('.');
  // Only the last label decides between name and address: "10.example" ends in "example" and
  // passes here, while "127.1" ends in "1" and must pass the loop below.
  if (!numeric_label(last_dot == std::string_view::npos ? rest : rest.substr(last_dot + 1))) return true;  // a name
  int parts = 0;
  // Walks host, not rest, so a final dot leaves an empty last part: "127.0.0.1." passes four parts
  // and then fails is_digits on the fifth.
  for (std::string_view left = host;;) {
    auto dot = left.find('.');
    std::string_view part = left.substr(0, dot);
    // The limit of three digits also keeps std::stoi below in range; "2130706433" is refused here
    // before it is converted.
    if (!is_digits(part, 10) || part.size() > 3 || (part.size() > 1 && part[0] == '0')) return false;
    if (std::stoi(std::string(part)) > 255) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    left.remove_prefix(dot + 1);
  }
  // "127.1" gets this far with two valid parts and is refused by the count.
  return parts == 4;
}

// The scope's verdict on a URL, with the text to send for a URL that may go out.
struct Target {
  context::FetchVerdict verdict = context::FetchVerdict::refuse;
  std::string message;  // for refuse
  std::string url;      // for send: the checked URL written again (without its fragment)
};

Target check_target(const context::HttpFetchScope& scope, const std::string& url) {
  auto decision = context::check_fetch(scope, url);
  Target out{decision.verdict, std::move(decision.message), {}};
  // A data URL leaves here with an empty url, so the caller has to keep the text it passed in.
  if (out.verdict != context::FetchVerdict::send) return out;
  // The URL parser can stop early inside a host that begins like an IPv4 address
  // ("http://127.0.0.1.example.org/" read as 127.0.0.1 and the path ".example.org/"); written
  // again, such a URL names another host than the one checked.
  if (decision.url.has_authority && !decision.url.path.empty() && decision.url.path.front() != '/') {
    out.verdict = context::FetchVerdict::refuse;
    out.message = "invalid URL `" + url + "`: its host could not be read whole";
    return out;
  }
  if (!host_is_acceptable(decision.url.host)) {
    out.verdict = context::FetchVerdict::refuse;
    out.message = "url not allowed on the configured scope: " + decision.url.serialize();
    return out;
  }
  // Both the flag and the text are cleared before the URL is written again, as a fragment is for
  // the client and is not part of an HTTP request.
  decision.url.has_fragment = false;
  decision.url.fragment.clear();
  out.url = decision.url.serialize();
  return out;
}

bool starts_with_data_scheme(std::string_view url) {
  return url.size() >= 5 && std::tolower(static_cast<unsigned char>(url[0])) == 'd' &&
         std::tolower(static_cast<unsigned char>(url[1])) == 'a' && std::tolower(static_cast<unsigned char>(url[2])) == 't' &&
         std::tolower(static_cast<unsigned char>(url[3])) == 'a' && url[4] == ':';
}

// A "data:" URL's bytes (base64 or percent-encoded); the scheme in any case.
std::optional<std::pair<std::string, std::string>> decode_data_url(std::string_view url) {
  auto comma = url.find(',');
  if (!starts_with_data_scheme(url) || comma == std::string_view::npos) return std::nullopt;
  // The scheme test above has matched "data:" in the first five characters, so the comma is at
  // index 5 or later and the length cannot wrap around.
  std::string_view meta = url.substr(5, comma - 5);
  std::string_view data = url.substr(comma + 1);
  bool base64 = meta.ends_with(";base64");
  // Cuts the 7 characters of ";base64": "data:text/plain;base64,SGk=" gives the type "text/plain"
  // and the bytes "Hi".
  std::string type(base64 ? meta.substr(0, meta.size() - 7) : meta);
  if (type.empty()) type = "text/plain;charset=US-ASCII";
  if (base64) {
    auto bytes = context::base64_decode(data);
    if (!bytes) return std::nullopt;
    return std::pair{type, std::string(bytes->begin(), bytes->end())};
  }
  std::string out;
  for (std::size_t i = 0; i < data.size(); ++i) {
    // An escape needs two hex digits after the percent sign, so "a%20b" becomes "a b", while "%4"
    // at the end or "%zz" is copied as it stands.
    if (data[i] == '%' && i + 2 < data.size() && is_digits(data.substr(i + 1, 2), 16)) {
      out.push_back(static_cast<char>(std::stoi(std::string(data.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(data[i]);
    }
  }
  return std::pair{type, out};
}

}  // namespace

// Returns false only for a command it does not know. A rejected call still returns true, because
// its reply has been given.
bool HttpFetchPlugin::invoke(std::string_view command, framework::Invocation&& inv, const framework::PluginGrant&) {
  const json& args = inv.body.is_raw() ? json::object() : inv.body.json();
  // A missing or malformed rid becomes 0, which matches no entry because next_ starts at 1.
  auto rid_of = [&]() -> std::uint64_t {
    return args.contains("rid") && args["rid"].is_number_unsigned() ? args["rid"].get<std::uint64_t>() : 0;
  };
  if (command == "fetch") {
    const json& config = args.contains("clientConfig") && args["clientConfig"].is_object() ? args["clientConfig"] : args;
    if (!config.contains("url") || !config["url"].is_string()) {
      inv.reply.reject_text("invalid args `clientConfig` for command fetch: expected a url");
      return true;
    }
    if (config.contains("method") && !config["method"].is_string()) {
      inv.reply.reject_text("invalid args `clientConfig` for command fetch: expected the method as a string");
      return true;
    }
    Request request;
    request.url = config["url"].get<std::string>();
    request.method = config.value("method", "GET");
    if (config.contains("headers") && config["headers"].is_array())
      for (const auto& h : config["headers"])
        if (h.is_array() && h.size() == 2 && h[0].is_string() && h[1].is_string())
          request.headers.emplace_back(h[0].get<std::string>(), h[1].get<std::string>());
    if (config.contains("data") && config["data"].is_array()) {
      std::string body;
      for (const auto& b : config["data"]) body.push_back(static_cast<char>(b.get<int>()));
      request.body = std::move(body);
    } else if (config.contains("data") && config["data"].is_string()) {
      request.body = config["data"].get<std::string>();
    }
    if (config.contains("maxRedirections") && config["maxRedirections"].is_number_unsigned())
      request.max_redirections = config["maxRedirections"].get<int>();
    // The scope of this call: the records its grant entries name, then the plug-in's global one.
    context::Invocation call{inv.command, inv.window_label, inv.webview_label, context::PageOrigin{true, inv.source.origin}};
    auto decision = context::check_invocation(app_->access, call, [](std::string_view) { return true; });
    auto scope = context::http_fetch_scope(app_->access, decision);
    if (!scope) {
      inv.reply.reject_text(scope.error().message());
      return true;
    }
    auto target = check_target(*scope, request.url);
    if (target.verdict == context::FetchVerdict::refuse) {
      inv.reply.reject_text(target.message);
      return true;
    }
    // Refusing here means that a stored request has a method method_of knows, so the fallback to
    // Get in the send task is not reached.
    if (!method_of(request.method)) {
      inv.reply.reject_text("method " + request.method + " not supported");
      return true;
    }
    request.verdict = target.verdict;
    // For a data URL request.url stays as the page gave it, since decode_data_url reads the
    // content from it later.
    if (target.verdict == context::FetchVerdict::send) request.url = std::move(target.url);
    // The scope is stored with the request because redirect targets are judged against it later,
    // when this call is over.
    request.scope = std::move(*scope);
    std::lock_guard lock(mutex_);
    std::uint64_t rid = next_++;
    requests_[rid] = std::move(request);
    inv.reply.resolve(rid);
    return true;
  }
  // One branch can serve both commands because requests and bodies draw their ids from the same
  // counter, so an id is in at most one map. An unknown id is answered with null as well.
  if (command == "fetch_cancel" || command == "fetch_cancel_body") {
    std::lock_guard lock(mutex_);
    requests_.erase(rid_of());
    bodies_.erase(rid_of());
    inv.reply.resolve(nullptr);
    return true;
  }
  if (command == "fetch_read_body") {
    std::optional<Body> body;
    {
      std::lock_guard lock(mutex_);
      if (auto it = bodies_.find(rid_of()); it != bodies_.end()) {
        // The body is moved out and its entry erased under the lock, so a second read of the same
        // rid is rejected. The conversion below runs without the lock.
        body = std::move(it->second);
        bodies_.erase(it);
      }
    }
    if (!body) {
      inv.reply.reject_text("no response body with rid " + std::to_string(rid_of()));
      return true;
    }
    framework::ReplyValue bytes = framework::ReplyValue::array();
    // Read as unsigned char so that the byte 0xFF becomes 255 and not -1 where char is signed.
    for (unsigned char c : body->bytes) bytes.push_back(c);
    inv.reply.resolve(bytes);
    return true;
  }
  if (command != "fetch_send") return false;
  std::optional<Request> request;
  {
    std::lock_guard lock(mutex_);
    if (auto it = requests_.find(rid_of()); it != requests_.end()) {
      // Taking the request out under the lock lets only one of two fetch_send calls with the same
      // rid run it; the other finds nothing.
      request = std::move(it->second);
      requests_.erase(it);
    }
  }
  if (!request) {
    inv.reply.reject_text("no request with rid " + std::to_string(rid_of()));
    return true;
  }
  // The callback holds the plug-in weakly, so a request still running does not keep it alive.
  std::weak_ptr<HttpFetchPlugin> weak = weak_from_this();
  framework::Reply reply = inv.reply;
  // The common end of both paths, data URL and network: it stores the body under a fresh id and
  // replies with the head and that id, so the page fetches the bytes separately.
  auto finish = [weak, reply](std::uint16_t status, std::string url, api_clients::HttpHeaders headers, std::string body) {
    auto self = weak.lock();
    if (!self) return;
    std::uint64_t body_rid = 0;
    {
      std::lock_guard lock(self->mutex_);
      body_rid = self->next_++;
      self->bodies_[body_rid] = Body{std::move(body)};
    }
    framework::ReplyValue out = framework::ReplyValue::object();
    out["status"] = status;
    out["statusText"] = api_clients::status_text(status);
    out["url"] = url;
    framework::ReplyValue h = framework::ReplyValue::array();
    for (const auto& [n, v] : headers) h.push_back({n, v});
    out["headers"] = h;
    out["rid"] = body_rid;
    reply.resolve(out);
  };
  if (request->verdict == context::FetchVerdict::answer_data_url) {
    auto data = decode_data_url(request->url);
    if (!data) {
      reply.reject_text("the data URL is not valid");
      return true;
    }
    finish(200, request->url, {{"content-type", data->first}}, data->second);
    return true;
  }
  // A refused request is never stored, so this holds back any verdict other than the two handled
  // here.
  if (request->verdict != context::FetchVerdict::send) {
    reply.reject_text("url not allowed on the configured scope: " + request->url);
    return true;
  }
  // The lambda is a coroutine, and its captures live in the closure, not in the coroutine frame.
  // It is therefore handed to spawn uncalled, and the closure must outlive the last resumption.
  auto work = [request = std::move(*request), reply, finish]() -> runtime::Task<void> {
    api_clients::HttpClientSettings settings;
    settings.connect_timeout = std::chrono::seconds(30);
    auto client = std::make_shared<api_clients::HttpClient>(settings);
    std::string url = request.url;
    api_clients::HttpMethod method = method_of(request.method).value_or(api_clients::HttpMethod::Get);
    // A working copy, because a redirect may drop the body while the captured request is const.
    std::optional<std::string> body = request.body;
    for (int hop = 0;; ++hop) {
      api_clients::HttpRequest req;
      req.method = method;
      req.url = url;
      for (const auto& [n, v] : request.headers) req.headers.push_back({n, v});
      // Copied on each hop, since a 307 or 308 sends the same body again.
      if (body) req.body = api_clients::RawBody{*body, ""};
      auto response = co_await client->send(std::move(req));
      if (!response) {
        reply.reject_text(response.error().message);
        co_return;
      }
      bool redirect = response->status == 301 || response->status == 302 || response->status == 303 ||
                      response->status == 307 || response->status == 308;
      auto location = response->header("Location");
      // hop counts the redirects already followed: a limit of 20 allows 21 requests, and a limit
      // of 0 hands back the first response. At the limit the page gets the redirect response
      // itself, not an error.
      if (!redirect || !location || hop >= request.max_redirections) {
        finish(response->status, url, response->headers, std::move(response->body));
        co_return;
      }
      // Resolved against the URL of this hop, not the first one, so relative locations work along
      // a chain.
      std::string next = resolve_location(url, std::string(*location));
      auto target = check_target(request.scope, next);
      // Anything but send ends the chain, so a redirect to a data URL is rejected too. That
      // verdict carries no refusal message, so one is built here.
      if (target.verdict != context::FetchVerdict::send) {
        reply.reject_text(target.verdict == context::FetchVerdict::refuse
                              ? target.message
                              : "url not allowed on the configured scope: " + next);
        co_return;
      }
      // A 303 turns any method into GET, while 301 and 302 do so only for POST: a PUT answered
      // with 302 is sent again as PUT with its body. 307 and 308 change nothing.
      if (response->status == 303 ||
          ((response->status == 301 || response->status == 302) && method == api_clients::HttpMethod::Post)) {
        method = api_clients::HttpMethod::Get;
        body.reset();
      }
      url = std::move(target.url);
    }
  };
  runtime::spawn(std::move(work), "http fetch");
  return true;
}

}  // namespace vantrel::plugins
