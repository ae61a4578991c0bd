#pragma once
// The random values of a browser sign-in: the polling id (a version-4 UUID), the PKCE verifier
// and its S256 challenge (RFC 7636), and the CSRF value; with the helpers they are made of.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "error/app_error.hpp"

namespace vantrel::auth {

// base64url without padding (RFC 4648 section 5).
std::string base64url_encode(std::string_view bytes);
// SHA-256 digest of the bytes.
std::array<std::uint8_t, 32> sha256(std::string_view bytes);
// Bytes from the operating system's secure generator (getrandom); InternalError when it fails.
Result<std::string> secure_random_bytes(std::size_t count);

struct PkcePair {
  std::string verifier;   // 43 characters: 32 random bytes, base64url
  std::string challenge;  // 43 characters: base64url(SHA-256(verifier))
};
// The S256 challenge of a verifier.
std::string pkce_challenge(std::string_view verifier);
Result<PkcePair> generate_pkce_pair();
// 22 characters: 16 random bytes, base64url.
Result<std::string> generate_csrf_token();
// A random version-4 UUID, hyphenated lower-case (36 characters).
Result<std::string> generate_polling_id();

// Equality whose running time depends on the lengths only, never on where the texts differ.
bool constant_time_equals(std::string_view a, std::string_view b) noexcept;

}  // namespace vantrel::auth
