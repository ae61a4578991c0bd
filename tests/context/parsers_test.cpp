// The small parsers the context keeps at run time and the generator uses at build time:
// semantic versions, glob patterns, URLs and URL patterns.

#include <gtest/gtest.h>

#include "context/glob_pattern.hpp"
#include "context/url_pattern.hpp"
#include "runtime/semver.hpp"

namespace vantrel::context {
namespace {

// Runs tables of accepted and refused inputs through the version, glob, URL and URL-pattern
// parsers. Each parser returns a result that may hold an error, so success is mostly asserted
// before the value is used. A GlobPattern is parsed once and takes its options at match time,
// which lets one pattern be tried as plain text and as a path. For URL patterns,
// parse_url_pattern_string splits the string into components and UrlPattern::compile makes the
// matcher from them, while UrlPattern::parse goes from string to matcher in one call. The matcher
// is then tested against URLs that parse_url has already normalised.
TEST(Parsers, SemanticVersions) {
  EXPECT_EQ(runtime::Version::parse("1.2.15").value(), (runtime::Version{1, 2, 15, "", ""}));
  EXPECT_EQ(runtime::Version::parse("1.0.0-rc.1+build.5").value(), (runtime::Version{1, 0, 0, "rc.1", "build.5"}));
  // Leading zeros are refused in the core numbers ("01.2.3") and in a numeric pre-release part
  // ("1.2.3-01"); a dash with nothing after it is refused as well.
  for (const char* bad : {"", "1.2", "1.2.x", "01.2.3", "1.2.3.4", "1.2.3-", "1.2.3-01", "1..3", "v1.2.3"}) {
    auto v = runtime::Version::parse(bad);
    ASSERT_FALSE(v.has_value()) << bad;
    EXPECT_NE(v.error().message().find(std::string("invalid version `") + bad + "`"), std::string::npos);
  }
}

TEST(Parsers, GlobPatterns) {
  // With these options a single "*" stops at "/", and a name starting with a dot needs a dot
  // written in the pattern.
  const GlobOptions path{.literal_separator = true, .literal_leading_dot = true};
  struct Case {
    const char* pattern;
    const char* text;
    bool plain;
    bool as_path;
  };
  const Case cases[] = {
      {"main", "main", true, true},       {"main", "Main", false, false},    {"main", "mainx", false, false},
      {"m*n", "main", true, true},        {"m?in", "main", true, true},      {"[lm]ain", "main", true, true},
      {"[!m]ain", "main", false, false},  {"a/**", "a/b/c", true, true},     {"a/**", "a/.b/c", true, false},
      {"a/**/c", "a/x/y/c", true, true},  {"a/*", "a/b/c", true, false},     {"a/*", "a/.b", true, false},
      {"a/.b", "a/.b", true, true},       {"a/**", "a", false, false},       {"a/[*]", "a/*", true, true},
      {"a/[*]", "a/x", false, false},
  };
  for (const auto& c : cases) {
    auto p = GlobPattern::parse(c.pattern);
    ASSERT_TRUE(p.has_value()) << c.pattern;
    EXPECT_EQ(p->matches(c.text), c.plain) << c.pattern << " ~ " << c.text;
    EXPECT_EQ(p->matches(c.text, path), c.as_path) << c.pattern << " ~ " << c.text << " (path)";
  }
  // "**" has to fill a whole path segment, so text touching it on either side is an error, as are
  // three stars and an unclosed "[".
  for (const char* bad : {"a***", "a**/b", "a/**b", "[abc", "[!"}) EXPECT_FALSE(GlobPattern::parse(bad).has_value()) << bad;
  // Each special character is wrapped in a class of its own, so "*" becomes "[*]"; ordinary
  // letters pass through unchanged.
  EXPECT_EQ(GlobPattern::escape("a[b]*?"), "a[[]b[]][*][?]");
}

// Patterns with many wildcards against texts they almost match: a backtracking matcher tries
// every split of the text (hours for these cases); each must be decided at once.
TEST(Parsers, ManyWildcardsAreDecidedWithoutBacktracking) {
  auto repeat = [](std::string_view part, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += part;
    return out;
  };
  const GlobOptions path{.literal_separator = true, .literal_leading_dot = true};
  struct GlobCase {
    std::string pattern, text;
    bool as_path;
    bool expected;
  };
  // In the first row 24 "a" literals can be placed among 200 letters in a huge number of ways, and
  // every one fails because the text has no "b". The rows expected to match guard against a
  // matcher that is quick only because it gives up.
  const GlobCase globs[] = {
      {repeat("*a", 24) + "*b", std::string(200, 'a') + "/", true, false},
      {repeat("*a", 24) + "*b", std::string(200, 'a') + "c", false, false},
      {repeat("*a", 24), std::string(200, 'a'), true, true},
      {"/home/**/" + repeat("*a", 16) + "*b", "/home/" + repeat("x/", 40) + std::string(150, 'a') + "/", true, false},
      {"/home/**/" + repeat("*a", 16) + "*b", "/home/" + repeat("x/", 40) + std::string(150, 'a') + "b", true, true},
      {repeat("?*", 30) + "z", std::string(300, 'y'), false, false},
  };
  for (const auto& c : globs) {
    // The text is cut to 40 characters to keep the trace short; the full ones run to hundreds.
    SCOPED_TRACE(c.pattern + " ~ " + c.text.substr(0, 40));
    auto p = GlobPattern::parse(c.pattern);
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->matches(c.text, c.as_path ? path : GlobOptions{}), c.expected);
  }
  struct UrlCase {
    std::string pattern, url;
    bool expected;
  };
  // The third row puts twelve groups side by side in one 200-letter segment, and the mismatch
  // shows only at "/y" against "/x". The last row does the same with dots in the host, failing at
  // "org".
  const UrlCase urls[] = {
      {"https://h.example.com/" + repeat("*a", 24) + "*b", "https://h.example.com/" + std::string(200, 'a'), false},
      {"https://h.example.com/" + repeat("*a", 24) + "*b", "https://h.example.com/" + std::string(200, 'a') + "b", true},
      {"https://h.example.com/" + repeat(":p", 12) + "/x", "https://h.example.com/" + std::string(200, 'a') + "/y", false},
      {"https://" + repeat("*.", 20) + "example.com/*", "https://" + repeat("a.", 60) + "example.org/", false},
  };
  for (const auto& c : urls) {
    SCOPED_TRACE(c.pattern);
    auto p = UrlPattern::parse(c.pattern);
    ASSERT_TRUE(p.has_value()) << p.error().message();
    auto u = parse_url(c.url);
    ASSERT_TRUE(u.has_value());
    EXPECT_EQ(p->test(*u), c.expected);
  }
}

TEST(Parsers, UrlsAreNormalised) {
  auto u = parse_url("HTTPS://API.Example.com:443");
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->scheme, "https");
  EXPECT_EQ(u->host, "api.example.com");
  // 443 is the default for https and is dropped; the 8080 in the http address below is kept when
  // serialised.
  EXPECT_EQ(u->port, "");
  EXPECT_EQ(u->path, "/");
  EXPECT_EQ(u->serialize(), "https://api.example.com/");
  EXPECT_EQ(parse_url("http://[::1]:8080/a?b#c")->serialize(), "http://[::1]:8080/a?b#c");
  for (const char* bad : {"", "no scheme", "https://", "https://a b.com/", "/relative"})
    EXPECT_FALSE(parse_url(bad).has_value()) << bad;
}

TEST(Parsers, UrlPatternConstructorStrings) {
  auto init = parse_url_pattern_string("https://user@host.example.com:8080/p/x?q=1#h");
  ASSERT_TRUE(init.has_value());
  EXPECT_EQ(init->protocol, "https");
  EXPECT_EQ(init->username, "user");
  // The string names a user but no password, and that is kept as absent, not as an empty string.
  EXPECT_FALSE(init->password.has_value());
  EXPECT_EQ(init->hostname, "host.example.com");
  EXPECT_EQ(init->port, "8080");
  EXPECT_EQ(init->pathname, "/p/x");
  // "?" right after a wildcard or a named group is a modifier, not the query.
  EXPECT_FALSE(parse_url_pattern_string("https://h.example.com/p/*?q").has_value());
  // The C++ literal holds one backslash, so the star is literal and the "?" after it can start the
  // query.
  EXPECT_TRUE(parse_url_pattern_string("https://h.example.com/p/\\*?q").has_value());
  EXPECT_EQ(init->search, "q=1");
  EXPECT_EQ(init->hash, "h");
  // A host without a port means the default port; unnamed credentials match anything.
  auto plain = parse_url_pattern_string("https://host.example.com/*").value();
  // Empty is a value here, not "unset": it matches only the default port, which is why port 444 is
  // refused below.
  EXPECT_EQ(plain.port, "");
  auto pattern = UrlPattern::compile(plain).value();
  EXPECT_EQ(pattern.components()[1], "*");
  EXPECT_TRUE(pattern.test(*parse_url("https://host.example.com/x")));
  EXPECT_FALSE(pattern.test(*parse_url("https://host.example.com:444/x")));
  // The standard defaults: an absent query matches anything, an empty one only the empty query.
  EXPECT_TRUE(pattern.test(*parse_url("https://host.example.com/x?y")));
  auto strict = UrlPattern::parse("https://host.example.com/x?").value();
  EXPECT_FALSE(strict.test(*parse_url("https://host.example.com/x?y")));
  EXPECT_TRUE(strict.test(*parse_url("https://host.example.com/x")));
  // An explicit default port is the empty port.
  EXPECT_TRUE(UrlPattern::parse("https://h.example.com:443/*")->test(*parse_url("https://h.example.com/a")));
  // Escapes make special characters literal.
  auto escaped = UrlPattern::parse("https://h.example.com/a\\*b").value();
  EXPECT_TRUE(escaped.test(*parse_url("https://h.example.com/a*b")));
  // An unescaped star would have matched the "x", so this line shows that the escape took effect.
  EXPECT_FALSE(escaped.test(*parse_url("https://h.example.com/axb")));
}

}  // namespace
}  // namespace vantrel::context
