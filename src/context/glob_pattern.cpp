#include "context/glob_pattern.hpp"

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
      std::size_t close = pattern.find(']', body + 1 <= n ? body + 1 : n);
      if (body >= n || close == std::string_view::npos)
        return fail(bad(pattern, start, "invalid range pattern"));
      Token t{negated ? Token::kExcept : Token::kWithin};
      for (std::size_t k = body; k < close;) {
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

bool GlobPattern::matches(std::string_view text, GlobOptions options) const {
  return match_from(true, text, 0, options) == Outcome::kMatch;
}

GlobPattern::Outcome GlobPattern::match_from(bool follows_separator, std::string_view file, std::size_t token,
                                             GlobOptions options) const {
  for (std::size_t ti = token; ti < tokens_.size(); ++ti) {
    const Token& t = tokens_[ti];
    if (t.kind == Token::kAnySequence || t.kind == Token::kAnyRecursive) {
      // The empty match first, then one more character at a time.
      Outcome m = match_from(follows_separator, file, ti + 1, options);
      if (m != Outcome::kSubPatternDoesntMatch) return m;
      while (!file.empty()) {
        char c = file.front();
        file.remove_prefix(1);
        if (follows_separator && options.literal_leading_dot && c == '.') return Outcome::kSubPatternDoesntMatch;
        follows_separator = c == '/';
        if (t.kind == Token::kAnyRecursive && !follows_separator) continue;
        if (t.kind == Token::kAnySequence && options.literal_separator && follows_separator)
          return Outcome::kSubPatternDoesntMatch;
        m = match_from(follows_separator, file, ti + 1, options);
        if (m != Outcome::kSubPatternDoesntMatch) return m;
      }
      // The sequence took the rest of the text; what is left of the pattern decides below.
      continue;
    }
    if (file.empty()) return Outcome::kEntirePatternDoesntMatch;
    char c = file.front();
    file.remove_prefix(1);
    bool is_sep = c == '/';
    bool ok;
    if (t.kind != Token::kChar &&
        ((options.literal_separator && is_sep) || (follows_separator && options.literal_leading_dot && c == '.'))) {
      ok = false;
    } else if (t.kind == Token::kAnyChar) {
      ok = true;
    } else if (t.kind == Token::kChar) {
      ok = c == t.c;
    } else {
      bool inside = false;
      for (const Range& r : t.ranges)
        if (c >= r.first && c <= r.last) inside = true;
      ok = t.kind == Token::kWithin ? inside : !inside;
    }
    if (!ok) return Outcome::kSubPatternDoesntMatch;
    follows_separator = is_sep;
  }
  return file.empty() ? Outcome::kMatch : Outcome::kSubPatternDoesntMatch;
}

}  // namespace vantrel::context
