// Test driver: ML-KEM-768 encapsulation with the agent's own code, so a
// reference implementation can decapsulate what it produced
// (tests/data/crypto/gen_mlkem768_vectors.mjs --roundtrip).
//
//   mlkem_probe < lines of "EK_HEX M_HEX"
//
// Prints "CT_HEX SS_HEX" for each line, or "error: " and the message when the
// key is refused. Exits 1 on a malformed line.
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "crypto/hex.h"
#include "crypto/mlkem768.h"

namespace {

bool unhex(const std::string& text, std::vector<uint8_t>& out) {
  if (text.size() % 2 != 0) return false;
  out.clear();
  for (size_t i = 0; i < text.size(); i += 2) {
    unsigned value = 0;
    if (std::sscanf(text.c_str() + i, "%2x", &value) != 1) return false;
    out.push_back(uint8_t(value));
  }
  return true;
}

}  // namespace

int main() {
  std::string ek_hex, m_hex;
  std::vector<uint8_t> ek, m;
  while (std::cin >> ek_hex >> m_hex) {
    if (!unhex(ek_hex, ek) || !unhex(m_hex, m) || m.size() != tolvex::kMlkemRandomnessSize) {
      std::fprintf(stderr, "malformed input line\n");
      return 1;
    }
    uint8_t ct[tolvex::kMlkem768CiphertextSize], ss[tolvex::kMlkemSharedSecretSize];
    tolvex::Status st = tolvex::mlkem768_encapsulate(
        ek, std::span<const uint8_t, tolvex::kMlkemRandomnessSize>(m.data(), m.size()), ct, ss);
    if (st.ok()) {
      std::printf("%s %s\n", tolvex::testing::hex(ct).c_str(), tolvex::testing::hex(ss).c_str());
    } else {
      std::printf("error: %s\n", st.message().c_str());
    }
  }
  return 0;
}
