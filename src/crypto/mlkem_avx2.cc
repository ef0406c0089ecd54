// The ML-KEM polynomial kernels in AVX2: the NTT, its inverse and the
// multiply-accumulate in the NTT domain, 16 coefficients per instruction.
// Built with AVX2 enabled and called only after the CPU was seen to have it
// (mlkem_poly.cc); nothing here may use inline library code, which the
// linker could share with code built for the baseline CPU.
//
// Coefficients stay in [0, q) between layers. Products with constants use
// Shoup's method (a precomputed floor(zeta * 2^16 / q) gives the quotient
// from one high multiplication); conditional subtractions of q are unsigned
// minimums. No branch or table index depends on a coefficient.
#include <immintrin.h>

#include <cstdint>

namespace tolvex::mlkem_detail {

namespace {

constexpr uint32_t kQ = 3329;

constexpr uint32_t bit_reverse7(uint32_t i) {
  uint32_t r = 0;
  for (int b = 0; b < 7; ++b) r |= ((i >> b) & 1) << (6 - b);
  return r;
}

constexpr uint32_t power_of_17(uint32_t e) {
  uint32_t r = 1;
  for (uint32_t i = 0; i < e; ++i) r = r * 17 % kQ;
  return r;
}

constexpr uint16_t shoup(uint32_t c) { return uint16_t((c << 16) / kQ); }

// For each layer (len = 128 >> layer) and each coefficient position, the
// twiddle factor of the block holding that position and its Shoup partner;
// the kernels load them in the same arrangement as the coefficients.
struct Tables {
  uint16_t forward[7][256];
  uint16_t forward_shoup[7][256];
  uint16_t inverse[7][256];
  uint16_t inverse_shoup[7][256];
  uint16_t gamma[256];  // zeta^(2 BitRev7(i) + 1) at odd positions 2i + 1
  uint16_t gamma_shoup[256];
};

constexpr Tables make_tables() {
  Tables t{};
  for (uint32_t layer = 0; layer < 7; ++layer) {
    const uint32_t len = 128u >> layer;
    for (uint32_t p = 0; p < 256; ++p) {
      const uint32_t block = p / (2 * len);
      const uint32_t fz = power_of_17(bit_reverse7((1u << layer) + block));
      const uint32_t iz = power_of_17(bit_reverse7((2u << layer) - 1 - block));
      t.forward[layer][p] = uint16_t(fz);
      t.forward_shoup[layer][p] = shoup(fz);
      t.inverse[layer][p] = uint16_t(iz);
      t.inverse_shoup[layer][p] = shoup(iz);
    }
  }
  for (uint32_t i = 0; i < 128; ++i) {
    const uint32_t g = power_of_17(2 * bit_reverse7(i) + 1);
    t.gamma[2 * i + 1] = uint16_t(g);
    t.gamma_shoup[2 * i + 1] = shoup(g);
  }
  return t;
}

constexpr Tables kTables = make_tables();

// For each 8-bit mask of accepted values among eight 16-bit lanes, the byte
// shuffle that moves the accepted lanes to the front in order.
struct CompressTable {
  uint8_t shuffle[256][16];
};

constexpr CompressTable make_compress_table() {
  CompressTable t{};
  for (int mask = 0; mask < 256; ++mask) {
    int out = 0;
    for (int lane = 0; lane < 8; ++lane) {
      if ((mask >> lane) & 1) {
        t.shuffle[mask][2 * out] = uint8_t(2 * lane);
        t.shuffle[mask][2 * out + 1] = uint8_t(2 * lane + 1);
        ++out;
      }
    }
    for (; out < 8; ++out) t.shuffle[mask][2 * out] = t.shuffle[mask][2 * out + 1] = 0x80;
  }
  return t;
}

constexpr CompressTable kCompress = make_compress_table();

constexpr uint16_t kInverse128 = 3303;  // 128^-1 mod q

inline __m256i load(const uint16_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}
inline void store(uint16_t* p, __m256i v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }

inline __m256i q16() { return _mm256_set1_epi16(int16_t(kQ)); }

// x - q where x >= q, else x, for x < 2^16 (x - q wraps above x otherwise).
inline __m256i subtract_q_if_needed(__m256i x) {
  return _mm256_min_epu16(x, _mm256_sub_epi16(x, q16()));
}

// zeta * b mod q, in [0, 2q), for any 16-bit b.
inline __m256i mul_shoup(__m256i b, __m256i zeta, __m256i zeta_shoup) {
  const __m256i quotient = _mm256_mulhi_epu16(b, zeta_shoup);
  return _mm256_sub_epi16(_mm256_mullo_epi16(b, zeta), _mm256_mullo_epi16(quotient, q16()));
}

inline void forward_butterfly(__m256i& a, __m256i& b, __m256i zeta, __m256i zeta_shoup) {
  const __m256i t = subtract_q_if_needed(mul_shoup(b, zeta, zeta_shoup));
  b = subtract_q_if_needed(_mm256_add_epi16(_mm256_sub_epi16(a, t), q16()));
  a = subtract_q_if_needed(_mm256_add_epi16(a, t));
}

inline void inverse_butterfly(__m256i& a, __m256i& b, __m256i zeta, __m256i zeta_shoup) {
  const __m256i difference = _mm256_add_epi16(_mm256_sub_epi16(b, a), q16());
  a = subtract_q_if_needed(_mm256_add_epi16(a, b));
  b = subtract_q_if_needed(mul_shoup(difference, zeta, zeta_shoup));
}

// The three small layers pair coefficients inside one 32-coefficient group
// (x0 = f[s..s+15], x1 = f[s+16..s+31]); these gather the first members of
// the pairs into a and the second into b, and back. len 2 first swaps the
// middle 32-bit words of each 128-bit half so it can share len 4's moves.
template <int kLen>
inline void split(__m256i x0, __m256i x1, __m256i& a, __m256i& b) {
  if constexpr (kLen == 8) {
    a = _mm256_permute2x128_si256(x0, x1, 0x20);
    b = _mm256_permute2x128_si256(x0, x1, 0x31);
  } else {
    if constexpr (kLen == 2) {
      x0 = _mm256_shuffle_epi32(x0, 0xd8);
      x1 = _mm256_shuffle_epi32(x1, 0xd8);
    }
    a = _mm256_unpacklo_epi64(x0, x1);
    b = _mm256_unpackhi_epi64(x0, x1);
  }
}

template <int kLen>
inline void join(__m256i a, __m256i b, __m256i& x0, __m256i& x1) {
  if constexpr (kLen == 8) {
    x0 = _mm256_permute2x128_si256(a, b, 0x20);
    x1 = _mm256_permute2x128_si256(a, b, 0x31);
  } else {
    x0 = _mm256_unpacklo_epi64(a, b);
    x1 = _mm256_unpackhi_epi64(a, b);
    if constexpr (kLen == 2) {
      x0 = _mm256_shuffle_epi32(x0, 0xd8);
      x1 = _mm256_shuffle_epi32(x1, 0xd8);
    }
  }
}

// The twiddle factors of the a members of a small layer's group at s.
template <int kLen>
inline void small_layer_zetas(const uint16_t* table, const uint16_t* shoup_table, int s, __m256i& z,
                              __m256i& zs) {
  __m256i unused;
  split<kLen>(load(table + s), load(table + s + 16), z, unused);
  split<kLen>(load(shoup_table + s), load(shoup_table + s + 16), zs, unused);
}

template <int kLen, bool kForward>
inline void small_layer(uint16_t* f, int layer) {
  const uint16_t* table = kForward ? kTables.forward[layer] : kTables.inverse[layer];
  const uint16_t* shoup_table =
      kForward ? kTables.forward_shoup[layer] : kTables.inverse_shoup[layer];
  for (int s = 0; s < 256; s += 32) {
    __m256i a, b, z, zs;
    split<kLen>(load(f + s), load(f + s + 16), a, b);
    small_layer_zetas<kLen>(table, shoup_table, s, z, zs);
    if constexpr (kForward) {
      forward_butterfly(a, b, z, zs);
    } else {
      inverse_butterfly(a, b, z, zs);
    }
    __m256i x0, x1;
    join<kLen>(a, b, x0, x1);
    store(f + s, x0);
    store(f + s + 16, x1);
  }
}

template <bool kForward>
inline void large_layer(uint16_t* f, int layer) {
  const int len = 128 >> layer;
  const uint16_t* table = kForward ? kTables.forward[layer] : kTables.inverse[layer];
  const uint16_t* shoup_table =
      kForward ? kTables.forward_shoup[layer] : kTables.inverse_shoup[layer];
  for (int start = 0; start < 256; start += 2 * len) {
    for (int j = start; j < start + len; j += 16) {
      __m256i a = load(f + j), b = load(f + j + len);
      if constexpr (kForward) {
        forward_butterfly(a, b, load(table + j), load(shoup_table + j));
      } else {
        inverse_butterfly(a, b, load(table + j), load(shoup_table + j));
      }
      store(f + j, a);
      store(f + j + len, b);
    }
  }
}

// x mod q plus at most one q, for 32-bit lanes below 2^25: floor(x / q) is
// estimated as ((x >> 9) * floor(2^27 / q)) >> 18, which keeps the product
// within 32 bits and falls short by at most one.
inline __m256i reduce32(__m256i x) {
  const __m256i quotient =
      _mm256_srli_epi32(_mm256_mullo_epi32(_mm256_srli_epi32(x, 9), _mm256_set1_epi32(40317)), 18);
  return _mm256_sub_epi32(x, _mm256_mullo_epi32(quotient, _mm256_set1_epi32(int(kQ))));
}

}  // namespace

void ntt_avx2(uint16_t* f) {
  large_layer<true>(f, 0);
  large_layer<true>(f, 1);
  large_layer<true>(f, 2);
  large_layer<true>(f, 3);
  small_layer<8, true>(f, 4);
  small_layer<4, true>(f, 5);
  small_layer<2, true>(f, 6);
}

void inverse_ntt_avx2(uint16_t* f) {
  small_layer<2, false>(f, 6);
  small_layer<4, false>(f, 5);
  small_layer<8, false>(f, 4);
  large_layer<false>(f, 3);
  large_layer<false>(f, 2);
  large_layer<false>(f, 1);
  large_layer<false>(f, 0);
  const __m256i scale = _mm256_set1_epi16(int16_t(kInverse128));
  const __m256i scale_shoup = _mm256_set1_epi16(int16_t(shoup(kInverse128)));
  for (int i = 0; i < 256; i += 16)
    store(f + i, subtract_q_if_needed(mul_shoup(load(f + i), scale, scale_shoup)));
}

// acc += f * g pair by pair: (a0 + a1 X)(b0 + b1 X) mod X^2 - gamma is
// a0 b0 + a1 (b1 gamma) and a0 b1 + a1 b0, two 16-bit multiply-adds per
// pair once b1 gamma is reduced.
void multiply_ntt_add_avx2(const uint16_t* f, const uint16_t* g, uint16_t* acc) {
  const __m256i low16 = _mm256_set1_epi32(0xffff);
  for (int i = 0; i < 256; i += 16) {
    const __m256i a = load(f + i), b = load(g + i), sum = load(acc + i);
    const __m256i b_gamma =
        subtract_q_if_needed(mul_shoup(b, load(kTables.gamma + i), load(kTables.gamma_shoup + i)));
    const __m256i b_even = _mm256_blend_epi16(b, b_gamma, 0xaa);  // b0, b1 gamma
    const __m256i b_swapped =
        _mm256_shufflehi_epi16(_mm256_shufflelo_epi16(b, 0xb1), 0xb1);  // b1, b0
    __m256i even = _mm256_madd_epi16(a, b_even);
    __m256i odd = _mm256_madd_epi16(a, b_swapped);
    even = reduce32(_mm256_add_epi32(even, _mm256_and_si256(sum, low16)));
    odd = reduce32(_mm256_add_epi32(odd, _mm256_srli_epi32(sum, 16)));
    __m256i packed = _mm256_or_si256(even, _mm256_slli_epi32(odd, 16));
    packed = subtract_q_if_needed(packed);
    store(acc + i, packed);
  }
}

// SamplePolyCBD with eta = 2 from 128 bytes: in each byte, bit pairs are
// summed with one mask-and-add, then each nibble's two sums are subtracted
// ((b0 + b1) - (b2 + b3)), giving coefficients 2i and 2i + 1 from byte i.
void cbd2_avx2(const uint8_t* prf, uint16_t* f) {
  const __m256i pair_bits = _mm256_set1_epi8(0x55);
  const __m256i two_bits = _mm256_set1_epi8(0x03);
  for (int chunk = 0; chunk < 4; ++chunk) {
    const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(prf + 32 * chunk));
    // 16-bit shifts carry bits across bytes, but only into positions the
    // masks clear.
    const __m256i sums = _mm256_add_epi8(_mm256_and_si256(bytes, pair_bits),
                                         _mm256_and_si256(_mm256_srli_epi16(bytes, 1), pair_bits));
    const __m256i low = _mm256_sub_epi8(_mm256_and_si256(sums, two_bits),
                                        _mm256_and_si256(_mm256_srli_epi16(sums, 2), two_bits));
    const __m256i high = _mm256_sub_epi8(_mm256_and_si256(_mm256_srli_epi16(sums, 4), two_bits),
                                         _mm256_and_si256(_mm256_srli_epi16(sums, 6), two_bits));
    // Per 128-bit half: bytes 0-7 (and 16-23) in e0, bytes 8-15 (and 24-31) in e1.
    const __m256i e0 = _mm256_unpacklo_epi8(low, high);
    const __m256i e1 = _mm256_unpackhi_epi8(low, high);
    const __m256i parts[4] = {_mm256_cvtepi8_epi16(_mm256_castsi256_si128(e0)),
                              _mm256_cvtepi8_epi16(_mm256_castsi256_si128(e1)),
                              _mm256_cvtepi8_epi16(_mm256_extracti128_si256(e0, 1)),
                              _mm256_cvtepi8_epi16(_mm256_extracti128_si256(e1, 1))};
    for (int p = 0; p < 4; ++p) {
      store(f + 64 * chunk + 16 * p, subtract_q_if_needed(_mm256_add_epi16(parts[p], q16())));
    }
  }
}

// SampleNTT's rejection step, 16 candidates (24 bytes) at a time, while two
// full 8-lane stores still fit in f; returns the new count and how many
// bytes of block it used, leaving the rest to the caller. The data is public
// (the key's seed), so indexing the table with the acceptance mask is fine.
int sample_ntt_block_avx2(const uint8_t* block, int size, int filled, uint16_t* f, int* used) {
  // Bytes 3k, 3k+1 to lane 2k and 3k+1, 3k+2 to lane 2k+1, within each
  // 128-bit half holding 12 bytes.
  const __m256i spread = _mm256_setr_epi8(0, 1, 1, 2, 3, 4, 4, 5, 6, 7, 7, 8, 9, 10, 10, 11,  //
                                          0, 1, 1, 2, 3, 4, 4, 5, 6, 7, 7, 8, 9, 10, 10, 11);
  const __m256i low12 = _mm256_set1_epi16(0x0fff);
  int j = filled;
  int b = 0;
  for (; b + 28 <= size && j + 16 <= 256; b += 24) {
    const __m256i raw = _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(block + b + 12),
                                            reinterpret_cast<const __m128i*>(block + b));
    const __m256i pairs = _mm256_shuffle_epi8(raw, spread);
    const __m256i values =
        _mm256_blend_epi16(_mm256_and_si256(pairs, low12), _mm256_srli_epi16(pairs, 4), 0xaa);
    const __m256i good = _mm256_cmpgt_epi16(q16(), values);
    const uint32_t bits = uint32_t(_mm256_movemask_epi8(_mm256_packs_epi16(good, good)));
    const uint32_t first = bits & 0xff, second = (bits >> 16) & 0xff;
    const __m128i half0 = _mm_shuffle_epi8(
        _mm256_castsi256_si128(values),
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(kCompress.shuffle[first])));
    const __m128i half1 = _mm_shuffle_epi8(
        _mm256_extracti128_si256(values, 1),
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(kCompress.shuffle[second])));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(f + j), half0);
    j += __builtin_popcount(first);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(f + j), half1);
    j += __builtin_popcount(second);
  }
  *used = b;
  return j;
}

// f += g mod q.
void add_avx2(uint16_t* f, const uint16_t* g) {
  for (int i = 0; i < 256; i += 16)
    store(f + i, subtract_q_if_needed(_mm256_add_epi16(load(f + i), load(g + i))));
}

// ByteDecode_12 of 384 bytes with the modulus check: false when a value is q
// or more (f then holds the values as they are).
bool byte_decode12_checked_avx2(const uint8_t* in, uint16_t* f) {
  const __m256i spread = _mm256_setr_epi8(0, 1, 1, 2, 3, 4, 4, 5, 6, 7, 7, 8, 9, 10, 10, 11,  //
                                          0, 1, 1, 2, 3, 4, 4, 5, 6, 7, 7, 8, 9, 10, 10, 11);
  const __m256i low12 = _mm256_set1_epi16(0x0fff);
  __m256i too_large = _mm256_setzero_si256();
  uint8_t last[28] = {};  // the final 24 bytes, so the 16-byte loads stay inside
  for (int k = 0; k < 24; ++k) last[k] = in[360 + k];
  for (int chunk = 0; chunk < 16; ++chunk) {
    const uint8_t* p = chunk < 15 ? in + 24 * chunk : last;
    const __m256i raw = _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(p + 12),
                                            reinterpret_cast<const __m128i*>(p));
    const __m256i pairs = _mm256_shuffle_epi8(raw, spread);
    const __m256i values =
        _mm256_blend_epi16(_mm256_and_si256(pairs, low12), _mm256_srli_epi16(pairs, 4), 0xaa);
    too_large =
        _mm256_or_si256(too_large, _mm256_cmpgt_epi16(values, _mm256_set1_epi16(int16_t(kQ - 1))));
    store(f + 16 * chunk, values);
  }
  return _mm256_testz_si256(too_large, too_large) != 0;
}

}  // namespace tolvex::mlkem_detail
