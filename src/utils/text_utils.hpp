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

// Removes characters with the Unicode White_Space property from both ends.
std::string_view trim_unicode_whitespace(std::string_view text) noexcept;

// The longest prefix of at most max_bytes bytes that does not split a UTF-8 character.
std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes) noexcept;

// ASCII-only case mapping (non-ASCII bytes are kept as they are).
std::string ascii_upper(std::string_view text);
std::string ascii_lower(std::string_view text);

}  // namespace vantrel::utils
