#pragma once
// The URL scope of the HTTP plug-in's fetch: entries are URL patterns; a URL is sent only when no
// denied entry and at least one allowed entry matches it.

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "context/url_pattern.hpp"
#include "context/value.hpp"
#include "error/app_error.hpp"

namespace vantrel::context {

struct HttpScopeEntry {
  std::string source;  // the pattern as written
  UrlPattern pattern;
};

// A scope value is an entry when it is a string or a map whose "url" member is a string; the
// string is a URL pattern whose missing or empty query and fragment, and whose missing, empty or
// "/" path, match anything. Fails with a ValidationError naming the value and the reason.
Result<HttpScopeEntry> parse_http_scope_entry(const Value& value);

// The parsed form of one scope record (or of the global scope).
struct HttpScopeList {
  std::vector<HttpScopeEntry> allow;
  std::vector<HttpScopeEntry> deny;
};
Result<HttpScopeList> parse_http_scope_list(std::span<const Value> allow, std::span<const Value> deny);

// What one fetch may reach: the records that its kept grant entries name, in order, then the
// global scope of the plug-in (absent: nothing).
struct HttpFetchScope {
  std::vector<std::shared_ptr<const HttpScopeList>> command;
  std::shared_ptr<const HttpScopeList> global;
};

enum class FetchVerdict {
  send,             // http(s) inside the scope: the request may go out
  answer_data_url,  // "data:" URLs are answered from the URL itself, without the scope
  refuse,           // `message` says why; nothing is sent
};

struct FetchDecision {
  FetchVerdict verdict = FetchVerdict::refuse;
  std::string message;  // for refuse: "url not allowed on the configured scope: {}" or "scheme {} not supported"
  ParsedUrl url;        // for send: the parsed URL
};

FetchDecision check_fetch(const HttpFetchScope& scope, std::string_view url);

}  // namespace vantrel::context
