#pragma once
// Glob patterns over window labels and file paths: "?", "*", "**" (a whole path component
// spanning any number of folders), "[abc]", "[a-z]" and "[!abc]".
//
// Matching follows every way the pattern could stand at once, one text character at a time, so
// it takes time proportional to the text's length times the pattern's: no pattern, however many
// wildcards it holds, makes a check backtrack.

#include <string>
#include <string_view>
#include <vector>

#include "error/app_error.hpp"

namespace vantrel::context {

struct GlobOptions {
  // "*", "?" and classes never match "/" (path patterns).
  bool literal_separator = false;
  // A wildcard never matches the "." that begins a file or folder name.
  bool literal_leading_dot = false;
};

class GlobPattern {
 public:
  // Fails with a ValidationError naming the pattern and the position of the fault.
  static Result<GlobPattern> parse(std::string_view pattern);

  bool matches(std::string_view text, GlobOptions options = {}) const;
  const std::string& text() const noexcept { return text_; }

  // The text with every special character wrapped so that it matches only itself.
  static std::string escape(std::string_view literal);

  friend bool operator==(const GlobPattern& a, const GlobPattern& b) { return a.text_ == b.text_; }

 private:
  struct Range {
    char first;
    char last;
  };
  struct Token {
    enum Kind { kChar, kAnyChar, kAnySequence, kAnyRecursive, kWithin, kExcept } kind;
    char c = 0;
    std::vector<Range> ranges;
  };
  std::string text_;
  std::vector<Token> tokens_;
};

}  // namespace vantrel::context
