#pragma once
// Semantic versions (SemVer 2.0.0, parsed strictly) and version requirements
// ("*", ">=1.2.0, <2", "~1.2.3", "^0.3", "1.*" ...): the application's version in its context and
// the version rules of the database migrations.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/app_error.hpp"

namespace vantrel::runtime {

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre;    // dot-separated identifiers without the leading "-", empty when none
  std::string build;  // dot-separated identifiers without the leading "+", empty when none

  // Strict: three numeric parts without leading zeros, nothing before or after, no white space.
  // A ValidationError "invalid version `<text>`: <what is wrong>" otherwise.
  static Result<Version> parse(std::string_view text);
  std::string to_string() const;

  // SemVer precedence; the build part breaks ties last, so versions that differ only there are
  // unequal.
  friend std::strong_ordering operator<=>(const Version& a, const Version& b);
  friend bool operator==(const Version& a, const Version& b) { return (a <=> b) == 0; }
};

class VersionReq {
 public:
  enum class Op { Exact, Greater, GreaterEq, Less, LessEq, Tilde, Caret, Wildcard };
  struct Comparator {
    Op op = Op::Caret;
    std::uint64_t major = 0;
    std::optional<std::uint64_t> minor;
    std::optional<std::uint64_t> patch;
    std::string pre;
  };

  static Result<VersionReq> parse(std::string_view text);
  // Every comparator matches, and a pre-release version only when some comparator names the same
  // MAJOR.MINOR.PATCH with a pre-release part of its own.
  bool matches(const Version& v) const;

  const std::vector<Comparator>& comparators() const noexcept { return comparators_; }

 private:
  std::vector<Comparator> comparators_;  // empty: "*"
};

}  // namespace vantrel::runtime
