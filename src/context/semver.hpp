#pragma once
// Semantic version numbers: major.minor.patch with optional pre-release and build parts.

#include <cstdint>
#include <string>
#include <string_view>

#include "error/app_error.hpp"

namespace vantrel::context {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre_release;  // empty: none
  std::string build;        // empty: none

  std::string to_string() const;
  friend bool operator==(const SemVer&, const SemVer&) = default;
};

// Parses "1.2.15", "1.0.0-rc.1+abc". Numbers have no leading zeros; identifiers are
// [0-9A-Za-z-], non-empty; numeric pre-release identifiers have no leading zeros.
// Fails with a ValidationError naming the text and what is wrong.
Result<SemVer> parse_semver(std::string_view text);

}  // namespace vantrel::context
