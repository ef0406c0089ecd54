// Four Keccak-f[1600] permutations at once in 256-bit vectors. Built with
// AVX2 enabled and called only after the CPU was seen to have it
// (keccak.cc). Nothing here may use inline library code, which the linker
// could share with code built for the baseline CPU.
#include <cstdint>

#include "crypto/keccak_rounds.h"

namespace tolvex::keccak_detail {

using Lanes4 = uint64_t __attribute__((vector_size(32), may_alias));

// state: 25 groups of four lanes, lane i of state w at [4 * i + w], 32-byte
// aligned.
void permute_x4_avx2(uint64_t* state) {
  auto* lanes = reinterpret_cast<Lanes4*>(state);
  permute(lanes);
}

}  // namespace tolvex::keccak_detail
