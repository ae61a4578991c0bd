#pragma once
// The fast paths of json.hpp's reader and writer (json.cpp is their only user).
//
// The reader takes only the texts that nlohmann's parser with our guard takes, and builds the same
// values; where it would have to judge a rarer case (a byte order mark, a number that does not fit
// an integer or a double exactly as it is written, nesting deeper than the bound) or where the
// text is not JSON it gives up, and the caller runs the guarded nlohmann parser, whose answer and
// error texts then stand. So a text the fast reader gives up on costs both parses.
//
// The writer writes what nlohmann's compact dump writes with error_handler_t::replace; a string
// that is not valid UTF-8 is written by nlohmann's serializer itself.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vantrel::runtime::json::fast {

inline constexpr std::size_t kMaxDepth = 128;

// The length of the valid UTF-8 sequence that starts at `p` with a byte of 0x80 or more, or 0 when
// it is not a well-formed sequence (RFC 3629: no overlong forms, no surrogates, nothing beyond
// U+10FFFF).
std::size_t utf8_sequence_length(const unsigned char* p, const unsigned char* end) noexcept;

// Nothing when the fast reader gives up. `refuse_duplicates`: a key given twice in one object is
// given up on (the guarded parser then refuses it); otherwise the later value is kept.
std::optional<nlohmann::json> parse(std::string_view text, bool refuse_duplicates);
std::optional<nlohmann::ordered_json> parse_ordered(std::string_view text);

// The whole text checked as parse(text, true) checks it, only the member `key` of a top-level
// object built. Nothing when the reader gives up; else the member, or none when the text is not an
// object or has no such key.
std::optional<std::optional<nlohmann::json>> member(std::string_view text, std::string_view key);

void write(const nlohmann::json& value, std::string& out);
void write(const nlohmann::ordered_json& value, std::string& out);

}  // namespace vantrel::runtime::json::fast
