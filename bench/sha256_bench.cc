// SHA-256 of one buffer in memory, three ways in one run: mbedTLS 2.28 (what
// the agent used before), our portable compression and our x86 SHA form.
// Medians of repetitions, MiB/s, with the 1-minute load average; the verdict
// is MET when the form the agent picks is at least 2x mbedTLS.
//
//   sha256_bench [MIB] [ROUNDS]     (default 256 MiB, 5 rounds)
#include <mbedtls/sha256.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/format.h"
#include "bench/common_measure.h"
#include "crypto/sha256_stream.h"

namespace tolvex::bench {
namespace {

// The verdict threshold on the ratio of the picked form's rate to the mbedTLS rate: 300 MiB/s
// against 150 MiB/s gives 2.00, which counts as MET.
constexpr double kTarget = 2.0;

template <class Hash>
double rate(const std::vector<uint8_t>& data, int rounds, Hash hash, std::string* digest) {
  std::vector<double> rates;
  for (int r = 0; r < rounds; ++r) {
    const auto start = BenchClock::now();
    *digest = hash(data);
    const double seconds = micros_between(start, BenchClock::now()) / 1e6;
    // Rate in MiB/s, with 1 << 20 bytes per MiB.
    rates.push_back(double(data.size()) / (1 << 20) / seconds);
  }
  return median(rates);
}

// Feeds the buffer through the streaming interface in a single update, so the portable and x86
// runs differ only in the block function passed in.
std::string with_stream(const std::vector<uint8_t>& data, Sha256BlockFn blocks) {
  Sha256Stream hash(blocks);
  hash.update(ByteView(data.data(), data.size()));
  return hash.finish_hex();
}

std::string with_mbedtls(const std::vector<uint8_t>& data) {
  uint8_t digest[32];
  (void)mbedtls_sha256_ret(data.data(), data.size(), digest, 0);
  return lower_hex(digest);
}

int run(size_t mib, int rounds) {
  // mib << 20 converts MiB to bytes. With the default 256 this allocates 268435456 bytes.
  std::vector<uint8_t> data(mib << 20);
  // Fills the buffer with a deterministic pattern, so every form hashes identical input. i * 131
  // alone would repeat every 256 bytes; the i >> 13 term shifts it every 8 KiB.
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 131 + (i >> 13));
  std::string mbed_digest, portable_digest, x86_digest;
  std::printf("SHA-256 of %zu MiB in memory, median of %d rounds (load %.2f at start)\n", mib, rounds,
              load_average());
  const double mbed = rate(data, rounds, with_mbedtls, &mbed_digest);
  std::printf("  %-34s %8.1f MiB/s  (load %.2f)\n", "mbedTLS 2.28", mbed, load_average());
  const double portable = rate(
      data, rounds, [](const auto& d) { return with_stream(d, &sha256_blocks_portable); }, &portable_digest);
  std::printf("  %-34s %8.1f MiB/s  %.2fx  (load %.2f)\n", "ours, portable", portable, portable / mbed,
              load_average());
  // The form checked against the target: the portable one, unless the CPU reports SHA extensions.
  double picked = portable;
  if (sha256_cpu_has_extensions()) {
    const double x86 = rate(
        data, rounds, [](const auto& d) { return with_stream(d, &sha256_blocks_x86_sha); }, &x86_digest);
    std::printf("  %-34s %8.1f MiB/s  %.2fx  (load %.2f)\n", "ours, SHA extensions", x86, x86 / mbed,
                load_average());
    picked = x86;
    // A digest mismatch ends the run with status 1 before any verdict is printed.
    if (x86_digest != mbed_digest) return std::fprintf(stderr, "digests differ\n"), 1;
  } else {
    std::printf("  this CPU has no SHA extensions\n");
  }
  if (portable_digest != mbed_digest) return std::fprintf(stderr, "digests differ\n"), 1;
  const bool met = picked / mbed >= kTarget;
  std::printf("  target: the agent's form at least %.1fx mbedTLS: %.2fx  %s\n", kTarget, picked / mbed,
              met ? "MET" : "MISSED");
  // Status 1 covers both MISSED and a digest mismatch; status 0 means MET.
  return met ? 0 : 1;
}

}  // namespace
}  // namespace tolvex::bench

int main(int argc, char** argv) {
  // strtoul gives 0 for non-numeric text and atoi gives 0 for non-numeric rounds, so the check
  // below turns both into a usage error.
  const size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 256;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  // Status 2 separates bad arguments from a missed target or a digest mismatch.
  if (mib == 0 || rounds <= 0) return std::fprintf(stderr, "usage: sha256_bench [MIB] [ROUNDS]\n"), 2;
  return tolvex::bench::run(mib, rounds);
}
