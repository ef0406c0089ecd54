// Which vector units the crypto code may use: the CPU's answer, read once,
// which tests can narrow to run the portable code on a machine with AVX2.
// Any thread.
#pragma once

namespace tolvex::crypto_cpu {

// True when the CPU has AVX2 and it was not switched off.
bool use_avx2();
// True when the CPU has AVX-512F and VL (and AVX2) and AVX2 was not
// switched off.
bool use_avx512vl();

// Tests only: false makes every primitive take its portable path, true
// returns to what the CPU offers.
void allow_avx2(bool allowed);

}  // namespace tolvex::crypto_cpu
