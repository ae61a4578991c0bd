// The HTTP plug-in's fetch scope: the configured scope of "plugin:http|fetch" from each window,
// and the pattern rules behind it.

#include <gtest/gtest.h>

#include "context/access.hpp"
#include "context/context.hpp"
#include "context/http_scope.hpp"
#include "vantrel/build_config.hpp"

namespace vantrel::context {
namespace {

// Asks which URLs a fetch from a given window may reach. fetch_from runs the whole path:
// check_invocation decides on the command, http_fetch_scope turns that decision into parsed lists,
// and check_fetch judges the URL against them. authority() builds one ApplicationContext on first
// use and returns the same access rules on later calls, so its scope cache outlives a single test.
// The list and verdict helpers leave that context out and hand written-out entries to the parser
// and check_fetch, which keeps the pattern rules apart from the configured scope.
const AccessAuthority& authority() {
  static const ApplicationContext c = inner({});
  return c.access;
}

FetchDecision fetch_from(std::string_view window, const std::string& url) {
  AccessDecision access = check_invocation(authority(), Invocation{"plugin:http|fetch", window, window, {true, ""}},
                                           [](std::string_view) { return true; });
  // Holds for "overlay" as well as "main": a URL is turned down later, by check_fetch, and not by
  // this check.
  EXPECT_EQ(access.verdict, AccessVerdict::allowed);
  auto scope = http_fetch_scope(authority(), access);
  EXPECT_TRUE(scope.has_value());
  return check_fetch(*scope, url);
}

TEST(FetchScope, MainReachesOnlyTheTwoApiServersOverHttps) {
  const std::string eu(build_config::kApiEuHost), us(build_config::kApiUsHost);
  struct Case {
    std::string url;
    FetchVerdict verdict;
    std::string message;
  };
  const auto send = FetchVerdict::send;
  const auto refuse = FetchVerdict::refuse;
  const std::string no = "url not allowed on the configured scope: ";
  // Hosts must match as a whole: the EU host with more labels after it is refused. Another port is
  // refused too, while credentials, query and fragment do not count against a URL. Schemes other
  // than http, https and data get a message of their own that does not mention the scope.
  const Case cases[] = {
      {"https://" + eu + "/api/llm/chat/completions", send, ""},
      {"https://" + us + "/api/models?task=a&b=c#frag", send, ""},
      {"https://" + eu, send, ""},
      {"https://" + eu + "/", send, ""},
      {"https://" + eu + "?only=query", send, ""},
      {"https://" + eu.substr(0, 3) + eu.substr(3) + ":443/x", send, ""},  // the default port is no port
      {"HTTPS://" + eu + "/x", send, ""},
      {"http://" + eu + "/api", refuse, no + "http://" + eu + "/api"},
      {"http://" + us, refuse, no + "http://" + us + "/"},
      {"https://" + eu + ":8443/api", refuse, no + "https://" + eu + ":8443/api"},
      {"https://evil.example.com/api", refuse, no + "https://evil.example.com/api"},
      {"https://" + eu + ".evil.example.com/", refuse, no + "https://" + eu + ".evil.example.com/"},
      {"https://user:pw@" + eu + "/", send, ""},
      {"data:text/plain,hello", FetchVerdict::answer_data_url, ""},
      {"DATA:,x", FetchVerdict::answer_data_url, ""},
      {"ftp://" + eu + "/file", refuse, "scheme ftp not supported"},
      {"file:///etc/passwd", refuse, "scheme file not supported"},
      {"ws://" + eu + "/", refuse, "scheme ws not supported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    FetchDecision d = fetch_from("main", c.url);
    EXPECT_EQ(d.verdict, c.verdict);
    EXPECT_EQ(d.message, c.message);
  }
}

// The overlay may call the command, yet its scope lists nothing, so even a host that "main"
// reaches is refused.
TEST(FetchScope, OverlayPassesTheCheckButItsScopeIsEmpty) {
  const std::string url = "https://" + std::string(build_config::kApiEuHost) + "/api";
  FetchDecision d = fetch_from("overlay", url);
  EXPECT_EQ(d.verdict, FetchVerdict::refuse);
  EXPECT_EQ(d.message, "url not allowed on the configured scope: " + url);
  // A data URL is answered without any matching scope entry, which is why the empty scope does not
  // stop it.
  EXPECT_EQ(fetch_from("overlay", "data:,x").verdict, FetchVerdict::answer_data_url);
}

TEST(FetchScope, ParsedRecordsAreCachedPerScopeIdentifier) {
  AccessDecision access = check_invocation(authority(), Invocation{"plugin:http|fetch", "main", "main", {true, ""}},
                                           [](std::string_view) { return true; });
  auto first = http_fetch_scope(authority(), access);
  auto second = http_fetch_scope(authority(), access);
  ASSERT_TRUE(first && second);
  ASSERT_EQ(first->command.size(), 1u);
  // Comparing the raw pointers shows that the second call reused the parsed object; equal content
  // alone would not prove it.
  EXPECT_EQ(first->command[0].get(), second->command[0].get());
  EXPECT_EQ(first->global, nullptr);  // no global scope for "http"
  // A lower bound, because the cache is shared with the other tests in this process and they may
  // have filled slots already.
  EXPECT_GE(authority().scope_cache->filled_slot_count(), 1u);

  ResolvedScope resolved = command_scope(authority(), access);
  // These are the raw values before parsing: two allow entries here, although the parsed scope
  // above holds a single list for the command.
  EXPECT_EQ(resolved.allow.size(), 2u);
  EXPECT_TRUE(resolved.deny.empty());
  EXPECT_TRUE(global_scope(authority(), "http").allow.empty());
}

// A parse failure is recorded and an empty list returned, so the calling test goes on; an empty
// list refuses http(s) URLs, so a later "send" expectation fails too.
HttpScopeList list(std::vector<Value> allow, std::vector<Value> deny = {}) {
  auto l = parse_http_scope_list(allow, deny);
  EXPECT_TRUE(l.has_value()) << (l ? "" : l.error().message());
  return l ? *l : HttpScopeList{};
}

// Builds a scope with one command list. Without a global list the pointer stays null, the same
// state the configured "http" scope has.
FetchVerdict verdict(const HttpScopeList& command, std::string_view url, const HttpScopeList* global = nullptr) {
  HttpFetchScope scope;
  scope.command.push_back(std::make_shared<const HttpScopeList>(command));
  if (global) scope.global = std::make_shared<const HttpScopeList>(*global);
  return check_fetch(scope, url).verdict;
}

TEST(FetchScope, PatternRules) {
  const auto send = FetchVerdict::send;
  const auto refuse = FetchVerdict::refuse;
  // "/" and no path behave like "/*"; a plain string is an entry too.
  for (Value entry : {Value::map({{"url", "https://a.example.com/"}}), Value::map({{"url", "https://a.example.com"}}),
                      Value("https://a.example.com/*")}) {
    SCOPED_TRACE(to_json_text(entry));
    HttpScopeList l = list({entry});
    EXPECT_EQ(verdict(l, "https://a.example.com/deep/path?q=1#f"), send);
    EXPECT_EQ(verdict(l, "https://b.example.com/"), refuse);
  }
  // A path pattern limits the path; query and fragment stay free.
  HttpScopeList api = list({Value("https://a.example.com/api/*")});
  EXPECT_EQ(verdict(api, "https://a.example.com/api/x?y#z"), send);
  EXPECT_EQ(verdict(api, "https://a.example.com/other"), refuse);
  // Named groups stay within one segment.
  HttpScopeList v = list({Value("https://a.example.com/v/:id")});
  EXPECT_EQ(verdict(v, "https://a.example.com/v/12"), send);
  // ":id" takes "12" but cannot cross the next slash, so the extra "/x" is left unmatched.
  EXPECT_EQ(verdict(v, "https://a.example.com/v/12/x"), refuse);
  // Wildcard hosts.
  HttpScopeList wild = list({Value("https://*.example.com/*")});
  // In a host "*" spans dots: here it stands for "x.y".
  EXPECT_EQ(verdict(wild, "https://x.y.example.com/"), send);
  EXPECT_EQ(verdict(wild, "https://example.org/"), refuse);
  // Deny takes precedence over allow, also across the command and global lists.
  HttpScopeList both = list({Value("https://a.example.com/*")}, {Value("https://a.example.com/admin/*")});
  EXPECT_EQ(verdict(both, "https://a.example.com/admin/x"), refuse);
  EXPECT_EQ(verdict(both, "https://a.example.com/user"), send);
  HttpScopeList global_deny = list({}, {Value("https://a.example.com/*")});
  // The command list alone would send this URL; the deny entry in the global list overrides it.
  EXPECT_EQ(verdict(list({Value("https://a.example.com/*")}), "https://a.example.com/", &global_deny), refuse);
  HttpScopeList global_allow = list({Value("https://g.example.com/*")});
  // The reverse case: an allow entry in the global list is enough even when the command list is
  // empty.
  EXPECT_EQ(verdict(list({}), "https://g.example.com/", &global_allow), send);
  // An empty allow list refuses every http(s) URL.
  EXPECT_EQ(verdict(list({}), "https://a.example.com/"), refuse);
}

TEST(FetchScope, InvalidScopeValuesFailWithTheTextAndTheReason) {
  struct Case {
    Value value;
    std::string contains;
  };
  const Case cases[] = {
      {Value(std::int64_t{3}), "invalid http scope entry `3`"},
      {Value::map({{"path", "x"}}), "invalid http scope entry `{\"path\":\"x\"}`"},
      {Value("/relative/*"), "names no scheme"},
      {Value("https://a.example.com/(\\d+)"), "groups are not supported"},
      {Value("https://a.example.com/:id?"), "modifiers"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_http_scope_entry(c.value);
    ASSERT_FALSE(parsed.has_value()) << to_json_text(c.value);
    // A substring search, so each row can name either the quoted entry or the reason without
    // fixing the full wording.
    EXPECT_NE(parsed.error().message().find(c.contains), std::string::npos) << parsed.error().message();
  }
}

}  // namespace
}  // namespace vantrel::context
