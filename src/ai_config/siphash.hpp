#pragma once
// SipHash with c compression and d finalisation rounds over a continuous message fed in pieces.
// SipHash-1-3 (the configuration hash) and SipHash-2-4 (the reference vectors) are the two used.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vantrel::ai_config {

class SipHasher {
 public:
  SipHasher(int compression_rounds, int finalization_rounds, std::uint64_t k0 = 0, std::uint64_t k1 = 0) noexcept;

  void write(const void* data, std::size_t size) noexcept;
  void write(std::string_view bytes) noexcept { write(bytes.data(), bytes.size()); }
  void write_byte(std::uint8_t b) noexcept { write(&b, 1); }
  // The 64-bit result of everything written so far (the hasher can go on being fed).
  std::uint64_t finish() const noexcept;

 private:
  void compress(std::uint64_t m) noexcept;
  int c_, d_;
  std::uint64_t v0_, v1_, v2_, v3_;
  std::uint64_t tail_ = 0;   // bytes not yet forming a whole word, little-endian
  std::size_t ntail_ = 0;
  std::uint64_t length_ = 0;
};

class SipHasher13 : public SipHasher {
 public:
  explicit SipHasher13(std::uint64_t k0 = 0, std::uint64_t k1 = 0) noexcept : SipHasher(1, 3, k0, k1) {}
};

}  // namespace vantrel::ai_config
