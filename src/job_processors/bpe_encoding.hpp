#pragma once
// A byte-pair-encoding tokenizer for the encodings cl100k_base and o200k_base.
//
// The rank files are embedded in the program (checked by SHA-256 when it is built); each encoding
// is loaded on first use, once per process, and then shared read-only by every thread. A text is
// cut at its special tokens (each counts as one token), the parts in between are split into
// pieces by the encoding's pattern (PCRE2 with JIT), and every piece is merged pair by pair,
// always the pair of lowest rank first (the leftmost of equal ones). Long pieces are merged with
// a heap over a linked list, so a megabyte-long run of one letter costs O(n log n).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "error/app_error.hpp"

namespace vantrel::job_processors {

using TokenId = std::uint32_t;

struct SpecialToken {
  std::string_view text;
  TokenId id;
};

// The published definition of an encoding: its split pattern (as published, with \s and \S) and
// its special tokens.
struct EncodingDefinition {
  std::string_view name;
  std::string_view pattern;
  std::vector<SpecialToken> special_tokens;
};

const EncodingDefinition& cl100k_base_definition();
const EncodingDefinition& o200k_base_definition();

// The pattern as PCRE2 reads it: \s and \S written out as the Unicode White_Space class (PCRE2's
// \s in UCP mode also matches U+180E, which is not white space).
std::string pcre2_pattern(std::string_view published);

class BpeEncoding {
 public:
  // The shared encoding of that name ("cl100k_base", "o200k_base"), loaded on first use;
  // ConfigError for another name, InternalError when the data or the pattern cannot be loaded.
  static Result<const BpeEncoding*> get(std::string_view name);

  ~BpeEncoding();
  BpeEncoding(const BpeEncoding&) = delete;
  BpeEncoding& operator=(const BpeEncoding&) = delete;

  std::string_view name() const noexcept;
  std::size_t rank_count() const noexcept;

  // The token ids of `text` with special tokens allowed. Text that is not UTF-8 is read with
  // replacement characters first.
  std::vector<TokenId> encode(std::string_view text) const;
  // The number of tokens encode() would give, without building the list.
  std::size_t count(std::string_view text) const;

  struct Impl;

 private:
  explicit BpeEncoding(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vantrel::job_processors
