// Randomness from the kernel (getrandom, falling back to /dev/urandom).
// Any thread. Failure to read is fatal to the caller's purpose, so it is
// reported rather than papered over.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tolvex {

// Fills buf with len random bytes; false when the kernel would not give them.
bool random_bytes(void* buf, size_t len);

// A uniformly distributed value in [0, bound); bound must be non-zero.
uint64_t random_below(uint64_t bound);

}  // namespace tolvex
