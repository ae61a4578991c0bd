/*
 * Decodes UTF-8 one sequence at a time and builds validation, repair and trimming on that decoder.
 * A length of zero marks an ill-formed sequence, and the caller chooses what follows: validation
 * fails, repair writes U+FFFD, and trimming stops. Trimming and cutting return views into the
 * caller's text, which must outlive them, while repair and case conversion return new strings.
 */
#include "utils/text_utils.hpp"

#include <cstdint>

namespace vantrel::utils {
namespace {

// Length of the well-formed UTF-8 sequence starting at i, or 0 when it is ill-formed.
std::size_t sequence_length(std::string_view s, std::size_t i, char32_t* out) noexcept {
  // `i` must lie inside the text, since this read is unchecked; utf8_char_at makes that test for
  // its callers.
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    if (out) *out = b0;
    return 1;
  }
  std::size_t len = 0;
  char32_t cp = 0;
  // Bounds of the second byte, narrowed below for four lead bytes: they shut out overlong forms
  // after E0 and F0, surrogates after ED, and values above U+10FFFF after F4.
  unsigned char lo = 0x80, hi = 0xBF;
  // C0 and C1 could only begin overlong forms, so the range starts at C2.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if (k == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) return 0;
    // Each continuation byte adds six bits: E2 82 AC gives 0x2, then 0x82, then 0x20AC.
    cp = (cp << 6) | (b & 0x3F);
  }
  if (out) *out = cp;
  return len;
}

bool is_white_space(char32_t c) noexcept {
  // The zero-width space U+200B lies just outside the range, so trimming keeps it.
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

std::size_t utf8_char_at(std::string_view text, std::size_t i, char32_t* out) noexcept {
  return i < text.size() ? sequence_length(text, i, out) : 0;
}
bool is_unicode_white_space(char32_t c) noexcept { return is_white_space(c); }

bool is_valid_utf8(std::string_view bytes) noexcept {
  for (std::size_t i = 0; i < bytes.size();) {
    std::size_t n = sequence_length(bytes, i, nullptr);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string to_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    std::size_t n = sequence_length(bytes, i, nullptr);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // Skip the maximal ill-formed subpart: the lead byte and the continuation bytes it accepts.
      std::size_t skip = 1;
      const auto b0 = static_cast<unsigned char>(bytes[i]);
      // The length the lead byte promises, or 1 for a byte that cannot lead, which is then
      // replaced alone.
      std::size_t want = (b0 >= 0xC2 && b0 <= 0xDF) ? 2 : (b0 >= 0xE0 && b0 <= 0xEF) ? 3 : (b0 >= 0xF0 && b0 <= 0xF4) ? 4 : 1;
      while (skip < want && i + skip < bytes.size()) {
        std::string_view probe = bytes.substr(i, skip + 1);
        // A prefix of a valid sequence keeps going; anything else stops the subpart.
        const auto b = static_cast<unsigned char>(probe.back());
        if (b < 0x80 || b > 0xBF) break;
        // These bounds must match those in sequence_length. E0 80 stops here and yields two
        // U+FFFD, one per byte, while a final E2 82 is an unfinished valid start and yields one.
        if (skip == 1) {
          if ((b0 == 0xE0 && b < 0xA0) || (b0 == 0xED && b > 0x9F) || (b0 == 0xF0 && b < 0x90) ||
              (b0 == 0xF4 && b > 0x8F))
            break;
        }
        ++skip;
      }
      i += skip;
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string_view trim_unicode_whitespace(std::string_view text) noexcept {
  std::size_t begin = 0;
  while (begin < text.size()) {
    char32_t c = 0;
    std::size_t n = sequence_length(text, begin, &c);
    if (n == 0 || !is_white_space(c)) break;
    begin += n;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Step back to the start of the previous character.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    char32_t c = 0;
    std::size_t n = sequence_length(text, start, &c);
    // The length test catches stray continuation bytes: in 61 20 80 the step back reaches the
    // space at 1, but 1 + 1 is not 3, so nothing is trimmed.
    if (n == 0 || start + n != end || !is_white_space(c)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes) noexcept {
  if (text.size() <= max_bytes) return text;
  // text[cut] can be read because the text is longer than the limit. A continuation byte there
  // means the cut would split a character: C3 A9 with a limit of 1 moves back to 0 and gives an
  // empty view.
  std::size_t cut = max_bytes;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut);
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace vantrel::utils
