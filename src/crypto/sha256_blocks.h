// The SHA-256 compression function (FIPS 180-4) over whole 64-byte blocks,
// in two forms: the x86 SHA extensions where the CPU has them, and portable
// C++ everywhere else. Sha256Stream picks the fastest at run time; both
// forms are exposed so tests can check each against the other.
//
// Any thread; pure functions of their arguments.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tolvex {

// Folds `blocks` 64-byte blocks at data into the eight state words.
using Sha256BlockFn = void (*)(uint32_t state[8], const uint8_t* data, size_t blocks);

void sha256_blocks_portable(uint32_t state[8], const uint8_t* data, size_t blocks);

// Only to be called when sha256_cpu_has_extensions() is true (it executes
// instructions older CPUs fault on).
void sha256_blocks_x86_sha(uint32_t state[8], const uint8_t* data, size_t blocks);

// Whether this CPU has the SHA extensions and the SSE4.1/SSSE3 shuffles the
// x86 form needs. Checked once.
bool sha256_cpu_has_extensions();

// The x86 form when the CPU has it, the portable one otherwise.
Sha256BlockFn sha256_best_blocks();

}  // namespace tolvex
