// The cost of administrator verification's primitives on this machine:
// ML-KEM-768 encapsulation, SHA3-256 throughput on 16 KiB blocks, the whole
// key derivation of one connection, and what it is made of at its least
// (mbedTLS ECDH alone: an ephemeral key and the shared secret, plus the
// encapsulation). Prints one "name value" line per figure, medians of
// several rounds; bench/admin_bench.sh compares them with the references
// and gives the verdicts.
//
//   admin_bench KEY_DIR [--rounds N] [--round-ms MS]
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/ecdh.h>
#include <mbedtls/entropy.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "base/random.h"
#include "bench/common_measure.h"
#include "consent/admin_derive.h"
#include "consent/admin_key.h"
#include "crypto/mlkem768.h"
#include "crypto/sha3.h"

namespace tolvex::bench {
namespace {

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

// Median over rounds of the microseconds one call of op takes.
double per_op_us(int rounds, double round_ms, const std::function<void()>& op) {
  std::vector<double> samples;
  for (int r = 0; r < rounds; ++r) {
    const auto begin = BenchClock::now();
    size_t runs = 0;
    double elapsed = 0;
    do {
      op();
      ++runs;
      elapsed = micros_between(begin, BenchClock::now());
    } while (elapsed < round_ms * 1000);
    samples.push_back(elapsed / double(runs));
  }
  return median(samples);
}

int rng(void*, unsigned char* out, size_t len) { return random_bytes(out, len) ? 0 : -1; }

}  // namespace
}  // namespace tolvex::bench

int main(int argc, char** argv) {
  using namespace tolvex;
  using namespace tolvex::bench;
  if (argc < 2) {
    std::fprintf(stderr, "usage: admin_bench KEY_DIR [--rounds N] [--round-ms MS]\n");
    return 2;
  }
  int rounds = 7;
  double round_ms = 300;
  for (int i = 2; i + 1 < argc; i += 2) {
    if (std::string(argv[i]) == "--rounds") rounds = std::stoi(argv[i + 1]);
    if (std::string(argv[i]) == "--round-ms") round_ms = std::stod(argv[i + 1]);
  }
  const std::string dir = argv[1];
  const std::string mlkem = read_file(dir + "/mlkem-public.bin");
  Result<AdminKey> key = admin_key_from_parts(first_line(read_file(dir + "/key-id.txt")),
                                              first_line(read_file(dir + "/ec-public.hex")),
                                              ByteView(reinterpret_cast<const uint8_t*>(mlkem.data()), mlkem.size()));
  if (!key.ok() || !admin_key_check(*key).ok()) {
    std::fprintf(stderr, "admin_bench: unusable key set in %s\n", dir.c_str());
    return 2;
  }

  std::array<uint8_t, 32> m{}, ss{};
  std::array<uint8_t, kMlkem768CiphertextSize> ct{};
  random_bytes(m.data(), m.size());
  const double encaps_us = per_op_us(rounds, round_ms, [&] {
    (void)mlkem768_encapsulate(key->mlkem_key, m, ct, ss);
    m[0] ^= ct[0];
  });

  std::vector<uint8_t> block(16384, 0x5a);
  std::array<uint8_t, 32> digest{};
  const double sha3_us = per_op_us(rounds, round_ms, [&] {
    sha3_256(block, digest);
    block[0] ^= digest[0];
  });

  mbedtls_ecp_group group;
  mbedtls_ecp_point admin_point, ephemeral;
  mbedtls_mpi d, z;
  mbedtls_ecp_group_init(&group);
  mbedtls_ecp_point_init(&admin_point);
  mbedtls_ecp_point_init(&ephemeral);
  mbedtls_mpi_init(&d);
  mbedtls_mpi_init(&z);
  mbedtls_ecp_group_load(&group, MBEDTLS_ECP_DP_SECP256R1);
  mbedtls_ecp_point_read_binary(&group, &admin_point, key->ec_point.data(), key->ec_point.size());
  const double ecdh_us = per_op_us(rounds, round_ms, [&] {
    (void)mbedtls_ecdh_gen_public(&group, &d, &ephemeral, rng, nullptr);
    (void)mbedtls_ecdh_compute_shared(&group, &z, &admin_point, &d, rng, nullptr);
  });

  const double derive_us = per_op_us(rounds, round_ms, [&] {
    AdminDeriveRandomness r;
    (void)admin_draw_randomness([](void* buf, size_t len) { return random_bytes(buf, len); }, r);
    (void)admin_derive(*key, "123456789", r);
  });

  std::printf("mlkem768_encapsulate_us %.2f\n", encaps_us);
  std::printf("sha3_256_16k_mib_s %.1f\n", 16384.0 / sha3_us * 1e6 / (1 << 20));
  std::printf("ecdh_us %.2f\n", ecdh_us);
  std::printf("derive_us %.2f\n", derive_us);
  mbedtls_mpi_free(&z);
  mbedtls_mpi_free(&d);
  mbedtls_ecp_point_free(&ephemeral);
  mbedtls_ecp_point_free(&admin_point);
  mbedtls_ecp_group_free(&group);
  return 0;
}
