/*
 * Turns scope values into compiled URL patterns and decides whether one fetch is sent, answered
 * from the URL itself or refused. check_fetch reads the scheme from the raw text first, so data
 * URLs and unsupported schemes are settled before any parsing. Only http and https URLs reach
 * parse_url and the scope lists. The entries of the command records and of the global scope are
 * pooled, and one deny match outweighs every allow match.
 */
#include "context/http_scope.hpp"

#include <algorithm>
#include <cctype>

#include <fmt/core.h>

namespace vantrel::context {

Result<HttpScopeEntry> parse_http_scope_entry(const Value& value) {
  const Value* text = &value;
  if (value.is_map()) text = value.find("url");
  if (text == nullptr || !text->is_string())
    return fail(AppError::ValidationError(fmt::format(
        "invalid http scope entry `{}`: expected a URL pattern string or an object with a \"url\" string",
        to_json_text(value))));
  auto init = parse_url_pattern_string(text->as_string());
  if (!init)
    return fail(AppError::ValidationError(
        fmt::format("invalid http scope entry `{}`: {}", to_json_text(value), init.error().message())));
  if (!init->search || init->search->empty()) init->search = "*";
  if (!init->hash || init->hash->empty()) init->hash = "*";
  if (!init->pathname || init->pathname->empty() || *init->pathname == "/") init->pathname = "*";
  auto pattern = UrlPattern::compile(*init);
  if (!pattern)
    return fail(AppError::ValidationError(
        fmt::format("invalid http scope entry `{}`: {}", to_json_text(value), pattern.error().message())));
  return HttpScopeEntry{text->as_string(), std::move(*pattern)};
}

Result<HttpScopeList> parse_http_scope_list(std::span<const Value> allow, std::span<const Value> deny) {
  HttpScopeList list;
  for (const Value& v : allow) {
    auto e = parse_http_scope_entry(v);
    if (!e) return fail(e.error());
    list.allow.push_back(std::move(*e));
  }
  for (const Value& v : deny) {
    auto e = parse_http_scope_entry(v);
    if (!e) return fail(e.error());
    list.deny.push_back(std::move(*e));
  }
  return list;
}

namespace {

bool any_matches(const std::vector<HttpScopeEntry>& entries, const ParsedUrl& url) {
  // False for an empty list, so a scope without entries denies nothing but allows nothing either,
  // and the fetch is refused.
  return std::any_of(entries.begin(), entries.end(), [&](const HttpScopeEntry& e) { return e.pattern.test(url); });
}

// The scheme of a URL text in lower case, or empty when the text does not begin with one.
std::string scheme_of(std::string_view url) {
  std::size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(url[0]))) return {};
  std::string scheme;
  for (char c : url.substr(0, colon)) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return {};
    scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return scheme;
}

}  // namespace

FetchDecision check_fetch(const HttpFetchScope& scope, std::string_view url) {
  // The verdict starts as refuse, so an early return only has to fill in the message.
  FetchDecision d;
  std::string scheme = scheme_of(url);
  if (scheme.empty()) {
    d.message = fmt::format("invalid URL `{}`: it names no scheme", url);
    return d;
  }
  if (scheme == "data") {
    d.verdict = FetchVerdict::answer_data_url;
    return d;
  }
  if (scheme != "http" && scheme != "https") {
    d.message = fmt::format("scheme {} not supported", scheme);
    return d;
  }
  auto parsed = parse_url(url);
  if (!parsed) {
    d.message = parsed.error().message();
    return d;
  }
  // Both flags are gathered over every list before deciding, because a deny in the global scope
  // must override an allow found earlier.
  bool denied = false, allowed = false;
  for (const auto& list : scope.command) {
    if (!list) continue;
    denied = denied || any_matches(list->deny, *parsed);
    allowed = allowed || any_matches(list->allow, *parsed);
  }
  if (scope.global) {
    denied = denied || any_matches(scope.global->deny, *parsed);
    allowed = allowed || any_matches(scope.global->allow, *parsed);
  }
  if (denied || !allowed) {
    d.message = fmt::format("url not allowed on the configured scope: {}", parsed->serialize());
    return d;
  }
  d.verdict = FetchVerdict::send;
  d.url = std::move(*parsed);
  return d;
}

}  // namespace vantrel::context
