#include "crypto/mlkem_poly.h"

#include "crypto/cpu.h"

namespace tolvex::mlkem_detail {
// mlkem_avx2.cc
void ntt_avx2(uint16_t* f);
void inverse_ntt_avx2(uint16_t* f);
void multiply_ntt_add_avx2(const uint16_t* f, const uint16_t* g, uint16_t* acc);
void add_avx2(uint16_t* f, const uint16_t* g);
}  // namespace tolvex::mlkem_detail

namespace tolvex::mlkem {

namespace {

#if defined(__x86_64__)
bool vectorised() { return crypto_cpu::use_avx2(); }
#endif

// Subtracts q from r < 2q when r >= q, without a branch on r.
uint16_t subtract_q_if_needed(uint32_t r) {
  uint32_t diff = r - kQ;               // wraps to a huge value when r < q
  uint32_t keep_r = 0u - (diff >> 31);  // all ones when r < q
  return uint16_t((r & keep_r) | (diff & ~keep_r));
}

uint16_t mod_add(uint16_t a, uint16_t b) { return subtract_q_if_needed(uint32_t(a) + b); }
uint16_t mod_sub(uint16_t a, uint16_t b) { return subtract_q_if_needed(uint32_t(a) + kQ - b); }
uint16_t mod_mul(uint16_t a, uint16_t b) { return reduce(uint32_t(a) * b); }

constexpr uint32_t bit_reverse7(uint32_t i) {
  uint32_t r = 0;
  for (int b = 0; b < 7; ++b) r |= ((i >> b) & 1) << (6 - b);
  return r;
}

constexpr uint16_t power_of_17(uint32_t e) {
  uint32_t r = 1;
  for (uint32_t i = 0; i < e; ++i) r = r * 17 % kQ;
  return uint16_t(r);
}

// zeta^BitRev7(i) and zeta^(2 BitRev7(i) + 1) with zeta = 17, the primitive
// 256th root of unity mod q.
constexpr std::array<uint16_t, 128> kZetas = [] {
  std::array<uint16_t, 128> z{};
  for (uint32_t i = 0; i < 128; ++i) z[i] = power_of_17(bit_reverse7(i));
  return z;
}();
constexpr std::array<uint16_t, 128> kGammas = [] {
  std::array<uint16_t, 128> g{};
  for (uint32_t i = 0; i < 128; ++i) g[i] = power_of_17(2 * bit_reverse7(i) + 1);
  return g;
}();

constexpr uint16_t kInverse128 = 3303;  // 128^-1 mod q

// floor(n / q) for n < 2^23 as a multiplication: ceil(2^32 / q) is exact over
// that range (checked exhaustively by the tests through compress()).
constexpr uint64_t kDivideQMultiplier = 1290168;

}  // namespace

uint16_t reduce(uint32_t x) {
  // Barrett: floor(2^32 / q) underestimates x / q by at most one.
  constexpr uint64_t kBarrett = (uint64_t(1) << 32) / kQ;
  uint32_t quotient = uint32_t((uint64_t(x) * kBarrett) >> 32);
  return subtract_q_if_needed(x - quotient * kQ);
}

void ntt(Poly& f) {
#if defined(__x86_64__)
  if (vectorised()) return mlkem_detail::ntt_avx2(f.data());
#endif
  size_t k = 1;
  for (size_t len = 128; len >= 2; len /= 2) {
    for (size_t start = 0; start < kN; start += 2 * len) {
      uint16_t zeta = kZetas[k++];
      for (size_t j = start; j < start + len; ++j) {
        uint16_t t = mod_mul(zeta, f[j + len]);
        f[j + len] = mod_sub(f[j], t);
        f[j] = mod_add(f[j], t);
      }
    }
  }
}

void inverse_ntt(Poly& f) {
#if defined(__x86_64__)
  if (vectorised()) return mlkem_detail::inverse_ntt_avx2(f.data());
#endif
  size_t k = 127;
  for (size_t len = 2; len <= 128; len *= 2) {
    for (size_t start = 0; start < kN; start += 2 * len) {
      uint16_t zeta = kZetas[k--];
      for (size_t j = start; j < start + len; ++j) {
        uint16_t t = f[j];
        f[j] = mod_add(t, f[j + len]);
        f[j + len] = mod_mul(zeta, mod_sub(f[j + len], t));
      }
    }
  }
  for (uint16_t& c : f) c = mod_mul(c, kInverse128);
}

void multiply_ntt_add(const Poly& f, const Poly& g, Poly& acc) {
#if defined(__x86_64__)
  if (vectorised()) return mlkem_detail::multiply_ntt_add_avx2(f.data(), g.data(), acc.data());
#endif
  for (size_t i = 0; i < kN / 2; ++i) {
    uint32_t a0 = f[2 * i], a1 = f[2 * i + 1], b0 = g[2 * i], b1 = g[2 * i + 1];
    uint16_t c0 = reduce(a0 * b0 + uint32_t(mod_mul(uint16_t(a1), uint16_t(b1))) * kGammas[i]);
    uint16_t c1 = reduce(a0 * b1 + a1 * b0);
    acc[2 * i] = mod_add(acc[2 * i], c0);
    acc[2 * i + 1] = mod_add(acc[2 * i + 1], c1);
  }
}

void add(Poly& f, const Poly& g) {
#if defined(__x86_64__)
  if (vectorised()) return mlkem_detail::add_avx2(f.data(), g.data());
#endif
  for (size_t i = 0; i < kN; ++i) f[i] = mod_add(f[i], g[i]);
}

namespace {

inline uint16_t compress_inline(uint16_t x, int d) {
  // round(x * 2^d / q) = floor((x * 2^d + (q - 1) / 2) / q), since q is odd.
  uint64_t n = (uint64_t(x) << d) + (kQ - 1) / 2;
  return uint16_t(((n * kDivideQMultiplier) >> 32) & ((1u << d) - 1));
}

template <int kD>
void compress_each(Poly& f) {
  for (uint16_t& c : f) c = compress_inline(c, kD);
}

}  // namespace

uint16_t compress(uint16_t x, int d) { return compress_inline(x, d); }

void compress_poly(Poly& f, int d) {
  // The ciphertext's two widths with the shift known to the compiler.
  if (d == 10) return compress_each<10>(f);
  if (d == 4) return compress_each<4>(f);
  for (uint16_t& c : f) c = compress_inline(c, d);
}

uint16_t decompress(uint16_t y, int d) {
  return uint16_t((uint32_t(y) * kQ + (1u << (d - 1))) >> d);
}

}  // namespace tolvex::mlkem
