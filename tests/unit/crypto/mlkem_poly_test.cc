// The ML-KEM arithmetic against plain (division-based, schoolbook) reference
// forms, over whole ranges where that is cheap.
#include "crypto/mlkem_poly.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace tolvex::mlkem {
namespace {

Poly random_poly(std::mt19937& rng, uint32_t bound = kQ) {
  Poly f;
  for (uint16_t& c : f) c = uint16_t(rng() % bound);
  return f;
}

// f * g in Z_q[X] / (X^256 + 1), the ring the NTT stands for.
Poly schoolbook_multiply(const Poly& f, const Poly& g) {
  std::vector<int64_t> acc(kN, 0);
  for (size_t i = 0; i < kN; ++i) {
    for (size_t j = 0; j < kN; ++j) {
      int64_t term = int64_t(f[i]) * g[j];
      if (i + j < kN)
        acc[i + j] += term;
      else
        acc[i + j - kN] -= term;  // X^256 = -1
    }
  }
  Poly h;
  for (size_t i = 0; i < kN; ++i) h[i] = uint16_t(((acc[i] % kQ) + kQ) % kQ);
  return h;
}

TEST(MlkemPoly, ReduceMatchesModulo) {
  for (uint32_t x = 0; x < (1u << 22); ++x) ASSERT_EQ(reduce(x), x % kQ) << x;
  // A sweep across the whole 32-bit range, ending at its top.
  for (uint64_t x = 0; x <= 0xffffffffu; x += 65521) {
    ASSERT_EQ(reduce(uint32_t(x)), x % kQ) << x;
  }
  for (uint32_t x : {0xffffffffu, 0xfffffffeu, 0x80000000u, 0x7fffffffu, 3329u * 1290167u}) {
    EXPECT_EQ(reduce(x), x % kQ) << x;
  }
}

TEST(MlkemPoly, CompressAndDecompressRoundAsDefined) {
  for (int d = 1; d <= 11; ++d) {
    for (uint32_t x = 0; x < kQ; ++x) {
      // round(2^d x / q) mod 2^d, ties cannot occur with an odd q.
      uint32_t expected = (((x << d) * 2 + kQ) / (2 * kQ)) % (1u << d);
      ASSERT_EQ(compress(uint16_t(x), d), expected) << "d=" << d << " x=" << x;
    }
    for (uint32_t y = 0; y < (1u << d); ++y) {
      // round(q y / 2^d), ties rounded up.
      uint32_t expected = (2 * kQ * y + (1u << d)) / (1u << (d + 1));
      ASSERT_EQ(decompress(uint16_t(y), d), expected) << "d=" << d << " y=" << y;
    }
  }
}

TEST(MlkemPoly, NttRoundTripsAndMultipliesInTheRing) {
  std::mt19937 rng(20261216);
  for (int round = 0; round < 4; ++round) {
    Poly f = random_poly(rng), g = random_poly(rng);
    Poly f_hat = f, g_hat = g;
    ntt(f_hat);
    ntt(g_hat);
    Poly back = f_hat;
    inverse_ntt(back);
    EXPECT_EQ(back, f);

    Poly product{};
    multiply_ntt_add(f_hat, g_hat, product);
    inverse_ntt(product);
    EXPECT_EQ(product, schoolbook_multiply(f, g));
  }
}

TEST(MlkemPoly, AddAndMultiplyAccumulateModQ) {
  Poly f, g;
  f.fill(kQ - 1);
  g.fill(2);
  add(f, g);
  for (uint16_t c : f) ASSERT_EQ(c, 1);

  std::mt19937 rng(7);
  Poly a = random_poly(rng), b = random_poly(rng), c = random_poly(rng);
  Poly twice{}, once{};
  multiply_ntt_add(a, b, twice);
  multiply_ntt_add(a, b, twice);
  multiply_ntt_add(a, b, once);
  add(once, once);
  EXPECT_EQ(twice, once);
  Poly with_start = c;
  multiply_ntt_add(a, b, with_start);
  Poly expected = c;
  Poly product{};
  multiply_ntt_add(a, b, product);
  add(expected, product);
  EXPECT_EQ(with_start, expected);
}

TEST(MlkemPoly, ByteEncodingRoundTripsForEveryWidth) {
  std::mt19937 rng(11);
  for (int d = 1; d <= 12; ++d) {
    Poly f = random_poly(rng, d == 12 ? kQ : (1u << d));
    std::vector<uint8_t> bytes(32 * size_t(d));
    byte_encode(f, d, bytes);
    Poly back{};
    byte_decode(bytes, d, back);
    EXPECT_EQ(back, f) << "d=" << d;
  }
  // Little-endian bit order: coefficient 0 in the low bits of byte 0.
  Poly bits{};
  bits[0] = 1;
  bits[9] = 1;
  std::vector<uint8_t> packed(32);
  byte_encode(bits, 1, packed);
  EXPECT_EQ(packed[0], 0x01);
  EXPECT_EQ(packed[1], 0x02);
}

TEST(MlkemPoly, Decode12ChecksTheModulus) {
  struct Case {
    uint8_t b0, b1, b2;  // two 12-bit values: b0 | (b1 & 15) << 8 and b1 >> 4 | b2 << 4
    bool in_range;
  } cases[] = {
      {0x00, 0x00, 0x00, true},  {0x00, 0x00, 0xd0, true},  // second value 3328
      {0x00, 0x10, 0xd0, false},                            // second value 3329
      {0x01, 0x0d, 0x00, false},                            // first value 3329
      {0x00, 0x0d, 0x00, true},                             // first value 3328
      {0xff, 0xff, 0xff, false},                            // 4095 twice
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> bytes(kEncodedPolySize, 0);
    bytes[381] = c.b0;  // the last two coefficients
    bytes[382] = c.b1;
    bytes[383] = c.b2;
    Poly f{};
    EXPECT_EQ(byte_decode12_checked(bytes, f), c.in_range)
        << int(c.b0) << " " << int(c.b1) << " " << int(c.b2);
  }
}

}  // namespace
}  // namespace tolvex::mlkem
