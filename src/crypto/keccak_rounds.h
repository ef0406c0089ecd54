// The 24 rounds of Keccak-f[1600] over any lane type that has ^, & , ~, <<
// and >>: uint64_t for one state, a vector of four uint64_t for four states
// side by side. Private to src/crypto; kept free of library templates so a
// file compiled for wider vector units can include it without sharing any
// inline code with the rest of the program.
#pragma once

#include <cstdint>

namespace tolvex::keccak_detail {
namespace {

constexpr uint64_t kRoundConstants[24] = {
    0x0000000000000001, 0x0000000000008082, 0x800000000000808a, 0x8000000080008000,
    0x000000000000808b, 0x0000000080000001, 0x8000000080008081, 0x8000000000008009,
    0x000000000000008a, 0x0000000000000088, 0x0000000080008009, 0x000000008000000a,
    0x000000008000808b, 0x800000000000008b, 0x8000000000008089, 0x8000000000008003,
    0x8000000000008002, 0x8000000000000080, 0x000000000000800a, 0x800000008000000a,
    0x8000000080008081, 0x8000000000008080, 0x0000000080000001, 0x8000000080008008};

template <int kN, typename Lane>
inline Lane rotl(Lane x) {
  return (x << kN) | (x >> (64 - kN));
}

// One round: theta, rho and pi (into b), chi (back into a) and iota. Every
// lane index is a constant, so the compiler keeps lanes in registers.
template <typename Lane>
inline void keccak_round(Lane* a, uint64_t round_constant) {
  Lane b[25];
  const Lane c0 = a[0] ^ a[5] ^ a[10] ^ a[15] ^ a[20];
  const Lane c1 = a[1] ^ a[6] ^ a[11] ^ a[16] ^ a[21];
  const Lane c2 = a[2] ^ a[7] ^ a[12] ^ a[17] ^ a[22];
  const Lane c3 = a[3] ^ a[8] ^ a[13] ^ a[18] ^ a[23];
  const Lane c4 = a[4] ^ a[9] ^ a[14] ^ a[19] ^ a[24];
  const Lane d0 = c4 ^ rotl<1>(c1);
  const Lane d1 = c0 ^ rotl<1>(c2);
  const Lane d2 = c1 ^ rotl<1>(c3);
  const Lane d3 = c2 ^ rotl<1>(c4);
  const Lane d4 = c3 ^ rotl<1>(c0);
  b[0] = a[0] ^ d0;
  b[10] = rotl<1>(a[1] ^ d1);
  b[20] = rotl<62>(a[2] ^ d2);
  b[5] = rotl<28>(a[3] ^ d3);
  b[15] = rotl<27>(a[4] ^ d4);
  b[16] = rotl<36>(a[5] ^ d0);
  b[1] = rotl<44>(a[6] ^ d1);
  b[11] = rotl<6>(a[7] ^ d2);
  b[21] = rotl<55>(a[8] ^ d3);
  b[6] = rotl<20>(a[9] ^ d4);
  b[7] = rotl<3>(a[10] ^ d0);
  b[17] = rotl<10>(a[11] ^ d1);
  b[2] = rotl<43>(a[12] ^ d2);
  b[12] = rotl<25>(a[13] ^ d3);
  b[22] = rotl<39>(a[14] ^ d4);
  b[23] = rotl<41>(a[15] ^ d0);
  b[8] = rotl<45>(a[16] ^ d1);
  b[18] = rotl<15>(a[17] ^ d2);
  b[3] = rotl<21>(a[18] ^ d3);
  b[13] = rotl<8>(a[19] ^ d4);
  b[14] = rotl<18>(a[20] ^ d0);
  b[24] = rotl<2>(a[21] ^ d1);
  b[9] = rotl<61>(a[22] ^ d2);
  b[19] = rotl<56>(a[23] ^ d3);
  b[4] = rotl<14>(a[24] ^ d4);
  for (int row = 0; row < 25; row += 5) {
    a[row + 0] = b[row + 0] ^ (~b[row + 1] & b[row + 2]);
    a[row + 1] = b[row + 1] ^ (~b[row + 2] & b[row + 3]);
    a[row + 2] = b[row + 2] ^ (~b[row + 3] & b[row + 4]);
    a[row + 3] = b[row + 3] ^ (~b[row + 4] & b[row + 0]);
    a[row + 4] = b[row + 4] ^ (~b[row + 0] & b[row + 1]);
  }
  a[0] ^= round_constant;
}

// All 24 rounds on lanes copied into locals, so they stay out of memory
// that the compiler would have to assume aliased.
template <typename Lane>
inline void permute(Lane* state) {
  Lane a[25];
  for (int i = 0; i < 25; ++i) a[i] = state[i];
  for (int r = 0; r < 24; r += 2) {
    keccak_round(a, kRoundConstants[r]);
    keccak_round(a, kRoundConstants[r + 1]);
  }
  for (int i = 0; i < 25; ++i) state[i] = a[i];
}

}  // namespace
}  // namespace tolvex::keccak_detail
