// Hex text and vector files for the crypto known-answer tests.
#pragma once

#include <cstdint>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/bytes.h"

namespace tolvex::testing {

inline std::vector<uint8_t> unhex(std::string_view hex) {
  auto digit = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(uint8_t(digit(hex[i]) * 16 + digit(hex[i + 1])));
  }
  return out;
}

inline std::string hex(ByteView bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

// Lines of tests/data/crypto/<name>, without comments ("#...") and blank lines
// unless keep_blank (they separate records).
inline std::vector<std::string> data_lines(const char* name, bool keep_blank = false) {
  std::ifstream in(std::string(TOLVEX_SOURCE_DIR "/tests/data/crypto/") + name);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with('#') || (line.empty() && !keep_blank)) continue;
    lines.push_back(line);
  }
  return lines;
}

}  // namespace tolvex::testing
