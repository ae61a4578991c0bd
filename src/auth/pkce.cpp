/*
 * Makes the random values of a sign-in and the encodings and digest they need. Random bytes come
 * from the operating system through secure_random_bytes(); the verifier and the CSRF value are
 * their base64url text, the polling id is their hexadecimal text, and the challenge is the encoded
 * SHA-256 of the verifier. A generator failure passes up to the caller as an error, and no weaker
 * source is tried. The functions share no mutable state.
 */
#include "auth/pkce.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include <fmt/core.h>

namespace vantrel::auth {

namespace {

// Entry i belongs to round i of compress(), so both the order and the values are fixed by the
// algorithm.
constexpr std::uint32_t kRoundConstants[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// n must lie between 1 and 31, since a shift by 32 is undefined; the calls below use 2 to 25.
constexpr std::uint32_t rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// Folds one block of 64 readable bytes into h in place. Each block builds on the state left by the
// one before, so blocks must be passed in message order.
void compress(std::uint32_t h[8], const std::uint8_t* block) {
  std::uint32_t w[64];
  // Words are read big-endian whatever the machine's byte order: the bytes 61 62 63 80 give
  // 0x61626380.
  for (int i = 0; i < 16; ++i)
    w[i] = (std::uint32_t{block[4 * i]} << 24) | (std::uint32_t{block[4 * i + 1]} << 16) |
           (std::uint32_t{block[4 * i + 2]} << 8) | std::uint32_t{block[4 * i + 3]};
  // Each further word depends on earlier ones, so the loop must run upwards: w[16] is made from
  // w[0], w[1], w[9] and w[14].
  for (int i = 16; i < 64; ++i) {
    std::uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
    std::uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
  }
  std::uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], k = h[7];
  for (int i = 0; i < 64; ++i) {
    std::uint32_t s1 = rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25);
    std::uint32_t ch = (e & f) ^ (~e & g);
    std::uint32_t t1 = k + s1 + ch + kRoundConstants[i] + w[i];
    std::uint32_t s0 = rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22);
    std::uint32_t maj = (a & b) ^ (a & c) ^ (b & c);
    std::uint32_t t2 = s0 + maj;
    // The words shift down by one place, starting from the last; in another order a value would be
    // overwritten before it was copied. Sums wrap modulo 2^32, as the algorithm requires.
    k = g;
    g = f;
    f = e;
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + t2;
  }
  h[0] += a;
  h[1] += b;
  h[2] += c;
  h[3] += d;
  h[4] += e;
  h[5] += f;
  h[6] += g;
  h[7] += k;
}

}  // namespace

std::string base64url_encode(std::string_view in) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  // The exact unpadded length: 32 bytes give 43 characters, 16 give 22.
  out.reserve((in.size() * 4 + 2) / 3);
  std::size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap around for inputs shorter than two bytes.
  // The casts to unsigned char stop bytes from 0x80 up from being sign-extended into their
  // neighbours' bits.
  for (; i + 2 < in.size(); i += 3) {
    std::uint32_t v = (std::uint32_t{static_cast<unsigned char>(in[i])} << 16) |
                      (std::uint32_t{static_cast<unsigned char>(in[i + 1])} << 8) |
                      std::uint32_t{static_cast<unsigned char>(in[i + 2])};
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  std::size_t rest = in.size() - i;
  // One leftover byte gives two characters and two give three, with the missing bits as zero: "f"
  // (0x66) becomes "Zg".
  if (rest > 0) {
    std::uint32_t v = std::uint32_t{static_cast<unsigned char>(in[i])} << 16;
    if (rest == 2) v |= std::uint32_t{static_cast<unsigned char>(in[i + 1])} << 8;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    if (rest == 2) out += alphabet[(v >> 6) & 63];
  }
  return out;
}

std::array<std::uint8_t, 32> sha256(std::string_view bytes) {
  std::uint32_t h[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  std::size_t n = bytes.size();
  std::size_t full = n / 64;
  for (std::size_t b = 0; b < full; ++b) compress(h, data + 64 * b);
  std::uint8_t tail[128] = {};
  std::size_t rem = n - full * 64;
  // Skipped when nothing is left over, which also keeps the possibly null pointer of an empty view
  // away from memcpy.
  if (rem) std::memcpy(tail, data + full * 64, rem);
  tail[rem] = 0x80;
  // The 0x80 marker and the 8-byte length must fit behind the remainder: 55 bytes still fill one
  // block exactly, while 56 need a second.
  std::size_t tail_len = rem + 1 + 8 <= 64 ? 64 : 128;
  std::uint64_t bits = static_cast<std::uint64_t>(n) * 8;
  // The length is in bits and big-endian at the very end of the last block; a 3-byte message puts
  // 24 in the final byte.
  for (int i = 0; i < 8; ++i) tail[tail_len - 1 - i] = static_cast<std::uint8_t>(bits >> (8 * i));
  compress(h, tail);
  if (tail_len == 128) compress(h, tail + 64);
  std::array<std::uint8_t, 32> out{};
  for (int i = 0; i < 8; ++i)
    for (int j = 0; j < 4; ++j) out[4 * i + j] = static_cast<std::uint8_t>(h[i] >> (24 - 8 * j));
  return out;
}

Result<std::string> secure_random_bytes(std::size_t count) {
  std::string out(count, '\0');
  std::size_t filled = 0;
  // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
  // continues from what is already filled. A count of zero returns an empty string without a
  // system call.
  while (filled < count) {
    ssize_t got = ::getrandom(out.data() + filled, count - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(AppError::InternalError(fmt::format("Secure random generator failed: {}", std::strerror(errno))));
    }
    filled += static_cast<std::size_t>(got);
  }
  return out;
}

std::string pkce_challenge(std::string_view verifier) {
  auto digest = sha256(verifier);
  return base64url_encode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

Result<PkcePair> generate_pkce_pair() {
  auto bytes = secure_random_bytes(32);
  if (!bytes) return fail(std::move(bytes).error());
  PkcePair pair;
  pair.verifier = base64url_encode(*bytes);
  // The challenge hashes the verifier's 43 characters, not the 32 bytes behind them, because the
  // provider sees only the text when it repeats the calculation.
  pair.challenge = pkce_challenge(pair.verifier);
  return pair;
}

Result<std::string> generate_csrf_token() {
  auto bytes = secure_random_bytes(16);
  if (!bytes) return fail(std::move(bytes).error());
  return base64url_encode(*bytes);
}

Result<std::string> generate_polling_id() {
  auto bytes = secure_random_bytes(16);
  if (!bytes) return fail(std::move(bytes).error());
  auto& b = *bytes;
  // Sets the UUID's version and variant bits and keeps the rest random: 0xAB in byte 6 becomes
  // 0x4B, and 0xFF in byte 8 becomes 0xBF.
  b[6] = static_cast<char>((static_cast<unsigned char>(b[6]) & 0x0F) | 0x40);
  b[8] = static_cast<char>((static_cast<unsigned char>(b[8]) & 0x3F) | 0x80);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 16; ++i) {
    // Hyphens before these bytes give the 8-4-4-4-12 grouping.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    unsigned char c = static_cast<unsigned char>(b[i]);
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

bool constant_time_equals(std::string_view a, std::string_view b) noexcept {
  // Every byte of the longer text is looked at, whatever the contents.
  std::size_t n = a.size() > b.size() ? a.size() : b.size();
  // A length difference has to be recorded up front: the shorter text is padded with zeros below,
  // so a text and the same text with a trailing zero byte would otherwise match.
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  for (std::size_t i = 0; i < n; ++i) {
    unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    // Differences accumulate without an early exit, as stopping at the first one would reveal its
    // position through the running time.
    diff = static_cast<unsigned char>(diff | (x ^ y));
  }
  return diff == 0;
}

}  // namespace vantrel::auth
