/*
 * Answers whether the AVX2 and AVX-512VL paths may run. Each CPU query runs once, kept in a
 * function-local static, and is combined with a runtime switch that any thread may flip.
 */
#include "crypto/cpu.h"

#include <atomic>

namespace tolvex::crypto_cpu {

namespace {

bool cpu_has_avx2() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
#else
  return false;
#endif
}

bool cpu_has_avx512vl() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("avx512f") &&
         __builtin_cpu_supports("avx512vl");
#else
  return false;
#endif
}

// One switch gates both answers, so allow_avx2(false) also turns off the AVX-512VL path.
std::atomic<bool> g_allowed{true};

}  // namespace

bool use_avx2() {
  static const bool has = cpu_has_avx2();
  return has && g_allowed.load(std::memory_order_relaxed);
}

bool use_avx512vl() {
  static const bool has = cpu_has_avx512vl();
  return has && g_allowed.load(std::memory_order_relaxed);
}

void allow_avx2(bool allowed) { g_allowed.store(allowed, std::memory_order_relaxed); }

}  // namespace tolvex::crypto_cpu
