/*
 * Parses version text by cutting optional parts off its end: the build part, then the pre-release
 * part, then three numbers from what is left. Each failure quotes the whole input, not the piece
 * being read. to_string joins the parts with the same separators, so accepted text is reproduced
 * exactly.
 */
#include "context/semver.hpp"

#include <charconv>

#include <fmt/core.h>

namespace vantrel::context {

namespace {

AppError bad(std::string_view text, std::string_view why) {
  return AppError::ValidationError(fmt::format("invalid version `{}`: {}", text, why));
}

bool is_ident_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Checks dot-separated identifiers; numeric ones must not have leading zeros when `strict_numbers`.
bool valid_identifiers(std::string_view s, bool strict_numbers) {
  if (s.empty()) return false;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = s.find('.', start);
    std::string_view part = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (part.empty()) return false;
    for (char c : part)
      if (!is_ident_char(c)) return false;
    // "01" is refused, while "0" passes for its length and "rc01" because it is not all digits.
    if (strict_numbers && all_digits(part) && part.size() > 1 && part[0] == '0') return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

}  // namespace

std::string SemVer::to_string() const {
  std::string s = fmt::format("{}.{}.{}", major, minor, patch);
  if (!pre_release.empty()) s += "-" + pre_release;
  if (!build.empty()) s += "+" + build;
  return s;
}

Result<SemVer> parse_semver(std::string_view text) {
  if (text.empty()) return fail(bad(text, "empty string, expected a semver version"));
  std::string_view rest = text;
  SemVer v;
  // The build part must go first because it may hold a "-": in "1.0.0+a-b" a cut at the dash would
  // leave "1.0.0+a" as the number.
  std::size_t plus = rest.find('+');
  if (plus != std::string_view::npos) {
    v.build = std::string(rest.substr(plus + 1));
    // Leading zeros are allowed here, so "1.0.0+001" passes while "1.0.0-01" fails.
    if (!valid_identifiers(v.build, false)) return fail(bad(text, "invalid build metadata"));
    rest = rest.substr(0, plus);
  }
  std::size_t dash = rest.find('-');
  if (dash != std::string_view::npos) {
    v.pre_release = std::string(rest.substr(dash + 1));
    if (!valid_identifiers(v.pre_release, true)) return fail(bad(text, "invalid pre-release identifier"));
    rest = rest.substr(0, dash);
  }
  std::uint64_t* parts[3] = {&v.major, &v.minor, &v.patch};
  static constexpr std::string_view kNames[3] = {"major", "minor", "patch"};
  for (int i = 0; i < 3; ++i) {
    std::size_t dot = rest.find('.');
    std::string_view num = i < 2 ? rest.substr(0, dot) : rest;
    // For "1.2" the missing dot is noticed at the minor number, so the message names the next one,
    // patch.
    if (i < 2 && dot == std::string_view::npos)
      return fail(bad(text, fmt::format("unexpected end of input while parsing {} version number", kNames[i + 1])));
    if (!all_digits(num)) return fail(bad(text, fmt::format("invalid {} version number", kNames[i])));
    if (num.size() > 1 && num[0] == '0')
      return fail(bad(text, fmt::format("invalid leading zero in {} version number", kNames[i])));
    // The text is known to be digits by now, so a failure here means the value exceeds 64 bits.
    auto [end, ec] = std::from_chars(num.data(), num.data() + num.size(), *parts[i]);
    if (ec != std::errc{} || end != num.data() + num.size())
      return fail(bad(text, fmt::format("{} version number is too large", kNames[i])));
    if (i < 2) rest = rest.substr(dot + 1);
  }
  return v;
}

}  // namespace vantrel::context
