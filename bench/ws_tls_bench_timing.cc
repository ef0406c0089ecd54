/*
 * Times calls by steady-clock wall time and the calling thread's CPU time, and prints JSON "micro"
 * lines for in-memory costs. time_of is the one timer; best_rate repeats a callable enough times
 * to cover a byte budget, does that kTrials times and keeps the highest CPU-time rate. print_micro
 * (masking, copying) and print_aead_micro (one suite's record cipher) feed those rates to
 * print_rate.
 */
#include "ws_tls_bench_timing.h"

#include <mbedtls/cipher.h>
#include <mbedtls/ssl_ciphersuites.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "net/websocket_frame.h"

namespace tolvex::bench {

namespace {

constexpr int kTrials = 5;

// MiB/s of the calling thread's CPU time, best of kTrials runs of `once` over
// about bytes_per_trial bytes.
double best_rate(size_t unit, size_t bytes_per_trial, const std::function<void()>& once) {
  // At least one call per trial, even when a unit exceeds the budget; 1 MiB messages against 256
  // MiB give 256 calls.
  const size_t repeats = std::max<size_t>(1, bytes_per_trial / unit);
  double best = 0;
  for (int t = 0; t < kTrials; ++t) {
    const double s = time_of([&] {
                       for (size_t i = 0; i < repeats; ++i) once();
                     }).cpu;
    // Rate is MiB per CPU second of this thread, and only the highest trial survives.
    best = std::max(best, double(repeats * unit) / (1 << 20) / s);
  }
  return best;
}

void print_rate(const char* what, size_t bytes, double mib_s, const char* suite = nullptr) {
  std::printf("{\"kind\":\"micro\",\"what\":\"%s\",\"bytes\":%zu,\"mib_s\":%.1f", what, bytes, mib_s);
  // Only the cipher line carries a suite field.
  if (suite != nullptr) std::printf(",\"suite\":\"%s\"", suite);
  std::printf("}\n");
  std::fflush(stdout);
}

double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

}  // namespace

Timing time_of(const std::function<void()>& run) {
  // CPU start is read before the wall start and CPU end after the wall end, so both spans enclose
  // run().
  const double cpu_start = thread_cpu_seconds();
  const auto start = std::chrono::steady_clock::now();
  run();
  Timing t;
  t.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  t.cpu = thread_cpu_seconds() - cpu_start;
  return t;
}

void print_micro(size_t message_size) {
  std::vector<uint8_t> a(message_size, 0x5a), b(message_size);
  const uint8_t mask[4] = {0x12, 0x34, 0x56, 0x78};
  uint64_t offset = 0;
  // A changing offset keeps the compiler from folding repeated masks away and
  // exercises the rotated key as a multi-buffer message does.
  print_rate("ws_mask", message_size, best_rate(message_size, size_t(256) << 20, [&] { ws_mask(a.data(), a.size(), mask, offset++); }));
  print_rate("memcpy", message_size, best_rate(message_size, size_t(256) << 20, [&] {
               std::memcpy(b.data(), a.data(), a.size());
               // The empty asm with a memory clobber makes b look used, so the copy cannot be
               // optimised away.
               asm volatile("" : : "r"(b.data()) : "memory");
             }));
}

bool print_aead_micro(const std::string& suite) {
  const auto* info = mbedtls_ssl_ciphersuite_from_string(suite.c_str());
  if (info == nullptr) return false;
  // An unknown suite or cipher returns false before the context is initialised, so nothing needs
  // freeing.
  const auto* cipher = mbedtls_cipher_info_from_type(static_cast<mbedtls_cipher_type_t>(info->cipher));
  if (cipher == nullptr) return false;
  mbedtls_cipher_context_t ctx;
  mbedtls_cipher_init(&ctx);
  const uint8_t key[32] = {7};
  const uint8_t iv[12] = {1};
  const uint8_t ad[13] = {2};
  constexpr size_t kRecord = 16384;
  // 16384 is one full TLS record; out holds 16 more bytes for the 16-byte tag requested below.
  std::vector<uint8_t> in(kRecord, 0x5a), out(kRecord + 16);
  bool ok = mbedtls_cipher_setup(&ctx, cipher) == 0 &&
            mbedtls_cipher_setkey(&ctx, key, int(cipher->key_bitlen), MBEDTLS_ENCRYPT) == 0;
  if (ok) {
    const double rate = best_rate(kRecord, size_t(32) << 20, [&] {
      size_t written = 0;
      if (mbedtls_cipher_auth_encrypt_ext(&ctx, iv, sizeof iv, ad, sizeof ad, in.data(), in.size(), out.data(),
                                          out.size(), &written, 16) != 0) {
        // Any failed call clears ok, which suppresses the printed rate and makes the function
        // return false.
        ok = false;
      }
    });
    if (ok) print_rate("aead_encrypt", kRecord, rate, suite.c_str());
  }
  mbedtls_cipher_free(&ctx);
  return ok;
}

}  // namespace tolvex::bench
