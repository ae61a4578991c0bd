#pragma once
// URLs and URL patterns.
//
// parse_url splits an absolute URL into the components a URL pattern tests, in the normalised
// form a browser would use (lower-case scheme and host, no default port, "/" for the empty path
// of http(s), ws(s) and ftp URLs).
//
// UrlPattern implements the constructor-string form of URL patterns for the syntax this program
// needs: literal text, "\" escapes, the full wildcard "*" and named segment groups ":name".
// Regular-expression groups "( )", "{ }" groups and the modifiers "?", "+", "*" after a group
// are refused with a clear error rather than read differently from a browser.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/app_error.hpp"

namespace vantrel::context {

struct ParsedUrl {
  std::string scheme;  // lower case, without ":"
  bool has_authority = false;
  std::string username;  // percent-encoded form
  std::string password;
  std::string host;  // lower case; IPv6 literals keep their brackets
  std::string port;  // empty when absent or the scheme's default
  std::string path;  // percent-encoded form
  bool has_query = false;
  std::string query;  // without "?"
  bool has_fragment = false;
  std::string fragment;  // without "#"

  // The URL written out again from its components.
  std::string serialize() const;
};

// Fails with an InvalidArgument naming the text when it is not an absolute URL.
Result<ParsedUrl> parse_url(std::string_view text);

// The default port of a special scheme ("443" for "https"), or empty.
std::string_view default_port(std::string_view scheme) noexcept;

// The components of a pattern as written; an absent component is std::nullopt.
struct UrlPatternInit {
  std::optional<std::string> protocol, username, password, hostname, port, pathname, search, hash;
};

// Splits a constructor string ("https://example.com/*") into its components. Components that the
// string does not name stay absent, except that a port is empty when a host name is given.
Result<UrlPatternInit> parse_url_pattern_string(std::string_view text);

class UrlPattern {
 public:
  // Compiles the components; an absent component matches anything ("*").
  static Result<UrlPattern> compile(const UrlPatternInit& init);
  // parse_url_pattern_string followed by compile.
  static Result<UrlPattern> parse(std::string_view text);

  bool test(const ParsedUrl& url) const;
  // The component patterns in the order protocol, username, password, hostname, port,
  // pathname, search, hash.
  const std::array<std::string, 8>& components() const noexcept { return sources_; }

 private:
  struct Token {
    enum Kind { kLiteral, kFull, kSegment } kind;
    std::string text;  // literal text
  };
  struct Component {
    std::vector<Token> tokens;
    char delimiter = 0;  // what a segment group does not cross (0: nothing)
  };
  // Linear in the text for a given pattern: no backtracking.
  static bool match(const Component& c, std::string_view text);

  std::array<std::string, 8> sources_;
  std::array<Component, 8> components_;
};

}  // namespace vantrel::context
