// Encodings and sampling for ML-KEM; see mlkem_poly.h.
#include <cassert>

#include "base/wipe.h"
#include "crypto/mlkem_poly.h"
#include "crypto/sha3.h"

namespace tolvex::mlkem {

void byte_encode(const Poly& f, int d, std::span<uint8_t> out) {
  assert(out.size() == 32 * size_t(d));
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
  byte_decode(in, 12, f);
  bool in_range = true;
  for (uint16_t c : f) in_range = in_range && c < kQ;
  return in_range;
}

void sample_ntt(std::span<const uint8_t, kSeedSize> rho, uint8_t x, uint8_t y, Poly& f) {
  Shake128 xof;
  xof.absorb(rho);
  const uint8_t indices[2] = {x, y};
  xof.absorb(indices);
  ShakeReader stream = xof.finish();
  std::array<uint8_t, Shake128::kRate> block;  // a multiple of 3 bytes
  size_t j = 0;
  while (j < kN) {
    stream.squeeze(block);
    for (size_t b = 0; b < block.size() && j < kN; b += 3) {
      // Rejection on public data (the key's seed): branches are fine here.
      uint16_t d1 = uint16_t(block[b] | ((block[b + 1] & 0x0f) << 8));
      uint16_t d2 = uint16_t((block[b + 1] >> 4) | (block[b + 2] << 4));
      if (d1 < kQ) f[j++] = d1;
      if (d2 < kQ && j < kN) f[j++] = d2;
    }
  }
}

void sample_cbd2(std::span<const uint8_t, kSeedSize> sigma, uint8_t nonce, Poly& f) {
  std::array<uint8_t, 64 * 2> prf;
  Shake256 shake;
  shake.absorb(sigma);
  shake.absorb(ByteView(&nonce, 1));
  shake.finish().squeeze(prf);
  for (size_t i = 0; i < kN; ++i) {
    // Each byte holds two coefficients: (b0 + b1) - (b2 + b3) per nibble.
    uint32_t nibble = (prf[i / 2] >> (4 * (i % 2))) & 0x0f;
    uint32_t x = (nibble & 1) + ((nibble >> 1) & 1);
    uint32_t y = ((nibble >> 2) & 1) + ((nibble >> 3) & 1);
    f[i] = reduce(x + kQ - y);
  }
  secure_wipe(prf.data(), prf.size());
}

}  // namespace tolvex::mlkem
