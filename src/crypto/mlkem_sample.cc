// Encodings and sampling for ML-KEM; see mlkem_poly.h.
#include <algorithm>
#include <cassert>

#include "base/wipe.h"
#include "crypto/mlkem_poly.h"
#include "crypto/sha3.h"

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
  byte_decode(in, 12, f);
  uint32_t too_large = 0;  // bit 31 set by any value of q or more
  for (uint16_t c : f) too_large |= uint32_t(kQ - 1) - c;
  return (too_large >> 31) == 0;
}

namespace {

// Appends the coefficients below q from one block of XOF output (three bytes
// give two 12-bit candidates) to f, from position j; returns the new j.
// Rejection on public data (the key's seed): branches are fine here.
size_t take_below_q(const uint8_t* block, size_t size, size_t j, Poly& f) {
  for (size_t b = 0; b + 3 <= size && j < kN; b += 3) {
    const uint16_t d1 = uint16_t(block[b] | ((block[b + 1] & 0x0f) << 8));
    const uint16_t d2 = uint16_t((block[b + 1] >> 4) | (block[b + 2] << 4));
    if (d1 < kQ) f[j++] = d1;
    if (d2 < kQ && j < kN) f[j++] = d2;
  }
  return j;
}

constexpr size_t kCbd2Bytes = 64 * 2;

// Each nibble gives one coefficient, (b0 + b1) - (b2 + b3): the pair sums
// of a whole 64-bit word come from one mask-and-add.
void cbd2_from_bytes(const uint8_t* prf, Poly& f) {
  constexpr uint64_t kEvenBits = 0x5555555555555555;
  for (size_t word = 0; word < kCbd2Bytes / 8; ++word) {
    uint64_t w = 0;
    for (int b = 7; b >= 0; --b) w = (w << 8) | prf[8 * word + size_t(b)];
    const uint64_t sums = (w & kEvenBits) + ((w >> 1) & kEvenBits);
    for (size_t j = 0; j < 16; ++j) {
      const uint32_t x = uint32_t(sums >> (4 * j)) & 3;
      const uint32_t y = uint32_t(sums >> (4 * j + 2)) & 3;
      const uint32_t v = x + kQ - y;                                // in [q - 2, q + 2]
      const uint32_t at_least_q = 0u - ((uint32_t(kQ - 1) - v) >> 31);  // all ones when v >= q
      f[16 * word + j] = uint16_t(v - (kQ & at_least_q));
    }
  }
}

}  // namespace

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
    j = take_below_q(block.data(), block.size(), j, f);
  }
}

void sample_ntt_x4(std::span<const uint8_t, kSeedSize> rho, std::span<const IndexPair, 4> indices,
                   std::span<Poly* const, 4> out) {
  std::array<std::array<uint8_t, kSeedSize + 2>, 4> inputs;
  std::array<ByteView, 4> messages;
  for (size_t w = 0; w < 4; ++w) {
    std::copy(rho.begin(), rho.end(), inputs[w].begin());
    inputs[w][kSeedSize] = indices[w][0];
    inputs[w][kSeedSize + 1] = indices[w][1];
    messages[w] = inputs[w];
  }
  KeccakSpongeX4 xofs(Shake128::kRate, 0x1f, messages);
  std::array<std::array<uint8_t, Shake128::kRate>, 4> blocks;
  const std::array<uint8_t*, 4> block_ptrs = {blocks[0].data(), blocks[1].data(), blocks[2].data(),
                                              blocks[3].data()};
  std::array<size_t, 4> filled = {0, 0, 0, 0};
  while (filled[0] < kN || filled[1] < kN || filled[2] < kN || filled[3] < kN) {
    xofs.squeeze_blocks(block_ptrs);
    for (size_t w = 0; w < 4; ++w) filled[w] = take_below_q(blocks[w].data(), Shake128::kRate, filled[w], *out[w]);
  }
}

void sample_cbd2(std::span<const uint8_t, kSeedSize> sigma, uint8_t nonce, Poly& f) {
  std::array<uint8_t, kCbd2Bytes> prf;
  Shake256 shake;
  shake.absorb(sigma);
  shake.absorb(ByteView(&nonce, 1));
  shake.finish().squeeze(prf);
  cbd2_from_bytes(prf.data(), f);
  secure_wipe(prf.data(), prf.size());
}

void sample_cbd2_x4(std::span<const uint8_t, kSeedSize> sigma, std::span<const uint8_t, 4> nonces,
                    std::span<Poly* const, 4> out) {
  static_assert(kCbd2Bytes <= Shake256::kRate, "one block of output per polynomial");
  std::array<std::array<uint8_t, kSeedSize + 1>, 4> inputs;
  std::array<ByteView, 4> messages;
  for (size_t w = 0; w < 4; ++w) {
    std::copy(sigma.begin(), sigma.end(), inputs[w].begin());
    inputs[w][kSeedSize] = nonces[w];
    messages[w] = inputs[w];
  }
  std::array<std::array<uint8_t, Shake256::kRate>, 4> blocks;
  {
    KeccakSpongeX4 prfs(Shake256::kRate, 0x1f, messages);
    prfs.squeeze_blocks(std::array<uint8_t*, 4>{blocks[0].data(), blocks[1].data(), blocks[2].data(),
                                                blocks[3].data()});
  }
  for (size_t w = 0; w < 4; ++w) cbd2_from_bytes(blocks[w].data(), *out[w]);
  secure_wipe(blocks.data(), sizeof blocks);
  secure_wipe(inputs.data(), sizeof inputs);
}

}  // namespace tolvex::mlkem
