// Our SHA-256 (both the SHA-extension and the portable compression) against
// FIPS 180-4 known answers and against mbedTLS on every length up to 1,000
// bytes and on every way of splitting an input into updates.
#include "crypto/sha256_stream.h"

#include <gtest/gtest.h>
#include <mbedtls/sha256.h>

#include <algorithm>
#include <array>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "hex.h"

namespace tolvex {
namespace {

using testing::hex;

struct Engine {
  const char* name;
  Sha256BlockFn blocks;
  bool available;
};

std::vector<Engine> engines() {
  return {{"portable", &sha256_blocks_portable, true},
          {"x86_sha", &sha256_blocks_x86_sha, sha256_cpu_has_extensions()}};
}

std::string engine_name(const ::testing::TestParamInfo<Engine>& info) { return info.param.name; }

std::vector<uint8_t> pattern(size_t n) {
  std::vector<uint8_t> out(n);
  std::mt19937 gen(12345);
  for (auto& b : out) b = uint8_t(gen());
  return out;
}

std::string mbedtls_hex(ByteView data) {
  std::array<uint8_t, kSha256Size> digest{};
  EXPECT_EQ(mbedtls_sha256_ret(data.data(), data.size(), digest.data(), 0), 0);
  return hex(digest);
}

class Sha256StreamTest : public ::testing::TestWithParam<Engine> {
 protected:
  void SetUp() override {
    if (!GetParam().available) GTEST_SKIP() << "this CPU has no SHA extensions";
  }

  // The digest of data given as updates of the sizes in pieces, cut short
  // at the end of data (the rest in one last update).
  std::string digest(ByteView data, std::initializer_list<size_t> pieces = {}) {
    Sha256Stream hash(GetParam().blocks);
    size_t at = 0;
    for (size_t piece : pieces) {
      piece = std::min(piece, data.size() - at);
      hash.update(data.subspan(at, piece));
      at += piece;
    }
    hash.update(data.subspan(at));
    return hash.finish_hex();
  }
};

TEST_P(Sha256StreamTest, FipsKnownAnswers) {
  struct Case {
    std::string message;
    const char* expected;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlm"
       "nopqrsmnopqrstnopqrstu",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
      {std::string(1'000'000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message.substr(0, 16));
    EXPECT_EQ(digest(as_bytes(c.message)), c.expected);
    EXPECT_EQ(digest(as_bytes(c.message), {c.message.size() / 3, 1}), c.expected);
  }
}

TEST_P(Sha256StreamTest, MatchesMbedTlsOnEveryLengthUpTo1000) {
  const std::vector<uint8_t> data = pattern(1000);
  for (size_t n = 0; n <= data.size(); ++n) {
    ByteView prefix(data.data(), n);
    ASSERT_EQ(digest(prefix), mbedtls_hex(prefix)) << "length " << n;
  }
}

// Every two-way split of inputs around the block and padding boundaries
// (55, 56, 63, 64, 119, 128 ...), so carried partial blocks are exercised
// at every offset.
TEST_P(Sha256StreamTest, MatchesMbedTlsOnEveryTwoWaySplit) {
  const std::vector<uint8_t> data = pattern(200);
  for (size_t n = 0; n <= data.size(); ++n) {
    ByteView prefix(data.data(), n);
    const std::string expected = mbedtls_hex(prefix);
    for (size_t split = 0; split <= n; ++split) {
      ASSERT_EQ(digest(prefix, {split}), expected) << "length " << n << " split " << split;
    }
  }
}

TEST_P(Sha256StreamTest, MatchesMbedTlsOnManySmallAndLargeUpdates) {
  const std::vector<uint8_t> data = pattern(1 << 20);
  std::mt19937 gen(99);
  for (int round = 0; round < 6; ++round) {
    Sha256Stream hash(GetParam().blocks);
    size_t at = 0;
    while (at < data.size()) {
      // Mostly tiny pieces with some of up to 200 KiB, as reads of a pipe
      // or of a file's last partial chunk would give.
      const size_t limit = gen() % 4 == 0 ? 200'000 : 70;
      const size_t piece = std::min<size_t>(gen() % (limit + 1), data.size() - at);
      hash.update(ByteView(data.data() + at, piece));
      at += piece;
    }
    ASSERT_EQ(hash.finish_hex(), mbedtls_hex(data)) << "round " << round;
  }
}

INSTANTIATE_TEST_SUITE_P(Engines, Sha256StreamTest, ::testing::ValuesIn(engines()), engine_name);

TEST(Sha256Blocks, BestFormFollowsTheCpu) {
  EXPECT_EQ(sha256_best_blocks(),
            sha256_cpu_has_extensions() ? &sha256_blocks_x86_sha : &sha256_blocks_portable);
}

}  // namespace
}  // namespace tolvex
