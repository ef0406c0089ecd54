/*
 * Forward DCT and quantisation for the JPEG encoder. forward_dct runs the AAN butterflies over
 * rows, then columns, in place, leaving each coefficient off by a fixed factor per position;
 * quant_divisors folds those factors into reciprocal divisors once per table, so quantize needs
 * one multiply per coefficient before rounding, reordering into zigzag order and reporting which
 * positions are nonzero.
 */
#include "screen/jpeg_dct.h"

#include "screen/jpeg_tables.h"

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace tolvex::jpeg {

namespace {

// cos(k·π/16)·√2 for k > 0, 1 for k = 0.
constexpr double kAanScale[8] = {1.0, 1.387039845, 1.306562965, 1.175875602,
                                 1.0, 0.785694958, 0.541196100, 0.275899379};

// One 8-point AAN pass over d[0], d[step], ..., d[7·step].
inline void dct_1d(float* d, int step) {
  const float tmp0 = d[0] + d[7 * step], tmp7 = d[0] - d[7 * step];
  const float tmp1 = d[step] + d[6 * step], tmp6 = d[step] - d[6 * step];
  const float tmp2 = d[2 * step] + d[5 * step], tmp5 = d[2 * step] - d[5 * step];
  const float tmp3 = d[3 * step] + d[4 * step], tmp4 = d[3 * step] - d[4 * step];

  const float tmp10 = tmp0 + tmp3, tmp13 = tmp0 - tmp3;
  const float tmp11 = tmp1 + tmp2, tmp12 = tmp1 - tmp2;
  d[0] = tmp10 + tmp11;
  d[4 * step] = tmp10 - tmp11;
  const float z1 = (tmp12 + tmp13) * 0.707106781f;
  d[2 * step] = tmp13 + z1;
  d[6 * step] = tmp13 - z1;

  const float odd10 = tmp4 + tmp5, odd11 = tmp5 + tmp6, odd12 = tmp6 + tmp7;
  const float z5 = (odd10 - odd12) * 0.382683433f;
  const float z2 = 0.541196100f * odd10 + z5;
  const float z4 = 1.306562965f * odd12 + z5;
  const float z3 = odd11 * 0.707106781f;
  const float z11 = tmp7 + z3, z13 = tmp7 - z3;
  d[5 * step] = z13 + z2;
  d[3 * step] = z13 - z2;
  d[step] = z11 + z4;
  d[7 * step] = z11 - z4;
}

}  // namespace

Divisors quant_divisors(const std::array<uint8_t, 64>& quant) {
  Divisors divisors{};
  for (int row = 0; row < 8; ++row)
    for (int col = 0; col < 8; ++col)
      divisors[row * 8 + col] =
          float(1.0 / (quant[row * 8 + col] * kAanScale[row] * kAanScale[col] * 8.0));
  return divisors;
}

void forward_dct(float block[64]) {
  for (int row = 0; row < 8; ++row) dct_1d(block + row * 8, 1);
  for (int col = 0; col < 8; ++col) dct_1d(block + col, 8);
}

namespace {

uint64_t nonzero_bits(const int16_t values[64]) {
  uint64_t bits = 0;
#ifdef __SSE2__
  const __m128i zero = _mm_setzero_si128();
  for (int k = 0; k < 64; k += 16) {
    const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(values + k));
    const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(values + k + 8));
    // Equality masks of 16 values packed to bytes; movemask sets a bit per zero, so its
    // complement, cut to 16 bits, marks the nonzero values k to k + 15.
    const __m128i zeros = _mm_packs_epi16(_mm_cmpeq_epi16(low, zero), _mm_cmpeq_epi16(high, zero));
    bits |= uint64_t(uint16_t(~_mm_movemask_epi8(zeros))) << k;
  }
#else
  for (int k = 0; k < 64; ++k) bits |= uint64_t(values[k] != 0) << k;
#endif
  return bits;
}

}  // namespace

uint64_t quantize(const float block[64], const Divisors& divisors, int16_t zigzag_out[64]) {
  int16_t natural[64];
  // Adding a large offset makes the truncation round half up for negative
  // values too, without a branch; in natural order the loop vectorises.
  for (int i = 0; i < 64; ++i) natural[i] = int16_t(int(block[i] * divisors[i] + 16384.5f) - 16384);
  for (int k = 0; k < 64; ++k) zigzag_out[k] = natural[kZigzag[k]];
  // Bit k is set when zigzag position k is nonzero; bit 0 is cleared, so the mask covers only the
  // positions after the first.
  return nonzero_bits(zigzag_out) & ~uint64_t(1);
}

}  // namespace tolvex::jpeg
