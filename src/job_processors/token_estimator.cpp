/*
 * Estimates how many tokens a text takes for a given model. The model name is matched against a
 * table of known models and, failing that, in lower case against a table of provider prefixes;
 * either way the result is the name of a BPE encoding, which then does the counting. If no
 * encoding can be obtained, a character-based guess stands in, so the estimate itself reports no
 * error.
 */
#include "job_processors/token_estimator.hpp"

#include <array>
#include <utility>

#include <fmt/format.h>

#include "job_processors/bpe_encoding.hpp"
#include "runtime/log.hpp"

namespace vantrel::job_processors {

namespace {

const log::Logger* logger() { return log::get("app::utils::token_estimator"); }

// The published model names of the two encodings shipped (the reference package's model table;
// its dated variants are covered by the longest-prefix rule).
constexpr std::array<std::pair<std::string_view, std::string_view>, 16> kModelEncodings{{
    {"davinci-002", "cl100k_base"},
    {"babbage-002", "cl100k_base"},
    {"text-embedding-ada-002", "cl100k_base"},
    {"text-embedding-3-small", "cl100k_base"},
    {"text-embedding-3-large", "cl100k_base"},
    {"gpt-3.5-turbo", "cl100k_base"},
    {"gpt-35-turbo", "cl100k_base"},
    {"gpt-4", "cl100k_base"},
    {"gpt-4o", "o200k_base"},
    {"gpt-4.1", "o200k_base"},
    {"gpt-4.5-preview", "o200k_base"},
    {"gpt-5", "o200k_base"},
    {"chatgpt-4o-latest", "o200k_base"},
    {"o1", "o200k_base"},
    {"o3", "o200k_base"},
    {"o4-mini", "o200k_base"},
}};

// PROVIDER_TOKENIZER_MAP: a prefix of a lower-cased model name to a tokenizer name.
constexpr std::array<std::pair<std::string_view, std::string_view>, 11> kProviderTokenizers{{
    {"gpt-4", "gpt-4"},
    {"gpt-4-turbo", "gpt-4-turbo"},
    {"gpt-4o", "gpt-4o"},
    {"gpt-3.5-turbo", "gpt-3.5-turbo"},
    {"text-embedding-3", "text-embedding-3-large"},
    {"text-embedding-ada", "text-embedding-ada-002"},
    {"claude", "cl100k_base"},
    {"gemini", "cl100k_base"},
    {"llama", "cl100k_base"},
    {"mistral", "cl100k_base"},
    {"default", "cl100k_base"},
}};

// Table order does not matter, because the longest matching key wins: "gpt-4o-mini" starts with
// both "gpt-4" and "gpt-4o", and the latter decides. No match gives an empty optional.
template <std::size_t N>
std::optional<std::string_view> longest_prefix(const std::array<std::pair<std::string_view, std::string_view>, N>& table,
                                               std::string_view name) {
  std::optional<std::string_view> best;
  std::size_t best_size = 0;
  for (const auto& [key, value] : table)
    if (name.starts_with(key) && (!best || key.size() > best_size)) {
      best = value;
      best_size = key.size();
    }
  return best;
}

// Counts UTF-8 code points by skipping continuation bytes (binary 10xxxxxx): the two bytes C3 A9
// count as one. The input is not validated.
std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// Lower-casing for the prefix test. The keys are ASCII and hold no "k", and the only other
// characters whose lower case is ASCII (U+212A KELVIN SIGN to "k", U+0130 to "i" with a combining
// dot) cannot complete a key, so ASCII lower-casing gives the same matches as Unicode's.
std::string lower_case(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : static_cast<char>(c));
  return out;
}

}  // namespace

// Case-sensitive: "GPT-4o" finds nothing here and is resolved in estimate_tokens through the
// lower-cased provider table.
std::optional<std::string_view> encoding_name_for_model(std::string_view model) {
  return longest_prefix(kModelEncodings, model);
}

// The caller must lower-case the name first. The "default" entry is an ordinary prefix, not a
// catch-all; an unknown name gives an empty optional.
std::optional<std::string_view> provider_tokenizer_for(std::string_view lower_model) {
  return longest_prefix(kProviderTokenizers, lower_model);
}

// Four characters per token, rounded up: 0 gives 0, 1 to 4 give 1, and 5 gives (5 + 3) / 4 = 2.
std::uint32_t heuristic_token_count(std::string_view text) {
  return static_cast<std::uint32_t>((static_cast<std::uint32_t>(char_count(text)) + 3u) / 4u);
}

Result<const BpeEncoding*> get_tokenizer_encoding_for_model(std::string_view tokenizer_name) {
  // Provider entries may name an encoding directly. Such names match no key of the model table, so
  // without this test they would end in the error below.
  if (tokenizer_name == "o200k_base" || tokenizer_name == "cl100k_base") return BpeEncoding::get(tokenizer_name);
  auto encoding = encoding_name_for_model(tokenizer_name);
  if (!encoding) return fail(AppError::ConfigError(fmt::format("No encoding for model: {}", tokenizer_name)));
  return BpeEncoding::get(*encoding);
}

std::uint32_t estimate_tokens(std::string_view text, std::string_view model) {
  // Answers before any encoding is requested.
  if (text.empty()) return 0;
  const BpeEncoding* encoding = nullptr;
  // When the model is known but its encoding cannot be obtained, the provider table is not tried;
  // control goes straight to the heuristic.
  if (auto known = encoding_name_for_model(model)) {
    auto got = BpeEncoding::get(*known);
    if (got) encoding = *got;
  } else {
    const std::string lowered = lower_case(model);
    if (auto tokenizer = provider_tokenizer_for(lowered)) {
      logger()->debug("Using provider-prefix mapping: {} -> {}", model, *tokenizer);
      // The mapped value can be a model name, which takes a second lookup: "GPT-4o" becomes
      // "gpt-4o" and then "o200k_base".
      auto got = get_tokenizer_encoding_for_model(*tokenizer);
      if (got) encoding = *got;
    } else {
      logger()->debug("No provider-prefix match for '{}', using cl100k_base fallback", model);
      auto got = BpeEncoding::get("cl100k_base");
      if (got) encoding = *got;
    }
  }
  if (!encoding) {
    logger()->debug("All tokenizer approaches failed for '{}', using character-based heuristic", model);
    return heuristic_token_count(text);
  }
  const auto count = static_cast<std::uint32_t>(encoding->count(text));
  // The level is tested first because counting the characters walks the whole text just for this
  // message.
  if (logger()->enabled(log::Level::debug))
    logger()->debug("Estimated {} tokens for {} characters using model '{}'", count, char_count(text), model);
  return count;
}

}  // namespace vantrel::job_processors
