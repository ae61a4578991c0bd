/*
 * Turns text into Version and VersionReq values, orders versions and tests a version against a
 * requirement. Parsing shares one string_view as a cursor: numeric and identifiers cut what they
 * accept off its front and leave the rest to the caller, so the calls must follow the order of the
 * text. A requirement becomes a list of comparators; matches_one picks the rule for each operator,
 * and VersionReq::matches joins the results and then applies one more rule to pre-release
 * versions. Identifiers stay text throughout and are compared as text, so their length is not
 * bound by an integer type.
 */
#include "runtime/semver.hpp"

#include <charconv>

namespace vantrel::runtime {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ident_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}
// True for an empty string as well, so identifiers rejects empty segments before it asks.
bool all_digits(std::string_view s) {
  for (char c : s)
    if (!is_digit(c)) return false;
  return true;
}

// Empty pieces are kept: "a..b" gives "a", "", "b", and "" gives one empty piece. That is how
// identifiers notices a doubled, leading or trailing dot. The pieces point into the caller's text
// and must not outlive it.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}

AppError bad(std::string message) { return AppError::ValidationError(std::move(message)); }

// A numeric part: digits without a leading zero, fitting in 64 bits. Consumes from `s`.
Result<std::uint64_t> numeric(std::string_view& s, std::string_view place) {
  std::size_t n = 0;
  while (n < s.size() && is_digit(s[n])) ++n;
  if (n == 0) {
    if (s.empty()) return fail(bad("unexpected end of input while parsing " + std::string(place) + " version number"));
    return fail(bad("unexpected character '" + std::string(1, s[0]) + "' while parsing " + std::string(place) +
                    " version number"));
  }
  // A lone "0" passes, "01" does not.
  if (n > 1 && s[0] == '0') return fail(bad("invalid leading zero in " + std::string(place) + " version number"));
  std::uint64_t value = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + n, value);
  // The range holds digits only, so what can fail here is the size: 18446744073709551615 is
  // accepted, one more is out of range.
  if (ec != std::errc() || ptr != s.data() + n)
    return fail(bad("value of " + std::string(place) + " version number exceeds u64::MAX"));
  s.remove_prefix(n);
  return value;
}

// Identifiers of a pre-release (numeric ones without leading zeros) or build part. Consumes.
Result<std::string> identifiers(std::string_view& s, bool pre) {
  std::size_t n = 0;
  while (n < s.size() && (is_ident_char(s[n]) || s[n] == '.')) ++n;
  std::string_view text = s.substr(0, n);
  const char* what = pre ? "pre-release" : "build metadata";
  if (text.empty()) return fail(bad(std::string("empty identifier segment in ") + what));
  for (std::string_view seg : split_dots(text)) {
    if (seg.empty()) return fail(bad(std::string("empty identifier segment in ") + what));
    // Build identifiers such as "007" are allowed, and so is "0a" in a pre-release, since it is
    // not a number. compare_pre relies on this check when it ranks numbers by their length.
    if (pre && seg.size() > 1 && seg[0] == '0' && all_digits(seg))
      return fail(bad("invalid leading zero in pre-release identifier"));
  }
  s.remove_prefix(n);
  return std::string(text);
}

// Pre-release precedence: no pre-release ranks above any.
std::strong_ordering compare_pre(std::string_view a, std::string_view b) {
  if (a.empty() || b.empty()) {
    if (a.empty() && b.empty()) return std::strong_ordering::equal;
    return a.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  }
  auto la = split_dots(a), lb = split_dots(b);
  for (std::size_t i = 0; i < la.size(); ++i) {
    // All identifiers of b were equal to those of a, and a has more: "alpha.1" ranks above
    // "alpha".
    if (i >= lb.size()) return std::strong_ordering::greater;
    bool da = all_digits(la[i]), db = all_digits(lb[i]);
    if (da && !db) return std::strong_ordering::less;
    if (!da && db) return std::strong_ordering::greater;
    std::strong_ordering o = std::strong_ordering::equal;
    if (da) {
      // Without leading zeros the longer number is the larger one, and at equal length text order
      // is numeric order: "9" against "10" is decided by 1 < 2 digits. Plain text order would put
      // "10" first.
      o = la[i].size() <=> lb[i].size();
      if (o == 0) o = la[i].compare(lb[i]) <=> 0;
    } else {
      o = la[i].compare(lb[i]) <=> 0;
    }
    if (o != 0) return o;
  }
  return la.size() == lb.size() ? std::strong_ordering::equal : std::strong_ordering::less;
}

// Build-part tie break: no build ranks first; all-digit identifiers numerically and before the
// others, which compare in ASCII order; a shorter list of equal identifiers first.
std::strong_ordering compare_build(std::string_view a, std::string_view b) {
  if (a.empty() || b.empty()) {
    if (a.empty() && b.empty()) return std::strong_ordering::equal;
    return a.empty() ? std::strong_ordering::less : std::strong_ordering::greater;
  }
  auto la = split_dots(a), lb = split_dots(b);
  for (std::size_t i = 0; i < la.size(); ++i) {
    if (i >= lb.size()) return std::strong_ordering::greater;
    bool da = all_digits(la[i]), db = all_digits(lb[i]);
    if (da && !db) return std::strong_ordering::less;
    if (!da && db) return std::strong_ordering::greater;
    std::strong_ordering o = std::strong_ordering::equal;
    if (da) {
      // Leading zeros are legal here, so they are stripped before the lengths are compared. For
      // "00" the search finds nothing and returns npos; std::min turns that into the size, which
      // leaves an empty view instead of letting substr throw.
      auto va = la[i].substr(std::min(la[i].find_first_not_of('0'), la[i].size()));
      auto vb = lb[i].substr(std::min(lb[i].find_first_not_of('0'), lb[i].size()));
      o = va.size() <=> vb.size();
      if (o == 0) o = va.compare(vb) <=> 0;
      // Equal values with different zeros still need an order, or distinct builds would compare
      // equal: "7" comes before "007".
      if (o == 0) o = la[i].size() <=> lb[i].size();
    } else {
      o = la[i].compare(lb[i]) <=> 0;
    }
    if (o != 0) return o;
  }
  return la.size() == lb.size() ? std::strong_ordering::equal : std::strong_ordering::less;
}

bool wildcard_char(char c) { return c == '*' || c == 'x' || c == 'X'; }

void trim_spaces(std::string_view& s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
}

using Op = VersionReq::Op;
using Cmp = VersionReq::Comparator;

// Reads one comparator and the spaces after it, leaving `s` at a comma, at the end or at text the
// caller rejects. Minor and patch stay empty when they are left out or given as a wildcard, and
// the match rules read an empty part as "not specified".
Result<Cmp> parse_comparator(std::string_view& s) {
  Cmp c;
  bool default_op = false;
  // The two-character operators are tested first; otherwise ">=1" would be taken as ">" and the
  // number would fail at "=".
  if (s.starts_with(">=")) {
    c.op = Op::GreaterEq, s.remove_prefix(2);
  } else if (s.starts_with("<=")) {
    c.op = Op::LessEq, s.remove_prefix(2);
  } else if (s.starts_with('=')) {
    c.op = Op::Exact, s.remove_prefix(1);
  } else if (s.starts_with('>')) {
    c.op = Op::Greater, s.remove_prefix(1);
  } else if (s.starts_with('<')) {
    c.op = Op::Less, s.remove_prefix(1);
  } else if (s.starts_with('~')) {
    c.op = Op::Tilde, s.remove_prefix(1);
  } else if (s.starts_with('^')) {
    c.op = Op::Caret, s.remove_prefix(1);
  } else {
    // A bare version means caret: "1.2" is read as "^1.2".
    c.op = Op::Caret;
    default_op = true;
  }
  trim_spaces(s);
  auto major = numeric(s, "major");
  if (!major) return fail(major.error());
  c.major = *major;
  bool had_wildcard = false;
  if (s.starts_with('.')) {
    s.remove_prefix(1);
    if (!s.empty() && wildcard_char(s[0])) {
      s.remove_prefix(1);
      had_wildcard = true;
      // Only a comparator without an operator becomes a Wildcard. ">1.*" stays Greater with no
      // minor, the same as ">1".
      if (default_op) c.op = Op::Wildcard;
    } else {
      auto minor = numeric(s, "minor");
      if (!minor) return fail(minor.error());
      c.minor = *minor;
    }
  }
  if (s.starts_with('.')) {
    s.remove_prefix(1);
    if (!s.empty() && wildcard_char(s[0])) {
      s.remove_prefix(1);
      if (default_op) c.op = Op::Wildcard;
    } else if (had_wildcard) {
      return fail(bad("unexpected character after wildcard in version req"));
    } else {
      auto patch = numeric(s, "patch");
      if (!patch) return fail(patch.error());
      c.patch = *patch;
    }
  }
  // A pre-release needs all three numbers. In "1.2-alpha" the "-alpha" stays in `s`, and
  // VersionReq::parse then reports a missing comma.
  if (c.patch && s.starts_with('-')) {
    s.remove_prefix(1);
    auto pre = identifiers(s, true);
    if (!pre) return fail(pre.error());
    c.pre = std::move(*pre);
  }
  if (c.patch && s.starts_with('+')) {
    s.remove_prefix(1);
    auto build = identifiers(s, false);  // accepted and ignored
    if (!build) return fail(build.error());
  }
  trim_spaces(s);
  return c;
}

// Parts that were not specified match anything, so "=1.2" accepts 1.2.0 and 1.2.9. The pre-release
// part must be equal even then.
bool matches_exact(const Cmp& c, const Version& v) {
  if (v.major != c.major) return false;
  if (c.minor && v.minor != *c.minor) return false;
  if (c.patch && v.patch != *c.patch) return false;
  return compare_pre(v.pre, c.pre) == 0;
}

bool matches_greater(const Cmp& c, const Version& v) {
  if (v.major != c.major) return v.major > c.major;
  // With no minor, every 1.x counts as equal to "1", so ">1" starts at 2.0.0. The same holds for a
  // missing patch: ">1.2" refuses 1.2.9 and accepts 1.3.0.
  if (!c.minor) return false;
  if (v.minor != *c.minor) return v.minor > *c.minor;
  if (!c.patch) return false;
  if (v.patch != *c.patch) return v.patch > *c.patch;
  return compare_pre(v.pre, c.pre) > 0;
}

bool matches_less(const Cmp& c, const Version& v) {
  if (v.major != c.major) return v.major < c.major;
  // An unspecified part again means "not less": "<1.2" accepts 1.1.9 and refuses 1.2.0.
  if (!c.minor) return false;
  if (v.minor != *c.minor) return v.minor < *c.minor;
  if (!c.patch) return false;
  if (v.patch != *c.patch) return v.patch < *c.patch;
  return compare_pre(v.pre, c.pre) < 0;
}

// Major and minor are fixed where given, and the patch may grow: "~1.2.3" accepts 1.2.9 but
// neither 1.2.2 nor 1.3.0. "~1" leaves the minor free.
bool matches_tilde(const Cmp& c, const Version& v) {
  if (v.major != c.major) return false;
  if (c.minor && v.minor != *c.minor) return false;
  if (c.patch && v.patch != *c.patch) return v.patch > *c.patch;
  return compare_pre(v.pre, c.pre) >= 0;
}

// The leftmost non-zero number must stay the same: "^1.2.3" accepts 1.3.0 but not 2.0.0, "^0.2.3"
// accepts 0.2.4 but not 0.3.0, and "^0.0.3" accepts no other patch.
bool matches_caret(const Cmp& c, const Version& v) {
  if (v.major != c.major) return false;
  if (!c.minor) return true;
  std::uint64_t minor = *c.minor;
  // Without a patch, "^1.2" accepts 1.2.0 and any later 1.x, while "^0.2" accepts only 0.2.x.
  if (!c.patch) return c.major > 0 ? v.minor >= minor : v.minor == minor;
  std::uint64_t patch = *c.patch;
  if (c.major > 0) {
    if (v.minor != minor) return v.minor > minor;
    if (v.patch != patch) return v.patch > patch;
  } else if (minor > 0) {
    if (v.minor != minor) return false;
    if (v.patch != patch) return v.patch > patch;
  } else if (v.minor != minor || v.patch != patch) {
    return false;
  }
  // Reached only when all three numbers are equal: "^1.2.3-beta" accepts 1.2.3-beta and 1.2.3 but
  // refuses 1.2.3-alpha.
  return compare_pre(v.pre, c.pre) >= 0;
}

bool matches_one(const Cmp& c, const Version& v) {
  switch (c.op) {
    case Op::Exact:
    case Op::Wildcard: return matches_exact(c, v);
    case Op::Greater: return matches_greater(c, v);
    // Joining both rules makes unspecified parts inclusive: ">=1.2" takes 1.2.5 through
    // matches_exact and 1.3.0 through matches_greater.
    case Op::GreaterEq: return matches_exact(c, v) || matches_greater(c, v);
    case Op::Less: return matches_less(c, v);
    case Op::LessEq: return matches_exact(c, v) || matches_less(c, v);
    case Op::Tilde: return matches_tilde(c, v);
    case Op::Caret: return matches_caret(c, v);
  }
  return false;
}

}  // namespace

namespace {

Result<Version> parse_version(std::string_view text) {
  std::string_view s = text;
  Version v;
  auto major = numeric(s, "major");
  if (!major) return fail(major.error());
  if (!s.starts_with('.')) return fail(bad("unexpected end of input while parsing minor version number"));
  s.remove_prefix(1);
  auto minor = numeric(s, "minor");
  if (!minor) return fail(minor.error());
  if (!s.starts_with('.')) return fail(bad("unexpected end of input while parsing patch version number"));
  s.remove_prefix(1);
  auto patch = numeric(s, "patch");
  if (!patch) return fail(patch.error());
  v.major = *major, v.minor = *minor, v.patch = *patch;
  if (s.starts_with('-')) {
    s.remove_prefix(1);
    auto pre = identifiers(s, true);
    if (!pre) return fail(pre.error());
    v.pre = std::move(*pre);
  }
  if (s.starts_with('+')) {
    s.remove_prefix(1);
    auto build = identifiers(s, false);
    if (!build) return fail(build.error());
    v.build = std::move(*build);
  }
  // A trailing space or a fourth number ends up here, since nothing may follow the build part.
  if (!s.empty()) return fail(bad("unexpected character '" + std::string(1, s[0]) + "' after version number"));
  return v;
}

}  // namespace

Result<Version> Version::parse(std::string_view text) {
  auto v = parse_version(text);
  if (!v) return fail(bad("invalid version `" + std::string(text) + "`: " + v.error().message()));
  return v;
}

std::string Version::to_string() const {
  std::string out = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (!pre.empty()) out += "-" + pre;
  if (!build.empty()) out += "+" + build;
  return out;
}

std::strong_ordering operator<=>(const Version& a, const Version& b) {
  if (auto o = a.major <=> b.major; o != 0) return o;
  if (auto o = a.minor <=> b.minor; o != 0) return o;
  if (auto o = a.patch <=> b.patch; o != 0) return o;
  // The pre-release decides before the build: 1.0.0-rc+9 ranks below 1.0.0+1.
  if (auto o = compare_pre(a.pre, b.pre); o != 0) return o;
  return compare_build(a.build, b.build);
}

Result<VersionReq> VersionReq::parse(std::string_view text) {
  std::string_view s = text;
  trim_spaces(s);
  VersionReq req;
  if (!s.empty() && wildcard_char(s[0])) {
    std::string_view rest = s.substr(1);
    trim_spaces(rest);
    // "*" is stored as an empty list, which lets the first loop of VersionReq::matches pass for
    // any version.
    if (rest.empty()) return req;
    return fail(bad("wildcard must be the only comparator in a version req"));
  }
  while (true) {
    auto c = parse_comparator(s);
    // A trailing comma, as in "1.2,", fails here, because another comparator must follow it.
    if (!c) return fail(c.error());
    req.comparators_.push_back(std::move(*c));
    if (s.empty()) return req;
    if (!s.starts_with(',')) return fail(bad("expected comma after version req comparator, found '" +
                                            std::string(1, s[0]) + "'"));
    s.remove_prefix(1);
    trim_spaces(s);
    // Tested after a comma, so 32 comparators are accepted and a comma after the 32nd is refused.
    if (req.comparators_.size() >= 32) return fail(bad("excessive number of version comparators"));
  }
}

bool VersionReq::matches(const Version& v) const {
  for (const auto& c : comparators_)
    if (!matches_one(c, v)) return false;
  // A pre-release needs more than matching comparators: ">=1.2.3-alpha" accepts 1.2.3-beta but
  // refuses 1.2.4-beta. An empty minor or patch never equals a number, so "1.2" cannot admit one,
  // and "*" has no comparator that could.
  if (v.pre.empty()) return true;
  for (const auto& c : comparators_)
    if (c.major == v.major && c.minor == v.minor && c.patch == v.patch && !c.pre.empty()) return true;
  return false;
}

}  // namespace vantrel::runtime
