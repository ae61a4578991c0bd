/*
 * Parses URLs and URL patterns and matches one against the other, component by component.
 * parse_url turns a URL into normalised strings, while parse_url_pattern_string cuts a pattern
 * into optional source strings that compile turns into tokens. test then runs match on each pair,
 * using the index order that compile laid down. Both sides have to normalise alike (lower-case
 * scheme and host, default port emptied), or a URL would not meet a pattern written the same way.
 */
#include "context/url_pattern.hpp"

#include <algorithm>
#include <cctype>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <fmt/core.h>

namespace vantrel::context {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool is_special(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

bool ident_start(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_' || c == '$'; }
bool ident_part(char c) { return ident_start(c) || std::isdigit(static_cast<unsigned char>(c)); }
bool scheme_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
}

AppError bad_pattern(std::string_view text, std::string_view why) {
  return AppError::ValidationError(fmt::format("invalid URL pattern `{}`: {}", text, why));
}

// One character of a constructor string; `escaped` when a backslash stood before it.
struct Ch {
  char c;
  bool escaped;
};

// False past the end, so callers may probe i + 1 freely, and false for an escaped character, so
// "\:" or "\?" is never taken as a separator.
bool is(const std::vector<Ch>& s, std::size_t i, char c) { return i < s.size() && !s[i].escaped && s[i].c == c; }

std::string text_of(const std::vector<Ch>& s, std::size_t from, std::size_t to) {
  std::string out;
  for (std::size_t i = from; i < to && i < s.size(); ++i) {
    // The backslash is put back so that compile can still tell an escaped "*" from a wildcard.
    if (s[i].escaped) out += '\\';
    out += s[i].c;
  }
  return out;
}

// True when the characters just before `i` end a wildcard or a named group, so that a "?" at `i`
// would be a modifier of that group rather than the start of the query.
bool follows_group(const std::vector<Ch>& s, std::size_t begin, std::size_t i) {
  if (i == begin) return false;
  if (is(s, i - 1, '*')) return true;
  // Walks back over the name: for ":id?" it stops at "i", finds the ":" before it and reports a
  // group; for "/id?" it finds "/" and does not.
  std::size_t j = i;
  while (j > begin && !s[j - 1].escaped && ident_part(s[j - 1].c)) --j;
  return j < i && j > begin && is(s, j - 1, ':') && ident_start(s[j].c);
}

}  // namespace

std::string_view default_port(std::string_view scheme) noexcept {
  if (scheme == "http" || scheme == "ws") return "80";
  if (scheme == "https" || scheme == "wss") return "443";
  if (scheme == "ftp") return "21";
  return {};
}

std::string ParsedUrl::serialize() const {
  std::string out = scheme + ":";
  if (has_authority) {
    out += "//";
    // The "@" is written when either part is present, so a password without a user name still
    // comes out as ":pw@".
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out += "@";
    }
    out += host;
    if (!port.empty()) out += ":" + port;
  }
  out += path;
  // The flags, not the strings, decide here: a URL ending in a bare "?" has an empty query but
  // keeps its "?".
  if (has_query) out += "?" + query;
  if (has_fragment) out += "#" + fragment;
  return out;
}

Result<ParsedUrl> parse_url(std::string_view text) {
  auto parsed = boost::urls::parse_absolute_uri(text);
  if (!parsed) {
    // parse_absolute_uri refuses fragments; try the full grammar.
    auto full = boost::urls::parse_uri(text);
    if (!full) return fail(AppError::InvalidArgument(fmt::format("invalid URL `{}`: {}", text, full.error().message())));
    parsed = full;
  }
  const boost::urls::url_view& u = *parsed;
  ParsedUrl out;
  out.scheme = lower(u.scheme());
  out.has_authority = u.has_authority();
  out.username = std::string(u.encoded_user());
  out.password = std::string(u.encoded_password());
  out.host = lower(u.encoded_host());
  // The host address comes without brackets. They are put back so that the colons of the address
  // stay apart from the one before the port.
  if (u.host_type() == boost::urls::host_type::ipv6 || u.host_type() == boost::urls::host_type::ipvfuture)
    out.host = "[" + lower(u.encoded_host_address()) + "]";
  out.port = std::string(u.port());
  if (out.port == default_port(out.scheme)) out.port.clear();
  out.path = std::string(u.encoded_path());
  if (out.path.empty() && out.has_authority && is_special(out.scheme)) out.path = "/";
  out.has_query = u.has_query();
  out.query = std::string(u.encoded_query());
  out.has_fragment = u.has_fragment();
  out.fragment = std::string(u.encoded_fragment());
  if (is_special(out.scheme) && out.scheme != "file" && out.host.empty())
    return fail(AppError::InvalidArgument(fmt::format("invalid URL `{}`: empty host", text)));
  return out;
}

Result<UrlPatternInit> parse_url_pattern_string(std::string_view text) {
  // Escapes are resolved once up front into character and flag pairs, so the scans below can look
  // for separators without tracking backslashes.
  std::vector<Ch> s;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\') {
      if (i + 1 == text.size()) return fail(bad_pattern(text, "a backslash at the end escapes nothing"));
      s.push_back({text[++i], true});
    } else {
      s.push_back({text[i], false});
    }
  }
  UrlPatternInit init;

  // Scheme: scheme characters or "*" up to the first ":".
  std::size_t colon = 0;
  while (colon < s.size() && !s[colon].escaped && (scheme_char(s[colon].c) || s[colon].c == '*')) ++colon;
  // "/path" stops at index 0 and is refused here, as is text whose scheme characters run on
  // without a ":". "*://a.com" is accepted.
  if (colon == 0 || !is(s, colon, ':'))
    return fail(bad_pattern(text, "the pattern names no scheme (a relative pattern needs a base URL)"));
  init.protocol = text_of(s, 0, colon);
  std::size_t i = colon + 1;

  // Where the query or fragment begins, from `from` on; a "?" that follows a group is a modifier.
  auto find_end = [&](std::size_t from, bool stop_at_slash) -> Result<std::size_t> {
    for (std::size_t k = from; k < s.size(); ++k) {
      if (s[k].escaped) continue;
      if (s[k].c == '#' || (stop_at_slash && s[k].c == '/')) return k;
      if (s[k].c == '?') {
        if (follows_group(s, from, k)) return fail(bad_pattern(text, "modifiers (\"?\", \"+\", \"*\") are not supported"));
        return k;
      }
    }
    return s.size();
  };

  if (is(s, i, '/') && is(s, i + 1, '/')) {
    i += 2;
    auto end = find_end(i, true);
    if (!end) return fail(end.error());
    std::size_t auth_end = *end;
    std::size_t host_begin = i;
    // Searches backwards for the last "@", so in "a@b@host" the user part is "a@b" and the host is
    // "host".
    for (std::size_t k = auth_end; k > i; --k)
      if (is(s, k - 1, '@')) {
        host_begin = k;
        break;
      }
    if (host_begin != i) {
      std::size_t user_end = host_begin - 1;
      // Starting at user_end means "no colon found": "user@host" then leaves the password absent,
      // which matches any password.
      std::size_t sep = user_end;
      for (std::size_t k = i; k < user_end; ++k)
        if (is(s, k, ':')) {
          sep = k;
          break;
        }
      init.username = text_of(s, i, sep);
      if (sep != user_end) init.password = text_of(s, sep + 1, user_end);
    }
    std::size_t port_sep = auth_end;
    // The colons inside a bracketed address are not port separators, so the port is looked for
    // only after "]". For "[::1]:8080" the host is "[::1]" and the port "8080"; for "[::1]" alone
    // port_sep equals auth_end.
    if (is(s, host_begin, '[')) {
      std::size_t close = host_begin;
      while (close < auth_end && !is(s, close, ']')) ++close;
      if (close == auth_end) return fail(bad_pattern(text, "an IPv6 host has no closing \"]\""));
      if (close + 1 < auth_end && !is(s, close + 1, ':'))
        return fail(bad_pattern(text, "unexpected text after an IPv6 host"));
      port_sep = close + 1;
    } else {
      // A ":" followed by a letter, "_" or "$" opens a named group, not a port. In
      // ":sub.example.com:8080" the first colon is passed over and the second, before a digit,
      // ends the host.
      for (std::size_t k = host_begin; k < auth_end; ++k)
        if (is(s, k, ':') && !(k + 1 < auth_end && !s[k + 1].escaped && ident_start(s[k + 1].c))) {
          port_sep = k;
          break;
        }
    }
    init.hostname = text_of(s, host_begin, port_sep);
    // Without a written port the component is set to empty rather than left absent. Absent would
    // match any port, while empty matches only URLs on their scheme's default port, whose port
    // parse_url clears.
    if (port_sep < auth_end) init.port = text_of(s, port_sep + 1, auth_end);
    else init.port = "";
    i = auth_end;
    if (i < s.size() && is(s, i, '/')) {
      auto path_end = find_end(i, false);
      if (!path_end) return fail(path_end.error());
      init.pathname = text_of(s, i, *path_end);
      i = *path_end;
    }
  } else {
    // Without "//" there is no authority: all text up to the query or fragment is the path, and
    // the host and port stay absent.
    auto path_end = find_end(i, false);
    if (!path_end) return fail(path_end.error());
    init.pathname = text_of(s, i, *path_end);
    i = *path_end;
  }
  if (is(s, i, '?')) {
    // Only an unescaped "#" ends the query, so a further "?" stays part of it.
    std::size_t k = i + 1;
    while (k < s.size() && !is(s, k, '#')) ++k;
    init.search = text_of(s, i + 1, k);
    i = k;
  }
  if (is(s, i, '#')) init.hash = text_of(s, i + 1, s.size());
  return init;
}

Result<UrlPattern> UrlPattern::compile(const UrlPatternInit& init) {
  UrlPattern p;
  const std::optional<std::string>* parts[8] = {&init.protocol, &init.username, &init.password, &init.hostname,
                                                &init.port,     &init.pathname, &init.search,   &init.hash};
  // Absent and empty differ from here on: absent becomes "*", while an empty string yields no
  // tokens and matches only empty text.
  for (int c = 0; c < 8; ++c) p.sources_[c] = parts[c]->has_value() ? **parts[c] : std::string("*");
  // Indices 3 and 5 are the host name and the path. In the other components a segment group may
  // take any character.
  p.components_[3].delimiter = '.';
  p.components_[5].delimiter = '/';

  for (int c = 0; c < 8; ++c) {
    const std::string& src = p.sources_[c];
    auto& tokens = p.components_[c].tokens;
    auto literal = [&](char ch) {
      // parse_url lowers the scheme and host of the URL, so an upper-case literal left here could
      // not match.
      if (c == 0 || c == 3) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      // Neighbouring characters join one literal token; the default-port check below relies on
      // "443" being a single token.
      if (tokens.empty() || tokens.back().kind != Token::kLiteral) tokens.push_back({Token::kLiteral, {}});
      tokens.back().text += ch;
    };
    for (std::size_t k = 0; k < src.size(); ++k) {
      char ch = src[k];
      if (ch == '\\' && k + 1 < src.size()) {
        literal(src[++k]);
      } else if (ch == '*') {
        if (k + 1 < src.size() && (src[k + 1] == '?' || src[k + 1] == '+' || src[k + 1] == '*'))
          return fail(bad_pattern(src, "modifiers (\"?\", \"+\", \"*\") are not supported"));
        tokens.push_back({Token::kFull, {}});
      } else if (ch == ':' && k + 1 < src.size() && ident_start(src[k + 1])) {
        // Stops on the last character of the name. The name itself is dropped, since matching
        // yields only yes or no.
        ++k;
        while (k + 1 < src.size() && ident_part(src[k + 1])) ++k;
        if (k + 1 < src.size() && (src[k + 1] == '?' || src[k + 1] == '+' || src[k + 1] == '*'))
          return fail(bad_pattern(src, "modifiers (\"?\", \"+\", \"*\") are not supported"));
        tokens.push_back({Token::kSegment, {}});
      } else if (ch == '(' || ch == ')' || ch == '{' || ch == '}') {
        return fail(bad_pattern(src, "regular-expression and \"{}\" groups are not supported"));
      } else {
        literal(ch);
      }
    }
  }
  // A literal port equal to the literal scheme's default port is the empty port.
  const auto& proto = p.components_[0].tokens;
  const auto& port = p.components_[4].tokens;
  if (proto.size() == 1 && proto[0].kind == Token::kLiteral && port.size() == 1 && port[0].kind == Token::kLiteral &&
      port[0].text == default_port(proto[0].text)) {
    p.components_[4].tokens.clear();
    p.sources_[4].clear();
  }
  return p;
}

Result<UrlPattern> UrlPattern::parse(std::string_view text) {
  auto init = parse_url_pattern_string(text);
  if (!init) return fail(init.error());
  return compile(*init);
}

bool UrlPattern::match(const Component& c, std::string_view text) {
  // The component's tokens as single steps: one per literal character, one per group.
  struct Step {
    Token::Kind kind;
    char c;
  };
  std::vector<Step> steps;
  for (const Token& t : c.tokens) {
    if (t.kind == Token::kLiteral)
      for (char ch : t.text) steps.push_back({Token::kLiteral, ch});
    else
      steps.push_back({t.kind, 0});
  }
  // at[k]: the text read so far is matched by the steps before k; inside[k]: the group k has
  // taken at least one character and may take more. Every way of matching is followed at once,
  // so the time is the text's length times the pattern's, whatever the pattern.
  const std::size_t m = steps.size();
  std::vector<char> at(m + 1, 0), inside(m + 1, 0), next_at(m + 1, 0), next_inside(m + 1, 0);
  // Opens the step after a group: a full wildcard may match nothing, so reaching it is enough,
  // while a segment group must have taken a character first.
  auto settle = [&](std::vector<char>& a, const std::vector<char>& in) {
    for (std::size_t k = 0; k < m; ++k) {
      if (steps[k].kind == Token::kFull && (a[k] || in[k])) a[k + 1] = 1;
      if (steps[k].kind == Token::kSegment && in[k]) a[k + 1] = 1;
    }
  };
  // With "a*" and the text "ab", "a" sets at[1] and settle adds at[2]; "b" then sets inside[1] and
  // settle sets at[2] again, so the text matches.
  at[0] = 1;
  settle(at, inside);
  for (char ch : text) {
    std::fill(next_at.begin(), next_at.end(), 0);
    std::fill(next_inside.begin(), next_inside.end(), 0);
    bool alive = false;
    for (std::size_t k = 0; k < m; ++k) {
      const Step& s = steps[k];
      if (s.kind == Token::kLiteral) {
        if (at[k] && s.c == ch) {
          next_at[k + 1] = 1;
          alive = true;
        }
        continue;
      }
      if (!at[k] && !inside[k]) continue;
      // In a host, ":sub.example.com" matches "api.example.com" but not "a.b.example.com", as the
      // group ends at the dot.
      if (s.kind == Token::kSegment && c.delimiter != 0 && ch == c.delimiter) continue;
      next_inside[k] = 1;
      alive = true;
    }
    if (!alive) return false;
    settle(next_at, next_inside);
    at.swap(next_at);
    inside.swap(next_inside);
  }
  // True only when every step is used up exactly at the end of the text. With no steps, at[0]
  // stays set for empty text alone.
  return at[m] != 0;
}

bool UrlPattern::test(const ParsedUrl& url) const {
  // The order must stay that of the parts array in compile, or a component would be tested against
  // the wrong pattern.
  const std::string* values[8] = {&url.scheme, &url.username, &url.password, &url.host,
                                  &url.port,   &url.path,     &url.query,    &url.fragment};
  for (int c = 0; c < 8; ++c)
    if (!match(components_[c], *values[c])) return false;
  return true;
}

}  // namespace vantrel::context
