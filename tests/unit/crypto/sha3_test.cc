// SHA-3 and SHAKE against the FIPS 202 examples and against Python's hashlib
// (tests/data/crypto/sha3_lengths.txt, from gen_sha3_lengths.py).
#include "crypto/sha3.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <sstream>
#include <string>
#include <vector>

#include "hex.h"

namespace tolvex {
namespace {

using testing::hex;
using testing::unhex;

// The enum order is used as an index into Row::expected and kFnNames, so it must match both of
// them and the column order of the data file.
enum class Fn { kSha3_256, kSha3_512, kShake128, kShake256 };

// SHA3-256 and SHAKE128 produce 32 bytes; SHA3-512 and SHAKE256 produce 64.
size_t output_size(Fn fn) { return fn == Fn::kSha3_256 || fn == Fn::kShake128 ? 32 : 64; }

// One-shot digest, with 32 (SHAKE128) or 64 (SHAKE256) bytes of XOF output.
std::string one_shot(Fn fn, ByteView data) {
  // The SHA-3 calls take fixed-extent spans, so out is sized by output_size to exactly 32 or 64
  // bytes before the spans are made.
  std::vector<uint8_t> out(output_size(fn));
  switch (fn) {
    case Fn::kSha3_256:
      sha3_256(data, std::span<uint8_t, 32>(out.data(), 32));
      break;
    case Fn::kSha3_512:
      sha3_512(data, std::span<uint8_t, 64>(out.data(), 64));
      break;
    case Fn::kShake128:
      shake128(data, out);
      break;
    case Fn::kShake256:
      shake256(data, out);
      break;
  }
  return hex(out);
}

// Generic over the absorbing type and a pointer to its input method, because the SHA-3 classes
// take input through update and the SHAKE classes through absorb. For 300 bytes in chunks of 136,
// the pieces are 136, 136 and 28. Empty data makes no call at all. A chunk of 0 would never
// advance, so chunk must be positive.
template <class Absorber>
void feed(Absorber& absorber, void (Absorber::*method)(ByteView), ByteView data, size_t chunk) {
  for (size_t at = 0; at < data.size(); at += chunk) {
    (absorber.*method)(data.subspan(at, std::min(chunk, data.size() - at)));
  }
}

// The same through the incremental interface, fed in pieces of chunk bytes.
std::string in_chunks(Fn fn, ByteView data, size_t chunk) {
  // For SHAKE, finish returns a reader, and the output comes only from squeezing that reader.
  std::vector<uint8_t> out(output_size(fn));
  if (fn == Fn::kSha3_256) {
    Sha3_256 h;
    feed(h, &Sha3_256::update, data, chunk);
    h.finish(std::span<uint8_t, 32>(out.data(), 32));
  } else if (fn == Fn::kSha3_512) {
    Sha3_512 h;
    feed(h, &Sha3_512::update, data, chunk);
    h.finish(std::span<uint8_t, 64>(out.data(), 64));
  } else if (fn == Fn::kShake128) {
    Shake128 x;
    feed(x, &Shake128::absorb, data, chunk);
    x.finish().squeeze(out);
  } else {
    Shake256 x;
    feed(x, &Shake256::absorb, data, chunk);
    x.finish().squeeze(out);
  }
  return hex(out);
}

// The expected digests depend on these exact bytes; for example m[0] = 7 and m[1] = 20. Values
// repeat with period 251.
std::vector<uint8_t> pattern_message(size_t n) {
  std::vector<uint8_t> m(n);
  for (size_t i = 0; i < n; ++i) m[i] = uint8_t((13 * i + 7) % 251);
  return m;
}

// One line of the data file: a message length followed by four hex digests.
struct Row {
  size_t length;
  std::string expected[4];  // indexed by Fn
};

// Lines starting with "xof" are left to PiecewiseOutputJoinsIntoOneStream. Fields are split on
// whitespace, and a malformed line is not detected; it just leaves blank or zero fields.
std::vector<Row> length_rows() {
  std::vector<Row> rows;
  for (const std::string& line : testing::data_lines("sha3_lengths.txt")) {
    if (line.starts_with("xof")) continue;
    std::istringstream fields(line);
    Row row;
    fields >> row.length >> row.expected[0] >> row.expected[1] >> row.expected[2] >>
        row.expected[3];
    rows.push_back(row);
  }
  return rows;
}

// Both arrays are listed in enum order, so int(fn) indexes kFnNames directly.
constexpr Fn kAllFns[] = {Fn::kSha3_256, Fn::kSha3_512, Fn::kShake128, Fn::kShake256};
constexpr const char* kFnNames[] = {"SHA3-256", "SHA3-512", "SHAKE128", "SHAKE256"};

TEST(Sha3, Fips202Examples) {
  // 200 bytes of 0xa3 make a message longer than every rate used here, so absorbing it needs more
  // than one permutation.
  const std::string a3(200, '\xa3');
  struct Case {
    Fn fn;
    std::string message;
    const char* expected;
  } cases[] = {
      {Fn::kSha3_256, "", "a7ffc6f8bf1ed76651c14756a061d662f580ff4de43b49fa82d80a4b80f8434a"},
      {Fn::kSha3_256, "abc", "3a985da74fe225b2045c172d6bd390bd855f086e3e9d525b46bfe24511431532"},
      {Fn::kSha3_256, a3, "79f38adec5c20307a98ef76e8324afbfd46cfd81b22e3973c65fa1bd9de31787"},
      {Fn::kSha3_512, "",
       "a69f73cca23a9ac5c8b567dc185a756e97c982164fe25859e0d1dcc1475c80a6"
       "15b2123af1f5f94c11e3e9402c3ac558f500199d95b6d3e301758586281dcd26"},
      {Fn::kSha3_512, "abc",
       "b751850b1a57168a5693cd924b6b096e08f621827444f70d884f5d0240d2712e"
       "10e116e9192af3c91a7ec57647e3934057340b4cf408d5a56592f8274eec53f0"},
      {Fn::kSha3_512, a3,
       "e76dfad22084a8b1467fcf2ffa58361bec7628edf5f3fdc0e4805dc48caeeca8"
       "1b7c13c30adf52a3659584739a2df46be589c51ca1a4a8416df6545a1ce8ba00"},
      {Fn::kShake128, "", "7f9c2ba4e88f827d616045507605853ed73b8093f6efbc88eb1a6eacfa66ef26"},
      {Fn::kShake128, "abc", "5881092dd818bf5cf8a3ddb793fbcba74097d5c526a6d35f97b83351940f2cc8"},
      {Fn::kShake128, a3, "131ab8d2b594946b9c81333f9bb6e0ce75c3b93104fa3469d3917457385da037"},
      {Fn::kShake256, "",
       "46b9dd2b0ba88d13233b3feb743eeb243fcd52ea62b81b82b50c27646ed5762f"
       "d75dc4ddd8c0f200cb05019d67b592f6fc821c49479ab48640292eacb3b7c4be"},
      {Fn::kShake256, "abc",
       "483366601360a8771c6863080cc4114d8db44530f8f1e1ee4f94ea37e78b5739"
       "d5a15bef186a5386c75744c0527e1faa9f8726e462a12a4feb06bd8801e751e4"},
      {Fn::kShake256, a3,
       "cd8a920ed141aa0407a22d59288652e9d9f1a7ee0c1e7c1ca699424da84a904d"
       "2d700caae7396ece96604440577da4f3aa22aeb8857f961c4cd8e06f0ae6610b"},
  };
  for (const Case& c : cases) {
    // The message is identified by its size in failure output, since two of the messages are not
    // printable.
    EXPECT_EQ(one_shot(c.fn, as_bytes(c.message)), c.expected)
        << kFnNames[int(c.fn)] << " of " << c.message.size() << " bytes";
  }
}

// Every length 0..300 crosses each rate boundary (72, 135/136/137, 167/168/169).
TEST(Sha3, EveryLengthUpTo300MatchesHashlib) {
  std::vector<Row> rows = length_rows();
  // One row for each length from 0 to 300 inclusive.
  ASSERT_EQ(rows.size(), 301u);
  for (const Row& row : rows) {
    std::vector<uint8_t> message = pattern_message(row.length);
    for (Fn fn : kAllFns) {
      EXPECT_EQ(one_shot(fn, message), row.expected[int(fn)])
          << kFnNames[int(fn)] << " of " << row.length << " bytes";
    }
  }
}

TEST(Sha3, PiecewiseInputGivesTheSameDigest) {
  // This relies on the file listing lengths in ascending order, so that its last row is the
  // 300-byte message.
  const Row last = length_rows().back();
  ASSERT_EQ(last.length, 300u);
  std::vector<uint8_t> message = pattern_message(300);
  // The chunk sizes sit on and beside the rates of 72, 136 and 168 bytes, so partial blocks are
  // carried across every kind of boundary.
  for (size_t chunk : {1, 5, 8, 71, 72, 73, 135, 136, 137, 167, 168, 169, 299}) {
    for (Fn fn : kAllFns) {
      EXPECT_EQ(in_chunks(fn, message, chunk), last.expected[int(fn)])
          << kFnNames[int(fn)] << " in pieces of " << chunk;
    }
  }
}

TEST(Sha3, PiecewiseOutputJoinsIntoOneStream) {
  // The "xof" line holds the SHAKE128 and SHAKE256 outputs as two hex fields after the
  // three-letter prefix. If the file had several such lines, the last one would win.
  std::vector<std::string> xof_line;
  for (const std::string& line : testing::data_lines("sha3_lengths.txt")) {
    if (!line.starts_with("xof")) continue;
    std::istringstream fields(line.substr(3));
    std::string a, b;
    fields >> a >> b;
    xof_line = {a, b};
  }
  ASSERT_EQ(xof_line.size(), 2u);
  std::vector<uint8_t> message = pattern_message(300);
  // A piece of 600 takes the whole output in one squeeze, which is the reference the smaller
  // pieces must join up to.
  for (size_t piece : {1, 13, 135, 136, 137, 167, 168, 169, 600}) {
    Shake128 s128;
    Shake256 s256;
    s128.absorb(message);
    s256.absorb(message);
    ShakeReader r128 = s128.finish(), r256 = s256.finish();
    std::vector<uint8_t> out128(600), out256(600);
    for (size_t at = 0; at < 600; at += piece) {
      // The last piece is cut to what remains. With pieces of 13, there are 46 full squeezes
      // covering 598 bytes, then one of 2.
      r128.squeeze(std::span(out128).subspan(at, std::min(piece, 600 - at)));
      r256.squeeze(std::span(out256).subspan(at, std::min(piece, 600 - at)));
    }
    EXPECT_EQ(hex(out128), xof_line[0]) << "SHAKE128 in pieces of " << piece;
    EXPECT_EQ(hex(out256), xof_line[1]) << "SHAKE256 in pieces of " << piece;
  }
}

// After finish the object hashes a new message from scratch.
TEST(Sha3, FinishStartsOver) {
  Sha3_256 h;
  std::array<uint8_t, 32> first{}, second{};
  h.update(as_bytes("something else"));
  // The first digest is thrown away; what matters is that the object is ready for a fresh message
  // afterwards.
  h.finish(first);
  h.update(as_bytes("abc"));
  h.finish(second);
  EXPECT_EQ(hex(second), "3a985da74fe225b2045c172d6bd390bd855f086e3e9d525b46bfe24511431532");

  Shake128 x;
  x.absorb(as_bytes("something else"));
  // The reader from the first finish stays alive while x absorbs again, so the second output must
  // not depend on it.
  ShakeReader discarded = x.finish();
  x.absorb(as_bytes("abc"));
  std::array<uint8_t, 32> out{};
  x.finish().squeeze(out);
  EXPECT_EQ(hex(out), "5881092dd818bf5cf8a3ddb793fbcba74097d5c526a6d35f97b83351940f2cc8");
}

}  // namespace
}  // namespace tolvex
