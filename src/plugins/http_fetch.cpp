#include "plugins/http_fetch.hpp"

#include <nlohmann/json.hpp>

#include "api_clients/http_client.hpp"
#include "context/base64.hpp"
#include "runtime/runtime.hpp"

namespace vantrel::plugins {
namespace {

using nlohmann::json;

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

// A "data:" URL's bytes (base64 or percent-encoded).
std::optional<std::pair<std::string, std::string>> decode_data_url(std::string_view url) {
  auto comma = url.find(',');
  if (!url.starts_with("data:") || comma == std::string_view::npos) return std::nullopt;
  std::string_view meta = url.substr(5, comma - 5);
  std::string_view data = url.substr(comma + 1);
  bool base64 = meta.ends_with(";base64");
  std::string type(base64 ? meta.substr(0, meta.size() - 7) : meta);
  if (type.empty()) type = "text/plain;charset=US-ASCII";
  if (base64) {
    auto bytes = context::base64_decode(data);
    if (!bytes) return std::nullopt;
    return std::pair{type, std::string(bytes->begin(), bytes->end())};
  }
  std::string out;
  for (std::size_t i = 0; i < data.size(); ++i) {
    if (data[i] == '%' && i + 2 < data.size()) {
      out.push_back(static_cast<char>(std::stoi(std::string(data.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(data[i]);
    }
  }
  return std::pair{type, out};
}

}  // namespace

bool HttpFetchPlugin::invoke(std::string_view command, framework::Invocation&& inv, const framework::PluginGrant&) {
  const json& args = inv.body.is_raw() ? json::object() : inv.body.json();
  auto rid_of = [&]() -> std::uint64_t {
    return args.contains("rid") && args["rid"].is_number_unsigned() ? args["rid"].get<std::uint64_t>() : 0;
  };
  if (command == "fetch") {
    const json& config = args.contains("clientConfig") && args["clientConfig"].is_object() ? args["clientConfig"] : args;
    if (!config.contains("url") || !config["url"].is_string()) {
      inv.reply.reject_text("invalid args `clientConfig` for command fetch: expected a url");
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
    auto verdict = context::check_fetch(*scope, request.url);
    if (verdict.verdict == context::FetchVerdict::refuse) {
      inv.reply.reject_text(verdict.message);
      return true;
    }
    if (!method_of(request.method) && verdict.verdict == context::FetchVerdict::send) {
      inv.reply.reject_text("method " + request.method + " not supported");
      return true;
    }
    request.scope = std::move(*scope);
    std::lock_guard lock(mutex_);
    std::uint64_t rid = next_++;
    requests_[rid] = std::move(request);
    inv.reply.resolve(rid);
    return true;
  }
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
        body = std::move(it->second);
        bodies_.erase(it);
      }
    }
    if (!body) {
      inv.reply.reject_text("no response body with rid " + std::to_string(rid_of()));
      return true;
    }
    framework::ReplyValue bytes = framework::ReplyValue::array();
    for (unsigned char c : body->bytes) bytes.push_back(c);
    inv.reply.resolve(bytes);
    return true;
  }
  if (command != "fetch_send") return false;
  std::optional<Request> request;
  {
    std::lock_guard lock(mutex_);
    if (auto it = requests_.find(rid_of()); it != requests_.end()) {
      request = std::move(it->second);
      requests_.erase(it);
    }
  }
  if (!request) {
    inv.reply.reject_text("no request with rid " + std::to_string(rid_of()));
    return true;
  }
  std::weak_ptr<HttpFetchPlugin> weak = weak_from_this();
  framework::Reply reply = inv.reply;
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
  if (request->url.starts_with("data:")) {
    auto data = decode_data_url(request->url);
    if (!data) {
      reply.reject_text("the data URL is not valid");
      return true;
    }
    finish(200, request->url, {{"content-type", data->first}}, data->second);
    return true;
  }
  auto work = [request = std::move(*request), reply, finish]() -> runtime::Task<void> {
    api_clients::HttpClientSettings settings;
    settings.connect_timeout = std::chrono::seconds(30);
    auto client = std::make_shared<api_clients::HttpClient>(settings);
    std::string url = request.url;
    std::string method = request.method;
    std::optional<std::string> body = request.body;
    for (int hop = 0;; ++hop) {
      api_clients::HttpRequest req;
      req.method = *method_of(method);
      req.url = url;
      for (const auto& [n, v] : request.headers) req.headers.push_back({n, v});
      if (body) req.body = api_clients::RawBody{*body, ""};
      auto response = co_await client->send(std::move(req));
      if (!response) {
        reply.reject_text(response.error().message);
        co_return;
      }
      bool redirect = response->status == 301 || response->status == 302 || response->status == 303 ||
                      response->status == 307 || response->status == 308;
      auto location = response->header("Location");
      if (!redirect || !location || hop >= request.max_redirections) {
        finish(response->status, url, response->headers, std::move(response->body));
        co_return;
      }
      std::string next = resolve_location(url, std::string(*location));
      auto verdict = context::check_fetch(request.scope, next);
      if (verdict.verdict != context::FetchVerdict::send) {
        reply.reject_text(verdict.verdict == context::FetchVerdict::refuse
                              ? verdict.message
                              : "url not allowed on the configured scope: " + next);
        co_return;
      }
      if (response->status == 303 || ((response->status == 301 || response->status == 302) && method == "POST")) {
        method = "GET";
        body.reset();
      }
      url = next;
    }
  };
  runtime::spawn(std::move(work), "http fetch");
  return true;
}

}  // namespace vantrel::plugins
