/*
 * Drives the fake server over HTTP and plays the browser's part in its sign-in. Each control call
 * builds a fresh client, sends one request to a /__fake/ route and turns a transport failure or a
 * status other than 200 into an error text, so nothing is carried from call to call. The sign-in
 * keeps one client for its three requests, all to the same origin, while query_value takes an
 * address apart without any network.
 */
#include "fake_control.hpp"

#include <algorithm>
#include <cctype>

#include <httplib.h>

namespace vantrel::e2e {
namespace {

// The sizes are compared first because this form of std::equal reads as many characters from b as
// a has. The parameters are unsigned char because std::tolower is undefined for negative values
// other than EOF.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

// "http://host:port/rest" split into its origin and the rest ("/" when there is none).
bool split_url(const std::string& url, std::string& origin, std::string& target) {
  if (!url.starts_with("http://")) return false;
  auto slash = url.find('/', 7);
  origin = url.substr(0, slash);
  target = slash == std::string::npos ? std::string("/") : url.substr(slash);
  return origin.size() > 7;
}

// The timeout applies to connecting, reading and writing separately, so a whole request can take
// longer than the value given.
std::unique_ptr<httplib::Client> client_for(const std::string& origin, std::chrono::milliseconds timeout) {
  auto client = std::make_unique<httplib::Client>(origin);
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(timeout);
  client->set_connection_timeout(us);
  client->set_read_timeout(us);
  client->set_write_timeout(us);
  return client;
}

std::string html_unescape(std::string text) {
  // "&amp;" must stay last: "&amp;lt;" stands for the text "&lt;", and decoding the ampersand
  // earlier would turn it into "<".
  static const std::pair<std::string_view, std::string_view> entities[] = {
      {"&quot;", "\""}, {"&#39;", "'"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&amp;", "&"}};
  for (const auto& [from, to] : entities) {
    // The search resumes behind the replacement, so "&amp;amp;" ends as "&amp;" and is not decoded
    // a second time.
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
      text.replace(at, from.size(), to);
  }
  return text;
}

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A percent sign without two hex digits behind it is kept as it stands: "%2Fa+b%zz" becomes "/a
// b%zz".
std::string url_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      // Skips the two digits; the loop's own step passes the percent sign.
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> FakeRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return std::nullopt;
}

Outcome<std::vector<FakeRequest>> fake_requests(const std::string& fake_url, const std::string& path) {
  auto client = client_for(fake_url, std::chrono::seconds(10));
  auto result = client->Get("/__fake/requests");
  if (!result) return std::unexpected("the fake's request log: " + httplib::to_string(result.error()));
  if (result->status != 200) return std::unexpected("the fake's request log: HTTP " + std::to_string(result->status));
  // With exceptions off, a malformed body gives a discarded value, which is no array and so ends
  // in the error below.
  Json log = Json::parse(result->body, nullptr, false);
  if (!log.is_array()) return std::unexpected("the fake's request log is not a list: " + result->body.substr(0, 200));
  std::vector<FakeRequest> out;
  for (const auto& item : log) {
    FakeRequest r;
    r.method = item.value("method", "");
    r.path = item.value("path", "");
    r.target = item.value("target", "");
    r.body = item.value("body", "");
    for (const auto& h : item.value("headers", Json::array()))
      if (h.is_array() && h.size() == 2) r.headers.emplace_back(h[0].get<std::string>(), h[1].get<std::string>());
    // The filter compares the whole path and not the target, which carries the query.
    if (path.empty() || r.path == path) out.push_back(std::move(r));
  }
  return out;
}

Outcome<void> script_fake_reply(const std::string& fake_url, const Json& reply) {
  auto client = client_for(fake_url, std::chrono::seconds(10));
  auto result = client->Post("/__fake/replies", reply.dump(), "application/json");
  if (!result) return std::unexpected("scripting the fake: " + httplib::to_string(result.error()));
  if (result->status != 200) return std::unexpected("scripting the fake: HTTP " + std::to_string(result->status) + " " + result->body);
  return {};
}

Outcome<void> open_fake_gate(const std::string& fake_url, const std::string& gate) {
  auto client = client_for(fake_url, std::chrono::seconds(10));
  auto result = client->Post("/__fake/gates", Json{{"gate", gate}}.dump(), "application/json");
  if (!result) return std::unexpected("opening the fake's gate " + gate + ": " + httplib::to_string(result.error()));
  if (result->status != 200)
    return std::unexpected("opening the fake's gate " + gate + ": HTTP " + std::to_string(result->status) + " " + result->body);
  return {};
}

Outcome<std::size_t> fake_held(const std::string& fake_url, const std::string& gate) {
  auto client = client_for(fake_url, std::chrono::seconds(10));
  auto result = client->Get("/__fake/gates?gate=" + gate);
  if (!result) return std::unexpected("the fake's gate " + gate + ": " + httplib::to_string(result.error()));
  Json j = Json::parse(result->body, nullptr, false);
  // The count's type is checked before it is read, so a missing or negative "held" becomes an
  // error that quotes the body instead of an exception.
  if (result->status != 200 || !j.is_object() || !j.contains("held") || !j["held"].is_number_unsigned())
    return std::unexpected("the fake's gate " + gate + ": HTTP " + std::to_string(result->status) + " " + result->body);
  return j["held"].get<std::size_t>();
}

// The timeout bounds the stages of each of the three requests, not the sign-in as a whole.
Outcome<std::string> sign_in_as_browser(const std::string& sign_in_url, std::chrono::milliseconds timeout) {
  std::string origin, target;
  if (!split_url(sign_in_url, origin, target)) return std::unexpected("not an http address: " + sign_in_url);
  auto client = client_for(origin, timeout);

  auto page = client->Get(target);
  if (!page) return std::unexpected("the sign-in page: " + httplib::to_string(page.error()));
  if (page->status != 200) return std::unexpected("the sign-in page: HTTP " + std::to_string(page->status));
  // The page's one form, submitted as it stands.
  const std::string& html = page->body;
  auto form = html.find("<form");
  // Searching from the form's start keeps an action attribute earlier in the page from being
  // taken.
  auto action_at = form == std::string::npos ? std::string::npos : html.find("action=\"", form);
  if (action_at == std::string::npos) return std::unexpected("the sign-in page has no form: " + html);
  action_at += 8;
  auto action_end = html.find('"', action_at);
  if (action_end == std::string::npos) return std::unexpected("the sign-in page's form is cut short: " + html);
  // Attribute values are HTML-escaped, so "/a?x=1&amp;y=2" has to become "/a?x=1&y=2" before it is
  // sent.
  std::string action = html_unescape(html.substr(action_at, action_end - action_at));
  if (!action.starts_with("/")) return std::unexpected("the form leaves the provider: " + action);

  auto submitted = client->Post(action, "", "application/x-www-form-urlencoded");
  if (!submitted) return std::unexpected("submitting the sign-in: " + httplib::to_string(submitted.error()));
  // The client does not follow redirects by default, so the 302 arrives here and its Location can
  // be checked before the landing page is loaded.
  if (submitted->status != 302 || !submitted->has_header("Location"))
    return std::unexpected("submitting the sign-in: HTTP " + std::to_string(submitted->status) + " " + submitted->body);
  std::string landing = submitted->get_header_value("Location");

  std::string landing_origin, landing_target;
  // The origins are compared as text, so another port counts as leaving the provider. The landing
  // page is fetched with the same client, which is bound to that origin.
  if (!split_url(landing, landing_origin, landing_target) || landing_origin != origin)
    return std::unexpected("the sign-in redirects away from the provider: " + landing);
  auto landed = client->Get(landing_target);
  if (!landed) return std::unexpected("the page after the sign-in: " + httplib::to_string(landed.error()));
  if (landed->status != 200)
    return std::unexpected("the page after the sign-in: HTTP " + std::to_string(landed->status) + " " + landed->body);
  return landing;
}

std::optional<std::string> query_value(const std::string& url, const std::string& key) {
  auto q = url.find('?');
  if (q == std::string::npos) return std::nullopt;
  std::string_view query = std::string_view(url).substr(q + 1);
  if (auto hash = query.find('#'); hash != std::string_view::npos) query = query.substr(0, hash);
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    auto eq = pair.find('=');
    if (url_decode(pair.substr(0, eq)) == key)
      return eq == std::string_view::npos ? std::string() : url_decode(pair.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

}  // namespace vantrel::e2e
