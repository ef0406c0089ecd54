// The forward DCT of the JPEG encoder: the floating-point AAN (Arai, Agui,
// Nakajima) factorisation, whose outputs come out scaled per coefficient; the
// scale is folded into the quantisation divisors so each coefficient costs
// one multiplication.
//
// Pure functions: any thread.
#pragma once

#include <array>
#include <cstdint>

namespace tolvex::jpeg {

// Per-coefficient multipliers (natural order) that undo the AAN scaling and
// divide by the quantisation table entry.
using Divisors = std::array<float, 64>;
Divisors quant_divisors(const std::array<uint8_t, 64>& quant);

// In place on 8 × 8 samples centred on 0, row-major.
void forward_dct(float block[64]);

// Rounds block × divisors to integers, writing them in zig-zag order.
// Returns the positions of the non-zero AC coefficients, bit k for zig-zag
// index k, so the entropy coder can jump over runs of zeros.
uint64_t quantize(const float block[64], const Divisors& divisors, int16_t zigzag_out[64]);

}  // namespace tolvex::jpeg
