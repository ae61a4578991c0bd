/*
 * Hashes text with libsodium's unkeyed BLAKE2b and writes the digest as hex; the project hash only
 * repairs the path's UTF-8 before taking the same route.
 */
#include "utils/hash_utils.hpp"

#include <sodium.h>

#include "utils/text_utils.hpp"

namespace vantrel::utils {

std::string hash_string(std::string_view text) {
  unsigned char digest[16];
  crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(text.data()), text.size(), nullptr, 0);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  for (unsigned char b : digest) {
    // High nibble first: 0x0A gives "0a".
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

std::string generate_project_hash(std::string_view path) { return hash_string(to_utf8_lossy(path)); }

}  // namespace vantrel::utils
