#pragma once
// Token counts of texts for a named model: the byte-pair encodings cl100k_base and o200k_base
// (see bpe_encoding.hpp), chosen by the model's name, with a character heuristic when no
// encoding can be had.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "error/app_error.hpp"

namespace vantrel::job_processors {

class BpeEncoding;

// The estimated token count of `text` for `model`; never fails.
std::uint32_t estimate_tokens(std::string_view text, std::string_view model);

// "cl100k_base", "o200k_base", or a published model name (longest known prefix wins);
// an error for anything else.
Result<const BpeEncoding*> get_tokenizer_encoding_for_model(std::string_view tokenizer_name);

// The encoding the tokenizer's own model lookup gives for a model name (exact published names and
// their dated variants by longest prefix), or none.
std::optional<std::string_view> encoding_name_for_model(std::string_view model);

// The tokenizer name of PROVIDER_TOKENIZER_MAP for a lower-cased model name (the longest matching
// key), or none.
std::optional<std::string_view> provider_tokenizer_for(std::string_view lower_model);

// (characters + 3) / 4, counting Unicode scalar values.
std::uint32_t heuristic_token_count(std::string_view text);

}  // namespace vantrel::job_processors
