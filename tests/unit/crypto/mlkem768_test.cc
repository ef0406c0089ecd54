// ML-KEM-768 encapsulation against answers from two independent
// implementations (tests/data/crypto/mlkem768_vectors.txt, written by
// gen_mlkem768_vectors.mjs). For the vectors with a real key pair, the
// references also decapsulated the ciphertext back to the same secret.
#include "crypto/mlkem768.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <map>
#include <string>
#include <vector>

#include "hex.h"

namespace tolvex {
namespace {

using testing::hex;
using testing::unhex;

using Vector = std::map<std::string, std::string>;  // name, ek, m, ct, ss

// Builds one map per vector from "key = value" lines. Any line without " = " closes the current
// map, but only if it already holds something, so several separator lines in a row never create an
// empty vector. The list starts with one empty map so the first pair has somewhere to go.
std::vector<Vector> load_vectors() {
  std::vector<Vector> vectors(1);
  for (const std::string& line : testing::data_lines("mlkem768_vectors.txt", true)) {
    size_t eq = line.find(" = ");
    if (eq == std::string::npos) {
      if (!vectors.back().empty()) vectors.emplace_back();
      continue;
    }
    // The key is the text before " = " and the value is everything after that three-character
    // separator. A key repeated within one vector overwrites the earlier value.
    vectors.back()[line.substr(0, eq)] = line.substr(eq + 3);
  }
  if (vectors.back().empty()) vectors.pop_back();
  return vectors;
}

// The status and both outputs of one call, so that tests can inspect what a call leaves behind
// when it fails.
struct Encapsulation {
  Status status;
  std::array<uint8_t, kMlkem768CiphertextSize> ct;
  std::array<uint8_t, kMlkemSharedSecretSize> ss;
};

Encapsulation encapsulate(ByteView ek, const std::vector<uint8_t>& m) {
  Encapsulation e;
  // The 0xaa prefill is needed by the failure cases: they expect all-zero outputs, which proves
  // the call overwrote these buffers rather than leaving them untouched.
  e.ct.fill(0xaa);
  e.ss.fill(0xaa);
  // Only the first 32 bytes of m are used, so m must hold at least 32.
  e.status = mlkem768_encapsulate(ek, std::span<const uint8_t, 32>(m.data(), 32), e.ct, e.ss);
  return e;
}

// Sets 12-bit coefficient i (0..767) of the encoded part of ek.
void set_coefficient(std::vector<uint8_t>& ek, size_t i, uint16_t value) {
  // Two 12-bit coefficients share three bytes. For i = 4, at = 6: byte 6 takes the low 8 bits and
  // the low nibble of byte 7 takes the top 4. For i = 5, also at = 6: the high nibble of byte 7
  // takes the low 4 bits and byte 8 takes the top 8. The value must fit in 12 bits, or the even
  // case spills into its neighbour's nibble.
  size_t at = i / 2 * 3;
  if (i % 2 == 0) {
    ek[at] = uint8_t(value);
    ek[at + 1] = uint8_t((ek[at + 1] & 0xf0) | (value >> 8));
  } else {
    ek[at + 1] = uint8_t((ek[at + 1] & 0x0f) | ((value & 0x0f) << 4));
    ek[at + 2] = uint8_t(value >> 4);
  }
}

class Mlkem768 : public ::testing::Test {
 protected:
  void SetUp() override {
    vectors_ = load_vectors();
    // Vector 0 must carry the real key pair, because its ek is used as the base key for every
    // other test.
    ASSERT_GE(vectors_.size(), 9u);
    key_ = unhex(vectors_[0].at("ek"));
    ASSERT_EQ(key_.size(), kMlkem768EncapsulationKeySize);
  }
  std::vector<Vector> vectors_;
  std::vector<uint8_t> key_;  // a real key pair's encapsulation key
  std::vector<uint8_t> m_ = std::vector<uint8_t>(32, 0x42);
};

TEST_F(Mlkem768, MatchesReferenceImplementations) {
  for (const Vector& v : vectors_) {
    std::vector<uint8_t> ek = unhex(v.at("ek"));
    // Every reference key must pass the standalone check as well as encapsulate.
    EXPECT_TRUE(mlkem768_check_key(ek).ok()) << v.at("name");
    Encapsulation e = encapsulate(ek, unhex(v.at("m")));
    ASSERT_TRUE(e.status.ok()) << v.at("name") << ": " << e.status.message();
    EXPECT_EQ(hex(e.ct), v.at("ct")) << v.at("name");
    EXPECT_EQ(hex(e.ss), v.at("ss")) << v.at("name");
  }
}

TEST_F(Mlkem768, DeterministicInTheRandomness) {
  Encapsulation a = encapsulate(key_, m_), b = encapsulate(key_, m_);
  ASSERT_TRUE(a.status.ok() && b.status.ok());
  EXPECT_EQ(a.ct, b.ct);
  EXPECT_EQ(a.ss, b.ss);
  std::vector<uint8_t> other_m = m_;
  // Flipping a single bit of the last randomness byte must change both the ciphertext and the
  // secret.
  other_m[31] ^= 1;
  Encapsulation c = encapsulate(key_, other_m);
  ASSERT_TRUE(c.status.ok());
  EXPECT_NE(c.ct, a.ct);
  EXPECT_NE(c.ss, a.ss);
}

TEST_F(Mlkem768, RefusesCoefficientsOfTheModulusOrMore) {
  struct Case {
    // The cases on both sides of 255/256 cross from the first polynomial into the second. Index
    // 767 is the last coefficient, and 4095 is the largest value a 12-bit field can hold.
    size_t index;  // 0..255 first polynomial, 256.. second, 767 last
    uint16_t value;
    bool accepted;
  } cases[] = {
      {0, 3329, false},   {1, 3329, false},   {255, 3329, false}, {256, 3329, false},
      {767, 3329, false}, {300, 3330, false}, {511, 4095, false}, {0, 3328, true},
      {767, 3328, true},  {1, 0, true},
  };
  for (const Case& c : cases) {
    // Each case starts again from the unmodified real key.
    std::vector<uint8_t> ek = key_;
    set_coefficient(ek, c.index, c.value);
    Status checked = mlkem768_check_key(ek);
    EXPECT_EQ(checked.ok(), c.accepted) << c.index << " = " << c.value;
    Encapsulation e = encapsulate(ek, m_);
    EXPECT_EQ(e.status.ok(), c.accepted) << c.index << " = " << c.value;
    if (c.accepted) continue;
    EXPECT_EQ(checked.message(), "ML-KEM-768 encapsulation key has a coefficient of 3329 or more");
    // A value-initialised std::array is all zero, so a refused key must leave zeroed outputs in
    // place of the 0xaa prefill.
    EXPECT_EQ(e.ct, decltype(e.ct){}) << "ciphertext left behind on failure";
    EXPECT_EQ(e.ss, decltype(e.ss){}) << "secret left behind on failure";
  }
}

TEST_F(Mlkem768, RefusesKeysOfTheWrongLength) {
  // The sizes are empty, one byte short of 1184, one byte over it, twice its length, and 1152,
  // which is 32 bytes short.
  for (size_t size : {size_t(0), size_t(1152), size_t(1183), size_t(1185), size_t(2368)}) {
    std::vector<uint8_t> ek(size, 0);
    Status checked = mlkem768_check_key(ek);
    EXPECT_FALSE(checked.ok()) << size;
    EXPECT_EQ(checked.message(), "ML-KEM-768 encapsulation key is not 1184 bytes long");
    EXPECT_FALSE(encapsulate(ek, m_).status.ok()) << size;
  }
}

// The seed rho is any 32 bytes; only the coefficients are range-checked.
TEST_F(Mlkem768, SeedBytesAreNotRangeChecked) {
  std::vector<uint8_t> ek = key_;
  // The seed is the last 32 bytes of the key. Setting them all to 0xff would push a coefficient
  // out of range if they were checked like coefficients, yet the key is still accepted.
  std::fill(ek.end() - 32, ek.end(), 0xff);
  EXPECT_TRUE(mlkem768_check_key(ek).ok());
}

}  // namespace
}  // namespace tolvex
