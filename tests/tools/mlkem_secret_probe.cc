// Secret independence of ML-KEM-768 encapsulation, run under valgrind's
// memcheck: the randomness m is marked undefined, so memcheck reports every
// branch and memory address that depends on it (and through it on K, r and
// the noise). The outputs are marked defined again before they are used.
//
//   valgrind -q --error-exitcode=9 mlkem_secret_probe EK_FILE [portable]
//
// With "portable" the vector code is switched off. Exits 1 if encapsulation
// fails; memcheck's findings give exit status 9.
#include <valgrind/memcheck.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "crypto/cpu.h"
#include "crypto/mlkem768.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: mlkem_secret_probe EK_FILE [portable]\n");
    return 2;
  }
  if (argc > 2 && std::string(argv[2]) == "portable") tolvex::crypto_cpu::allow_avx2(false);
  std::ifstream in(argv[1], std::ios::binary);
  std::vector<uint8_t> ek((std::istreambuf_iterator<char>(in)), {});
  std::array<uint8_t, tolvex::kMlkemRandomnessSize> m{};
  std::array<uint8_t, tolvex::kMlkem768CiphertextSize> ct{};
  std::array<uint8_t, tolvex::kMlkemSharedSecretSize> ss{};
  for (int round = 0; round < 3; ++round) {
    m.fill(uint8_t(round * 85));
    VALGRIND_MAKE_MEM_UNDEFINED(m.data(), m.size());
    const tolvex::Status st = tolvex::mlkem768_encapsulate(ek, m, ct, ss);
    VALGRIND_MAKE_MEM_DEFINED(ct.data(), ct.size());
    VALGRIND_MAKE_MEM_DEFINED(ss.data(), ss.size());
    if (!st.ok()) {
      std::fprintf(stderr, "encapsulation failed: %s\n", st.message().c_str());
      return 1;
    }
  }
  return 0;
}
