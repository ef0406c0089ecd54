// ML-KEM-768 encapsulation over many deterministic inputs and on a seed that
// needs extra XOF reads (tests/data/crypto/mlkem768_accumulated.txt, from
// the reference implementations through gen_mlkem768_accumulated.mjs), the
// modulus check at every coefficient, and the vector code against the
// portable code.
#include <gtest/gtest.h>

#include <array>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "crypto/cpu.h"
#include "crypto/keccak.h"
#include "crypto/mlkem768.h"
#include "crypto/mlkem_poly.h"
#include "crypto/sha3.h"
#include "hex.h"

namespace tolvex {
namespace {

using testing::hex;
using testing::unhex;

std::map<std::string, std::string> load_values() {
  std::map<std::string, std::string> values;
  for (const std::string& line : testing::data_lines("mlkem768_accumulated.txt")) {
    size_t eq = line.find(" = ");
    if (eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 3);
  }
  return values;
}

// Runs the test body with the vector code allowed or not, and always
// restores it.
class VectorCodeSwitch {
 public:
  explicit VectorCodeSwitch(bool allowed) { crypto_cpu::allow_avx2(allowed); }
  ~VectorCodeSwitch() { crypto_cpu::allow_avx2(true); }
};

// Each 12-bit coefficient of the encoded part taken mod q, as the generator does.
void reduce_key(std::vector<uint8_t>& ek) {
  for (size_t at = 0; at < 1152; at += 3) {
    const uint16_t d1 = uint16_t((ek[at] | ((ek[at + 1] & 0x0f) << 8)) % mlkem::kQ);
    const uint16_t d2 = uint16_t(((ek[at + 1] >> 4) | (ek[at + 2] << 4)) % mlkem::kQ);
    ek[at] = uint8_t(d1);
    ek[at + 1] = uint8_t((d1 >> 8) | ((d2 & 0x0f) << 4));
    ek[at + 2] = uint8_t(d2 >> 4);
  }
}

std::string accumulated(size_t rounds) {
  Shake128 input_xof;
  ShakeReader input = input_xof.finish();  // SHAKE128 of the empty string
  Shake128 acc;
  std::vector<uint8_t> ek(kMlkem768EncapsulationKeySize);
  std::array<uint8_t, 32> m;
  std::array<uint8_t, kMlkem768CiphertextSize> ct;
  std::array<uint8_t, kMlkemSharedSecretSize> ss;
  for (size_t r = 0; r < rounds; ++r) {
    input.squeeze(ek);
    reduce_key(ek);
    input.squeeze(m);
    Status st = mlkem768_encapsulate(ek, m, ct, ss);
    if (!st.ok()) return "refused: " + st.message();
    acc.absorb(ct);
    acc.absorb(ss);
  }
  std::array<uint8_t, 32> out;
  acc.finish().squeeze(out);
  return hex(out);
}

TEST(Mlkem768Accumulated, MatchesReferences) {
  const auto values = load_values();
  struct Case {
    size_t rounds;
    bool vector_code;
  } cases[] = {{100, true}, {1000, true}, {100, false}};
  for (const Case& c : cases) {
    VectorCodeSwitch use(c.vector_code);
    const std::string name = "accumulated-" + std::to_string(c.rounds);
    ASSERT_EQ(values.count(name), 1u) << name;
    EXPECT_EQ(accumulated(c.rounds), values.at(name)) << name << " vector code " << c.vector_code;
  }
}

// SHAKE128 blocks SampleNTT reads for entry (i, j), counted independently of
// the sampler.
size_t blocks_needed(ByteView rho, uint8_t i, uint8_t j) {
  Shake128 xof;
  xof.absorb(rho);
  const uint8_t indices[2] = {i, j};
  xof.absorb(indices);
  ShakeReader stream = xof.finish();
  size_t accepted = 0;
  for (size_t blocks = 1; blocks < 16; ++blocks) {
    std::array<uint8_t, Shake128::kRate> block;
    stream.squeeze(block);
    for (size_t b = 0; b < block.size(); b += 3) {
      const unsigned d1 = block[b] | ((block[b + 1] & 0x0f) << 8);
      const unsigned d2 = (block[b + 1] >> 4) | (block[b + 2] << 4);
      accepted += (d1 < mlkem::kQ) + (d2 < mlkem::kQ);
    }
    if (accepted >= mlkem::kN) return blocks;
  }
  return 16;
}

TEST(Mlkem768Accumulated, UnluckySeedNeedingAFourthBlock) {
  const auto values = load_values();
  const std::vector<uint8_t> ek = unhex(values.at("ek"));
  ASSERT_EQ(ek.size(), kMlkem768EncapsulationKeySize);
  const ByteView rho = ByteView(ek).subspan(1152);
  size_t unlucky = 0;
  for (uint8_t i = 0; i < 3; ++i) {
    for (uint8_t j = 0; j < 3; ++j) unlucky += blocks_needed(rho, i, j) > 3;
  }
  EXPECT_EQ(std::to_string(unlucky), values.at("unlucky-entries"));
  EXPECT_GE(unlucky, 2u) << "the seed no longer exercises the extra reads";

  const std::vector<uint8_t> m = unhex(values.at("m"));
  for (bool vector_code : {true, false}) {
    VectorCodeSwitch use(vector_code);
    std::array<uint8_t, kMlkem768CiphertextSize> ct;
    std::array<uint8_t, kMlkemSharedSecretSize> ss;
    ASSERT_TRUE(mlkem768_encapsulate(ek, std::span<const uint8_t, 32>(m.data(), 32), ct, ss).ok());
    EXPECT_EQ(hex(ct), values.at("ct")) << "vector code " << vector_code;
    EXPECT_EQ(hex(ss), values.at("ss")) << "vector code " << vector_code;
  }
}

// Four sponges of different rates and lengths in one four-way state give
// what each gives alone: messages ending inside a block, on a block's last
// byte (the padding then needs the next block) and empty, and outputs
// longer than one block.
TEST(Mlkem768Accumulated, SpongesSharingPermutationsMatchOneAtATime) {
  struct Lane {
    size_t rate;
    uint8_t suffix;
    size_t message_size;
    size_t output_blocks;
  } lanes[4] = {
      {136, 0x06, 1184, 1},  // SHA3-256 of a key
      {168, 0x1f, 34, 3},    // SHAKE128 of a seed and two indices
      {136, 0x1f, 136, 2},   // SHAKE256 of exactly one block
      {72, 0x06, 0, 1},      // SHA3-512 of nothing
  };
  std::mt19937 rng(1600);
  std::vector<uint8_t> messages[4];
  std::vector<uint8_t> expected[4], got[4];
  for (size_t w = 0; w < 4; ++w) {
    for (size_t i = 0; i < lanes[w].message_size; ++i) messages[w].push_back(uint8_t(rng()));
    KeccakSponge alone(lanes[w].rate, lanes[w].suffix);
    alone.absorb(messages[w]);
    expected[w].resize(lanes[w].rate * lanes[w].output_blocks);
    alone.squeeze(expected[w]);
  }
  for (bool vector_code : {true, false}) {
    VectorCodeSwitch use(vector_code);
    KeccakLanes4 four;
    ByteView rest[4];
    bool padded[4] = {};
    for (size_t w = 0; w < 4; ++w) {
      four.start(w, lanes[w].rate, lanes[w].suffix);
      rest[w] = messages[w];
      got[w].clear();
    }
    for (int step = 0; step < 20; ++step) {
      for (size_t w = 0; w < 4; ++w) {
        if (padded[w]) continue;
        rest[w] = rest[w].subspan(four.absorb(w, rest[w]));
        if (rest[w].empty() && four.has_room(w)) {
          four.finish_absorbing(w);
          padded[w] = true;
        }
      }
      four.permute();
      for (size_t w = 0; w < 4; ++w) {
        if (!padded[w] || got[w].size() >= expected[w].size()) continue;
        std::vector<uint8_t> block(lanes[w].rate);
        four.read(w, block);
        got[w].insert(got[w].end(), block.begin(), block.end());
      }
    }
    for (size_t w = 0; w < 4; ++w)
      EXPECT_EQ(hex(got[w]), hex(expected[w])) << "lane " << w << " vector code " << vector_code;
  }
}

// The rejection step from every start that matters (empty, mid-way, near
// and at full) on blocks of every size the vector code treats differently
// (shorter than one 16-candidate group, ending inside one, a whole XOF
// block), against the portable code; and the noise step on extremes.
TEST(Mlkem768Accumulated, VectorSamplingMatchesPortable) {
  std::mt19937 rng(7);
  for (size_t size : {size_t(0), size_t(3), size_t(24), size_t(27), size_t(48), size_t(168)}) {
    for (size_t filled : {size_t(0), size_t(100), size_t(232), size_t(239), size_t(240),
                          size_t(248), size_t(250), size_t(255), size_t(256)}) {
      for (int round = 0; round < 20; ++round) {
        std::vector<uint8_t> block(size);
        // Mostly small values, so the blocks reach past 256 from any start.
        for (uint8_t& b : block) b = uint8_t(round % 2 ? rng() : rng() & 0x3f);
        mlkem::Poly vector_f, portable_f;
        vector_f.fill(7);
        portable_f.fill(7);
        size_t vector_n, portable_n;
        {
          VectorCodeSwitch use(true);
          vector_n = mlkem::sample_ntt_block(block, filled, vector_f);
        }
        {
          VectorCodeSwitch use(false);
          portable_n = mlkem::sample_ntt_block(block, filled, portable_f);
        }
        ASSERT_EQ(vector_n, portable_n) << "size " << size << " filled " << filled;
        ASSERT_LE(vector_n, mlkem::kN);
        ASSERT_EQ(vector_f, portable_f) << "size " << size << " filled " << filled;
      }
    }
  }

  std::vector<std::array<uint8_t, mlkem::kCbd2PrfSize>> prfs(4);
  prfs[0].fill(0x00);
  prfs[1].fill(0xff);
  prfs[2].fill(0x33);  // +2 in every nibble
  prfs[3].fill(0xcc);  // -2 in every nibble
  for (int r = 0; r < 4; ++r) {
    std::array<uint8_t, mlkem::kCbd2PrfSize> prf;
    for (uint8_t& b : prf) b = uint8_t(rng());
    prfs.push_back(prf);
  }
  for (size_t i = 0; i < prfs.size(); ++i) {
    mlkem::Poly vector_f, portable_f;
    {
      VectorCodeSwitch use(true);
      mlkem::cbd2_from_prf(prfs[i], vector_f);
    }
    {
      VectorCodeSwitch use(false);
      mlkem::cbd2_from_prf(prfs[i], portable_f);
    }
    EXPECT_EQ(vector_f, portable_f) << "prf " << i;
  }
  // The extremes in the portable code, which the ring tests do not reach.
  mlkem::Poly f;
  mlkem::cbd2_from_prf(prfs[2], f);
  EXPECT_EQ(f[0], 2);
  EXPECT_EQ(f[255], 2);
  mlkem::cbd2_from_prf(prfs[3], f);
  EXPECT_EQ(f[0], mlkem::kQ - 2);
  EXPECT_EQ(f[255], mlkem::kQ - 2);
}

TEST(Mlkem768Accumulated, FourPermutationsInStepMatchOneAtATime) {
  std::mt19937_64 rng(203);
  KeccakState4 four;
  std::array<KeccakState, 4> one;
  for (size_t i = 0; i < 25; ++i) {
    for (size_t w = 0; w < 4; ++w) one[w][i] = four.lanes[4 * i + w] = rng();
  }
  for (bool vector_code : {true, false}) {
    VectorCodeSwitch use(vector_code);
    KeccakState4 permuted = four;
    keccak_f1600_x4(permuted);
    for (size_t w = 0; w < 4; ++w) {
      KeccakState expected = one[w];
      keccak_f1600(expected);
      for (size_t i = 0; i < 25; ++i) {
        ASSERT_EQ(permuted.lanes[4 * i + w], expected[i]) << "state " << w << " lane " << i;
      }
    }
  }
}

// The NTT kernels on the extremes and on random values, against the
// portable code (which the ring tests check against schoolbook products).
TEST(Mlkem768Accumulated, VectorArithmeticMatchesPortable) {
  std::mt19937 rng(3329);
  std::vector<mlkem::Poly> inputs(3);
  inputs[0].fill(0);
  inputs[1].fill(mlkem::kQ - 1);
  for (uint16_t& c : inputs[2]) c = uint16_t(rng() % mlkem::kQ);
  for (int r = 0; r < 8; ++r) {
    mlkem::Poly p;
    for (uint16_t& c : p) c = uint16_t(rng() % mlkem::kQ);
    inputs.push_back(p);
  }
  auto run = [&](bool vector_code, const mlkem::Poly& f, const mlkem::Poly& g) {
    VectorCodeSwitch use(vector_code);
    std::array<mlkem::Poly, 3> out;
    out[0] = f;
    mlkem::ntt(out[0]);
    out[1] = f;
    mlkem::inverse_ntt(out[1]);
    out[2] = g;  // as the accumulator
    mlkem::multiply_ntt_add(f, g, out[2]);
    return out;
  };
  for (size_t a = 0; a < inputs.size(); ++a) {
    const mlkem::Poly& f = inputs[a];
    const mlkem::Poly& g = inputs[(a + 1) % inputs.size()];
    EXPECT_EQ(run(true, f, g), run(false, f, g)) << "input " << a;
  }
}

// Any one coefficient at q or above makes the key unusable, wherever it is.
TEST(Mlkem768Accumulated, ModulusCheckAtEveryCoefficient) {
  const auto values = load_values();
  const std::vector<uint8_t> key = unhex(values.at("ek"));
  ASSERT_TRUE(mlkem768_check_key(key).ok());
  for (bool vector_code : {true, false}) {
    VectorCodeSwitch use(vector_code);
    for (size_t i = 0; i < 768; ++i) {
      for (uint16_t value : {uint16_t(3328), uint16_t(3329), uint16_t(4095)}) {
        std::vector<uint8_t> ek = key;
        const size_t at = i / 2 * 3;
        if (i % 2 == 0) {
          ek[at] = uint8_t(value);
          ek[at + 1] = uint8_t((ek[at + 1] & 0xf0) | (value >> 8));
        } else {
          ek[at + 1] = uint8_t((ek[at + 1] & 0x0f) | ((value & 0x0f) << 4));
          ek[at + 2] = uint8_t(value >> 4);
        }
        ASSERT_EQ(mlkem768_check_key(ek).ok(), value < mlkem::kQ)
            << "coefficient " << i << " = " << value << " vector code " << vector_code;
      }
    }
  }
}

}  // namespace
}  // namespace tolvex
