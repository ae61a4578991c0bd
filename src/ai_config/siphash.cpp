/*
 * Hashes a byte stream into 64 bits. write gathers bytes into little-endian words and hands each
 * full word to compress, which mixes it into the four state words; up to seven bytes wait in the
 * tail between calls, so splitting the input differently gives the same hash. finish works on a
 * copy of the state.
 */
#include "ai_config/siphash.hpp"

#include <bit>

namespace vantrel::ai_config {
namespace {

struct State {
  std::uint64_t v0, v1, v2, v3;
  void round() noexcept {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }
};

}  // namespace

SipHasher::SipHasher(int compression_rounds, int finalization_rounds, std::uint64_t k0, std::uint64_t k1) noexcept
    : c_(compression_rounds),
      d_(finalization_rounds),
      v0_(k0 ^ 0x736f6d6570736575ULL),
      v1_(k1 ^ 0x646f72616e646f6dULL),
      v2_(k0 ^ 0x6c7967656e657261ULL),
      v3_(k1 ^ 0x7465646279746573ULL) {}

void SipHasher::compress(std::uint64_t m) noexcept {
  State s{v0_, v1_, v2_, v3_ ^ m};
  for (int i = 0; i < c_; ++i) s.round();
  s.v0 ^= m;
  v0_ = s.v0;
  v1_ = s.v1;
  v2_ = s.v2;
  v3_ = s.v3;
}

void SipHasher::write(const void* data, std::size_t size) noexcept {
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  length_ += size;
  for (std::size_t i = 0; i < size; ++i) {
    tail_ |= static_cast<std::uint64_t>(bytes[i]) << (8 * ntail_);
    if (++ntail_ == 8) {
      compress(tail_);
      tail_ = 0;
      ntail_ = 0;
    }
  }
}

std::uint64_t SipHasher::finish() const noexcept {
  // The tail holds at most seven bytes here, so its top byte is free for the length modulo 256:
  // after "abc" the word is 0x0300000000636261.
  const std::uint64_t last = tail_ | ((length_ & 0xff) << 56);
  State s{v0_, v1_, v2_, v3_ ^ last};
  for (int i = 0; i < c_; ++i) s.round();
  s.v0 ^= last;
  s.v2 ^= 0xff;
  for (int i = 0; i < d_; ++i) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

}  // namespace vantrel::ai_config
