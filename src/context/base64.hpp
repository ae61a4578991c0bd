#pragma once
// Standard base64 (RFC 4648, with padding).

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::context {

std::string base64_encode(std::span<const std::uint8_t> bytes);
// std::nullopt for text that is not canonical padded base64.
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text);

}  // namespace vantrel::context
