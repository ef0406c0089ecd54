// keccak_x4_avx2.cc's four permutations built for AVX-512VL as well, where
// lane rotations are one instruction and three-input logic folds theta's and
// chi's operations; called only when the CPU has it (keccak.cc). Nothing
// here may use inline library code.
#include <cstdint>

#include "crypto/keccak_rounds.h"

namespace tolvex::keccak_detail {

using Lanes4 = uint64_t __attribute__((vector_size(32), may_alias));

void permute_x4_avx512(uint64_t* state) { permute(reinterpret_cast<Lanes4*>(state)); }

}  // namespace tolvex::keccak_detail
