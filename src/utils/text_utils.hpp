#pragma once
// UTF-8 helpers shared by the path and file helpers: lossy conversion of raw bytes, trimming of
// Unicode white space and cutting at character boundaries.

#include <cstddef>
#include <string>
#include <string_view>

namespace vantrel::utils {

// The bytes as valid UTF-8: every ill-formed sequence becomes U+FFFD.
std::string to_utf8_lossy(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes) noexcept;

// The length of the well-formed UTF-8 character at text[i] (its code point in *out), or 0 when
// the bytes there are ill-formed.
std::size_t utf8_char_at(std::string_view text, std::size_t i, char32_t* out) noexcept;
// Whether the code point has the Unicode White_Space property.
bool is_unicode_white_space(char32_t c) noexcept;

// Removes characters with the Unicode White_Space property from both ends.
std::string_view trim_unicode_whitespace(std::string_view text) noexcept;

// The longest prefix of at most max_bytes bytes that does not split a UTF-8 character.
std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes) noexcept;

// ASCII-only case mapping (non-ASCII bytes are kept as they are).
std::string ascii_upper(std::string_view text);
std::string ascii_lower(std::string_view text);

}  // namespace vantrel::utils
