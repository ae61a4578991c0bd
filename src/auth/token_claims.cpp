/*
 * Reads the `exp` number out of a JWT by splitting the text at its dots, decoding the middle part
 * and parsing that as JSON. The header and signature parts are counted but not decoded, so a
 * result says nothing about whether the token is genuine. Each failing step gives none.
 */
#include "auth/token_claims.hpp"

#include <limits>
#include <string>
#include <vector>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "runtime/log.hpp"

namespace vantrel::auth {

namespace {

const log::Logger* logger() { return log::get("app::auth::token_claims"); }

// base64url (RFC 4648 section 5) without padding; "=" and non-zero trailing bits are errors.
std::optional<std::string> base64url_decode(std::string_view in, std::string& error) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
  };
  // Four symbols carry three bytes. One symbol left over holds 6 bits, less than a byte, so no
  // input has that length.
  if (in.size() % 4 == 1) {
    error = "Invalid input length";
    return std::nullopt;
  }
  std::string out;
  out.reserve(in.size() * 3 / 4);
  std::uint32_t buffer = 0;
  int bits = 0;
  for (std::size_t i = 0; i < in.size(); ++i) {
    int v = value(in[i]);
    if (v < 0) {
      error = fmt::format("Invalid byte {}, offset {}.", static_cast<unsigned>(static_cast<unsigned char>(in[i])), i);
      return std::nullopt;
    }
    // Old bits are never cleared: they shift out at the top of the unsigned buffer, and only the
    // low `bits` bits are still pending.
    buffer = (buffer << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((buffer >> bits) & 0xFF));
    }
  }
  // "QQ" leaves 4 spare bits, all zero, and gives "A"; "QR" leaves 0001 and is refused, so one
  // byte string has one spelling.
  if (bits > 0 && (buffer & ((1u << bits) - 1)) != 0) {
    error = "Invalid last symbol, offset " + std::to_string(in.size() - 1) + ".";
    return std::nullopt;
  }
  return out;
}

}  // namespace

std::optional<std::int64_t> decode_exp(std::string_view token) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    auto dot = token.find('.', start);
    // Empty parts are kept, so "a..b" counts as three and fails later, when its empty payload is
    // parsed as JSON.
    parts.push_back(token.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.size() != 3) {
    logger()->warn("Invalid JWT format: expected 3 parts");
    return std::nullopt;
  }
  std::string error;
  auto payload = base64url_decode(parts[1], error);
  if (!payload) {
    logger()->warn("Failed to decode JWT payload: {}", fmt::format("Base64 decode error: {}", error));
    return std::nullopt;
  }
  nlohmann::json claims;
  try {
    claims = nlohmann::json::parse(*payload);
  } catch (const nlohmann::json::exception& e) {
    logger()->warn("Failed to parse JWT payload JSON: {}", e.what());
    return std::nullopt;
  }
  if (!claims.is_object()) return std::nullopt;
  auto exp = claims.find("exp");
  // The parser reads a number written with a fraction or an exponent as a float, and an integer
  // beyond 64 bits as a float too: neither counts.
  if (exp == claims.end() || !exp->is_number_integer()) return std::nullopt;
  // The parser stores non-negative integers as unsigned, so the upper bound is checked before the
  // cast; negative ones take the last return.
  if (exp->is_number_unsigned()) {
    auto v = exp->get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(v);
  }
  return exp->get<std::int64_t>();
}

}  // namespace vantrel::auth
