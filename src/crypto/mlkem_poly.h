// Polynomial arithmetic, encodings and sampling for ML-KEM (FIPS 203): the
// pieces under mlkem768.h, exposed for it and for the tests that check them.
//
// Any thread; no shared state. Coefficients are always kept in [0, q).
// Everything that touches secret values (reduction, NTT, compression, noise
// sampling) runs in time independent of those values: no branches or
// divisions on them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "crypto/bytes.h"

namespace tolvex::mlkem {

inline constexpr uint16_t kQ = 3329;
inline constexpr size_t kN = 256;
inline constexpr size_t kEncodedPolySize = 384;  // 256 coefficients of 12 bits
inline constexpr size_t kSeedSize = 32;

using Poly = std::array<uint16_t, kN>;

// x mod q for any 32-bit x.
uint16_t reduce(uint32_t x);

// The number-theoretic transform and its inverse (Algorithms 9 and 10).
void ntt(Poly& f);
void inverse_ntt(Poly& f);
// acc += f * g, all three in the NTT domain (Algorithms 11 and 12).
void multiply_ntt_add(const Poly& f, const Poly& g, Poly& acc);
// f += g.
void add(Poly& f, const Poly& g);

// Compress_d and Decompress_d for 1 <= d <= 11.
uint16_t compress(uint16_t x, int d);
uint16_t decompress(uint16_t y, int d);
// Compress_d of every coefficient.
void compress_poly(Poly& f, int d);

// ByteEncode_d / ByteDecode_d with 1 <= d <= 12: 32 * d bytes per poly.
void byte_encode(const Poly& f, int d, std::span<uint8_t> out);
void byte_decode(ByteView in, int d, Poly& f);
// ByteDecode_12 of an encoded key part; false when a value is q or more (the
// modulus check). Values are copied as they are, so f is only usable on true.
bool byte_decode12_checked(ByteView in, Poly& f);

// SampleNTT (Algorithm 7) and SamplePolyCBD with eta = 2 after their XOF and
// PRF (SHAKE128(rho || x || y) and SHAKE256(sigma || nonce)), which the
// caller runs, several at once. sample_ntt_block appends the values below q
// in one block of SHAKE128 output (a multiple of 3 bytes) to f from position
// filled and returns the new count (at most 256); cbd2_from_prf turns the
// 128 bytes of PRF output into the polynomial.
size_t sample_ntt_block(ByteView block, size_t filled, Poly& f);
inline constexpr size_t kCbd2PrfSize = 128;
void cbd2_from_prf(std::span<const uint8_t, kCbd2PrfSize> prf, Poly& f);

}  // namespace tolvex::mlkem
