/*
 * Compiles glob patterns into tokens and matches text against them. parse checks the syntax once,
 * so matches has no errors to report, and escape produces pattern text that stands for a literal.
 * Matching reads the text once and tracks every token position it could be at, instead of trying
 * one choice and going back, so many wildcards do not make the time explode.
 */
#include "context/glob_pattern.hpp"

#include <algorithm>

#include <fmt/core.h>

namespace vantrel::context {

namespace {

AppError bad(std::string_view pattern, std::size_t pos, std::string_view why) {
  return AppError::ValidationError(fmt::format("invalid glob pattern `{}` at position {}: {}", pattern, pos, why));
}

}  // namespace

Result<GlobPattern> GlobPattern::parse(std::string_view pattern) {
  GlobPattern p;
  p.text_ = std::string(pattern);
  const std::size_t n = pattern.size();
  std::size_t i = 0;
  while (i < n) {
    char c = pattern[i];
    if (c == '?') {
      p.tokens_.push_back({Token::kAnyChar});
      ++i;
    } else if (c == '*') {
      std::size_t old = i;
      while (i < n && pattern[i] == '*') ++i;
      std::size_t count = i - old;
      // "***" and longer runs are errors and are not shortened to "**".
      if (count > 2) return fail(bad(pattern, old, "wildcards are either regular `*` or recursive `**`"));
      if (count == 1) {
        p.tokens_.push_back({Token::kAnySequence});
        continue;
      }
      // "**" is only valid as a whole path component.
      if (old != 0 && pattern[old - 1] != '/')
        return fail(bad(pattern, old, "recursive wildcards must form a single path component"));
      if (i < n) {
        if (pattern[i] != '/')
          return fail(bad(pattern, old, "recursive wildcards must form a single path component"));
        ++i;  // the "/" after "**" belongs to the wildcard
      }
      if (p.tokens_.empty() || p.tokens_.back().kind != Token::kAnyRecursive)
        p.tokens_.push_back({Token::kAnyRecursive});
    } else if (c == '[') {
      // "[!...]" or "[...]"; a "]" right after the opening is a member, not the end.
      std::size_t start = i;
      bool negated = i + 1 < n && pattern[i + 1] == '!';
      std::size_t body = i + (negated ? 2 : 1);
      // Starting one past the first member makes "[]]" a class that holds "]", and leaves "[]"
      // without an end, which is an error.
      std::size_t close = pattern.find(']', body + 1 <= n ? body + 1 : n);
      if (body >= n || close == std::string_view::npos)
        return fail(bad(pattern, start, "invalid range pattern"));
      Token t{negated ? Token::kExcept : Token::kWithin};
      for (std::size_t k = body; k < close;) {
        // A "-" forms a range when a member follows it before the closing bracket. "[a-c]" is one
        // range, while "[a-]" holds "a" and "-" as single members.
        if (k + 2 < close && pattern[k + 1] == '-') {
          t.ranges.push_back({pattern[k], pattern[k + 2]});
          k += 3;
        } else {
          t.ranges.push_back({pattern[k], pattern[k]});
          ++k;
        }
      }
      p.tokens_.push_back(std::move(t));
      i = close + 1;
    } else {
      // A "]" outside a class ends up here and stands for itself.
      p.tokens_.push_back({Token::kChar, c});
      ++i;
    }
  }
  return p;
}

std::string GlobPattern::escape(std::string_view literal) {
  std::string out;
  out.reserve(literal.size());
  for (char c : literal) {
    // Each special character becomes a class of its own, so "a*" turns into "a[*]". None of them
    // is "/" or ".", so the options that restrict classes in matches do not affect escaped text.
    if (c == '?' || c == '*' || c == '[' || c == ']') {
      out += '[';
      out += c;
      out += ']';
    } else {
      out += c;
    }
  }
  return out;
}

// For "a*c" and "abc": "a" sets at[1], and settle sets at[2] because "*" may be empty. "b" goes
// into the wildcard, inside[1], and settle sets at[2] again. "c" then sets at[3], the slot past
// the last token, which means a full match.
bool GlobPattern::matches(std::string_view text, GlobOptions options) const {
  // at[t]: the text read so far can be matched by the tokens before t.
  // inside[t]: the wildcard t has taken at least one character and may take more.
  const std::size_t m = tokens_.size();
  std::vector<char> at(m + 1, 0), inside(m + 1, 0), next_at(m + 1, 0), next_inside(m + 1, 0);

  // Lets wildcards end where they may: "*" anywhere, "**" at its start, after a "/" it took, or
  // at the end of the text.
  auto settle = [&](std::vector<char>& a, const std::vector<char>& in, bool after_separator_or_end) {
    // Ascending order lets one pass go through several wildcards in a row, since a[t + 1] is set
    // before it is looked at.
    for (std::size_t t = 0; t < m; ++t) {
      const Token::Kind kind = tokens_[t].kind;
      if (kind == Token::kAnySequence && (a[t] || in[t])) a[t + 1] = 1;
      if (kind == Token::kAnyRecursive && (a[t] || (in[t] && after_separator_or_end))) a[t + 1] = 1;
    }
  };

  at[0] = 1;
  // Lets leading wildcards match nothing before the first character is read.
  settle(at, inside, text.empty());
  bool follows_separator = true;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool is_sep = c == '/';
    // With literal_leading_dot, a dot at the start of the text or after a "/" can be matched just
    // by a dot written in the pattern.
    const bool hidden_start = follows_separator && options.literal_leading_dot && c == '.';
    std::fill(next_at.begin(), next_at.end(), 0);
    std::fill(next_inside.begin(), next_inside.end(), 0);
    bool alive = false;
    for (std::size_t t = 0; t < m; ++t) {
      const Token& tok = tokens_[t];
      if (tok.kind == Token::kAnySequence || tok.kind == Token::kAnyRecursive) {
        if (!at[t] && !inside[t]) continue;
        if (hidden_start) continue;
        // "*" stops at a separator under literal_separator; "**" goes across it.
        if (tok.kind == Token::kAnySequence && options.literal_separator && is_sep) continue;
        next_inside[t] = 1;
        alive = true;
        continue;
      }
      if (!at[t]) continue;
      bool ok;
      // Literal characters are exempt, so a "/" or "." written in the pattern still matches under
      // both options.
      if (tok.kind != Token::kChar && ((options.literal_separator && is_sep) || hidden_start)) {
        ok = false;
      } else if (tok.kind == Token::kAnyChar) {
        ok = true;
      } else if (tok.kind == Token::kChar) {
        ok = c == tok.c;
      } else {
        bool within = false;
        for (const Range& r : tok.ranges)
          if (c >= r.first && c <= r.last) within = true;
        ok = tok.kind == Token::kWithin ? within : !within;
      }
      if (ok) {
        next_at[t + 1] = 1;
        alive = true;
      }
    }
    // No position survived this character, and later ones can only grow from survivors.
    if (!alive) return false;
    settle(next_at, next_inside, is_sep || i + 1 == text.size());
    at.swap(next_at);
    inside.swap(next_inside);
    follows_separator = is_sep;
  }
  // An empty pattern has its only slot set from the start, so it matches empty text and nothing
  // else.
  return at[m] != 0;
}

}  // namespace vantrel::context
