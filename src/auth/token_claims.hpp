#pragma once
// Reading the expiry of a JWT without checking its signature.

#include <cstdint>
#include <optional>
#include <string_view>

namespace vantrel::auth {

// The `exp` claim (whole seconds since the Unix epoch) of a three-part JWT whose payload is
// base64url without padding; none (with a warning for a malformed token) otherwise. `exp` must
// be a JSON integer written without fraction or exponent that fits a signed 64-bit value.
std::optional<std::int64_t> decode_exp(std::string_view token);

}  // namespace vantrel::auth
