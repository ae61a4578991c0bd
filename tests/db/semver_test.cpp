/*
 * Checks which texts parse as a version, how versions sort, and which versions a migration pattern
 * accepts. The helper v turns literals into Version values for the ordering and matching tests,
 * and MigrationSystem::version_matches decides the pattern cases.
 */
#include <gtest/gtest.h>

#include "db_utils/migration_system.hpp"
#include "runtime/semver.hpp"

namespace vantrel::db_utils {
namespace {

// A text that does not parse records a failure and gives a default Version, so the calling
// expression can still finish.
Version v(std::string_view text) {
  auto r = Version::parse(text);
  EXPECT_TRUE(r.has_value()) << text;
  return r ? *r : Version{};
}

// Leading zeros are refused in the numbers and in numeric pre-release parts ("-01") but allowed in
// build metadata ("+build.007"). The last bad text starts with 2^64, one more than an unsigned
// 64-bit integer holds; it must be refused, not wrapped to 0.
TEST(Version, ParsesStrictly) {
  for (const char* good : {"0.0.0", "1.2.15", "1.3.0-beta.1", "1.0.0-alpha-1.x", "1.0.0+build.007", "2.0.0-rc.1+sha.5"})
    EXPECT_TRUE(Version::parse(good).has_value()) << good;
  for (const char* bad : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.02.3", " 1.2.3", "1.2.3 ", "v1.2.3", "1.2.3-",
                          "1.2.3-01", "1.2.3+", "1.2.3-a..b", "1.2.x", "18446744073709551616.0.0"})
    EXPECT_FALSE(Version::parse(bad).has_value()) << bad;
}

// Build metadata takes part in the order here, although SemVer precedence ignores it: 1.0.0 comes
// before 1.0.0+2, numeric parts compare as numbers (2 before 10), and numbers come before words.
TEST(Version, OrdersByPrecedenceWithBuildBreakingTiesLast) {
  const std::vector<std::string> ascending = {
      "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2", "1.0.0-beta.11",
      "1.0.0-rc.1",  "1.0.0",         "1.0.0+2",          "1.0.0+10",   "1.0.0+10.1",   "1.0.0+a",
      "1.0.1",       "1.2.15",        "1.10.0",           "2.0.0"};
  // Comparing neighbours is enough for a sorted list; the bound i + 1 keeps the last comparison
  // inside it.
  for (std::size_t i = 0; i + 1 < ascending.size(); ++i)
    EXPECT_LT(v(ascending[i]), v(ascending[i + 1])) << ascending[i] << " < " << ascending[i + 1];
  EXPECT_NE(v("1.0.0+a"), v("1.0.0"));
  EXPECT_EQ(v("1.2.3-rc.1+x"), v("1.2.3-rc.1+x"));
}

struct MatchCase {
  const char* pattern;
  const char* version;
  bool expected;
};

// A plain range refuses pre-releases: ">=1.0.0" rejects 1.3.0-beta.1, while ">=1.3.0-beta.0" names
// one itself and accepts it. A shortened version stands for its whole series, so ">1.2" starts at
// 1.3.0. A caret keeps the leftmost nonzero number, so "^0.2.3" ends before 0.3.0. "a..b" includes
// a and excludes b.
TEST(VersionMatches, TableOfPatterns) {
  const std::vector<MatchCase> cases = {
      // requirements
      {"*", "1.2.15", true},
      {"*", "1.3.0-beta.1", false},
      {"any", "1.3.0-beta.1", true},
      {">=1.2.0", "1.2.15", true},
      {">=1.0.0", "1.3.0-beta.1", false},
      {">=1.3.0-beta.0", "1.3.0-beta.1", true},
      {"<1.1.0", "1.0.9", true},
      {"<1.1.0", "1.1.0", false},
      {">=1.1.0", "1.1.0", true},
      {"1.*", "1.0.0", true},
      {"1.*", "1.99.0", true},
      {"1.*", "2.0.0", false},
      {"2.*", "2.5.1", true},
      {"=1.2", "1.2.9", true},
      {"=1.2", "1.3.0", false},
      {">1.2", "1.2.9", false},
      {">1.2", "1.3.0", true},
      {">1", "2.0.0", true},
      {"<=1.2", "1.2.99", true},
      {"<=1.2", "1.3.0", false},
      {"~1.2.3", "1.2.9", true},
      {"~1.2.3", "1.3.0", false},
      {"~1", "1.9.0", true},
      {"^1.2.3", "1.9.0", true},
      {"^1.2.3", "2.0.0", false},
      {"^0.2.3", "0.2.9", true},
      {"^0.2.3", "0.3.0", false},
      {"^0.0.3", "0.0.4", false},
      {"1.2.3", "1.4.0", true},  // caret by default
      {"0.0", "0.0.7", true},
      {">= 1.2.0 , < 2", "1.9.0", true},
      {">= 1.2.0 , < 2", "2.0.0", false},
      {"=1.3.0-beta.1", "1.3.0-beta.1", true},
      // fallback forms
      {">= 1.2.0 junk", "1.2.0", false},
      {"1.2.3.x", "1.2.7", true},
      {"1.2.3.x", "1.3.0", false},
      {"1.0.0..2.0.0", "1.0.0", true},
      {"1.0.0..2.0.0", "1.9.9", true},
      {"1.0.0..2.0.0", "2.0.0", false},
      {"1.0.0...2.0.0", "1.5.0", false},
      {"", "1.0.0", false},
      {"garbage", "1.0.0", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(MigrationSystem::version_matches(c.pattern, v(c.version)), c.expected)
        << "'" << c.pattern << "' vs " << c.version;
}

}  // namespace
}  // namespace vantrel::db_utils
