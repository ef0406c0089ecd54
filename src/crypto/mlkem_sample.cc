// Encodings and sampling for ML-KEM; see mlkem_poly.h.
#include <cassert>

#include "crypto/cpu.h"
#include "crypto/mlkem_poly.h"

namespace tolvex::mlkem_detail {
// mlkem_avx2.cc
void cbd2_avx2(const uint8_t* prf, uint16_t* f);
bool byte_decode12_checked_avx2(const uint8_t* in, uint16_t* f);
int sample_ntt_block_avx2(const uint8_t* block, int size, int filled, uint16_t* f, int* used);
}  // namespace tolvex::mlkem_detail

namespace tolvex::mlkem {

void byte_encode(const Poly& f, int d, std::span<uint8_t> out) {
  assert(out.size() == 32 * size_t(d));
  // The ciphertext's widths, four or two coefficients to whole bytes.
  if (d == 10) {
    for (size_t i = 0, o = 0; i < kN; i += 4, o += 5) {
      const uint64_t bits = uint64_t(f[i]) | uint64_t(f[i + 1]) << 10 | uint64_t(f[i + 2]) << 20 |
                            uint64_t(f[i + 3]) << 30;
      for (size_t b = 0; b < 5; ++b) out[o + b] = uint8_t(bits >> (8 * b));
    }
    return;
  }
  if (d == 4) {
    for (size_t i = 0; i < kN; i += 2) out[i / 2] = uint8_t(f[i] | (f[i + 1] << 4));
    return;
  }
  uint32_t bits = 0;
  int held = 0;
  size_t o = 0;
  for (uint16_t c : f) {
    bits |= uint32_t(c) << held;
    for (held += d; held >= 8; held -= 8) {
      out[o++] = uint8_t(bits);
      bits >>= 8;
    }
  }
}

void byte_decode(ByteView in, int d, Poly& f) {
  assert(in.size() == 32 * size_t(d));
  if (d == 12) {  // the key's width: three bytes to two coefficients
    for (size_t i = 0, b = 0; i < kN; i += 2, b += 3) {
      f[i] = uint16_t(in[b] | ((in[b + 1] & 0x0f) << 8));
      f[i + 1] = uint16_t((in[b + 1] >> 4) | (in[b + 2] << 4));
    }
    return;
  }
  const uint32_t mask = (1u << d) - 1;
  uint32_t bits = 0;
  int held = 0;
  size_t i = 0;
  for (uint16_t& c : f) {
    for (; held < d; held += 8) bits |= uint32_t(in[i++]) << held;
    c = uint16_t(bits & mask);
    bits >>= d;
    held -= d;
  }
}

bool byte_decode12_checked(ByteView in, Poly& f) {
#if defined(__x86_64__)
  assert(in.size() == kEncodedPolySize);
  if (crypto_cpu::use_avx2()) return mlkem_detail::byte_decode12_checked_avx2(in.data(), f.data());
#endif
  byte_decode(in, 12, f);
  uint32_t too_large = 0;  // bit 31 set by any value of q or more
  for (uint16_t c : f) too_large |= uint32_t(kQ - 1) - c;
  return (too_large >> 31) == 0;
}

size_t sample_ntt_block(ByteView block, size_t filled, Poly& f) {
  // Rejection on public data (the key's seed), so the branch-free form is
  // for speed only: a value is always written and kept by advancing j, which
  // spares a mispredicted branch for every fifth value. Two writes stay in
  // bounds while j <= kN - 2; the last values take the plain form.
  size_t j = filled;
  size_t b = 0;
#if defined(__x86_64__)
  if (crypto_cpu::use_avx2()) {
    int used = 0;
    j = size_t(mlkem_detail::sample_ntt_block_avx2(block.data(), int(block.size()), int(j),
                                                   f.data(), &used));
    b = size_t(used);
  }
#endif
  for (; b + 3 <= block.size() && j + 2 <= kN; b += 3) {
    const uint16_t d1 = uint16_t(block[b] | ((block[b + 1] & 0x0f) << 8));
    const uint16_t d2 = uint16_t((block[b + 1] >> 4) | (block[b + 2] << 4));
    f[j] = d1;
    j += d1 < kQ;
    f[j] = d2;
    j += d2 < kQ;
  }
  for (; b + 3 <= block.size() && j < kN; b += 3) {
    const uint16_t d1 = uint16_t(block[b] | ((block[b + 1] & 0x0f) << 8));
    const uint16_t d2 = uint16_t((block[b + 1] >> 4) | (block[b + 2] << 4));
    if (d1 < kQ) f[j++] = d1;
    if (d2 < kQ && j < kN) f[j++] = d2;
  }
  return j;
}

// Each nibble gives one coefficient, (b0 + b1) - (b2 + b3): the pair sums
// of a whole 64-bit word come from one mask-and-add.
void cbd2_from_prf(std::span<const uint8_t, kCbd2PrfSize> prf, Poly& f) {
#if defined(__x86_64__)
  if (crypto_cpu::use_avx2()) return mlkem_detail::cbd2_avx2(prf.data(), f.data());
#endif
  constexpr uint64_t kEvenBits = 0x5555555555555555;
  for (size_t word = 0; word < kCbd2PrfSize / 8; ++word) {
    uint64_t w = 0;
    for (int b = 7; b >= 0; --b) w = (w << 8) | prf[8 * word + size_t(b)];
    const uint64_t sums = (w & kEvenBits) + ((w >> 1) & kEvenBits);
    for (size_t j = 0; j < 16; ++j) {
      const uint32_t x = uint32_t(sums >> (4 * j)) & 3;
      const uint32_t y = uint32_t(sums >> (4 * j + 2)) & 3;
      const uint32_t v = x + kQ - y;                                    // in [q - 2, q + 2]
      const uint32_t at_least_q = 0u - ((uint32_t(kQ - 1) - v) >> 31);  // all ones when v >= q
      f[16 * word + j] = uint16_t(v - (kQ & at_least_q));
    }
  }
}

}  // namespace tolvex::mlkem
