// SHA-256, HMAC-SHA256 (RFC 4231 cases) and HKDF-SHA256 (RFC 5869 cases).
#include "crypto/sha256.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "hex.h"

namespace tolvex {
namespace {

using testing::hex;

// Returns the inclusive range, so bytes_from_to(1, 25) gives the 25 bytes 0x01 through 0x19. The
// bounds are int so that a last value of 0xff still ends the loop; a uint8_t counter would wrap
// back to 0.
std::vector<uint8_t> bytes_from_to(int first, int last) {
  std::vector<uint8_t> out;
  for (int b = first; b <= last; ++b) out.push_back(uint8_t(b));
  return out;
}

std::vector<uint8_t> repeated(uint8_t b, size_t n) { return std::vector<uint8_t>(n, b); }

std::vector<uint8_t> text(std::string_view s) { return {s.begin(), s.end()}; }

TEST(Sha256, KnownDigests) {
  std::array<uint8_t, kSha256Size> digest{};
  // An empty view hashes the empty message.
  ASSERT_TRUE(sha256({}, digest).ok());
  EXPECT_EQ(hex(digest), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  ASSERT_TRUE(sha256(as_bytes("abc"), digest).ok());
  EXPECT_EQ(hex(digest), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(HmacSha256, Rfc4231Cases) {
  const std::string long_data =
      "This is a test using a larger than block-size key and a larger than block-size data. "
      "The key needs to be hashed before being used by the HMAC algorithm.";
  struct Case {
    int rfc_case;
    std::vector<uint8_t> key;
    std::vector<uint8_t> data;
    const char* expected;
  } cases[] = {
      {1, repeated(0x0b, 20), text("Hi There"),
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {2, text("Jefe"), text("what do ya want for nothing?"),
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {3, repeated(0xaa, 20), repeated(0xdd, 50),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {4, bytes_from_to(1, 25), repeated(0xcd, 50),
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {6, repeated(0xaa, 131), text("Test Using Larger Than Block-Size Key - Hash Key First"),
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {7, repeated(0xaa, 131), text(long_data),
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  for (const Case& c : cases) {
    std::array<uint8_t, kSha256Size> code{};
    // The data goes in as a list of pieces; here the whole message is one piece.
    ASSERT_TRUE(hmac_sha256(c.key, {c.data}, code).ok()) << "case " << c.rfc_case;
    EXPECT_EQ(hex(code), c.expected) << "case " << c.rfc_case;

    // The same message in three pieces, one of them empty.
    ByteView data(c.data);
    // The cut falls at a third of the length. For "Hi There" (8 bytes), head is 2 bytes and tail
    // is 6. The empty piece between them must not change the code.
    ByteView head = data.first(data.size() / 3), tail = data.subspan(data.size() / 3);
    // The same buffer is reused, so this call must overwrite the code produced by the single-piece
    // call above.
    ASSERT_TRUE(hmac_sha256(c.key, {head, ByteView(), tail}, code).ok());
    EXPECT_EQ(hex(code), c.expected) << "case " << c.rfc_case << " in pieces";
  }
}

TEST(HkdfSha256, Rfc5869Cases) {
  struct Case {
    int rfc_case;
    // The case with empty salt and info checks that hkdf_sha256 takes zero-length views for both
    // inputs.
    std::vector<uint8_t> ikm, salt, info;
    size_t length;
    const char* expected;
  } cases[] = {
      {1, repeated(0x0b, 22), bytes_from_to(0x00, 0x0c), bytes_from_to(0xf0, 0xf9), 42,
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {2, bytes_from_to(0x00, 0x4f), bytes_from_to(0x60, 0xaf), bytes_from_to(0xb0, 0xff), 82,
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c"
       "59045a99cac7827271cb41c65e590e09da3275600c2f09b8367793a9aca3db71"
       "cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      {3, repeated(0x0b, 22), /*salt=*/text(""), /*info=*/text(""), 42,
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const Case& c : cases) {
    // The requested output length is the size of the output span.
    std::vector<uint8_t> okm(c.length);
    ASSERT_TRUE(hkdf_sha256(c.salt, c.ikm, c.info, okm).ok()) << "case " << c.rfc_case;
    EXPECT_EQ(hex(okm), c.expected) << "case " << c.rfc_case;
  }
}

TEST(HkdfSha256, OutputLengthLimits) {
  const std::vector<uint8_t> ikm = repeated(0x0b, 22);
  // The error message below names 8161 bytes for max + 1, so the largest accepted output is 8160
  // bytes, which is 255 blocks of 32.
  std::vector<uint8_t> longest(kHkdfSha256MaxOutput);
  EXPECT_TRUE(hkdf_sha256({}, ikm, {}, longest).ok());
  // A shorter output is a prefix of a longer one.
  std::vector<uint8_t> short_okm(42);
  ASSERT_TRUE(hkdf_sha256({}, ikm, {}, short_okm).ok());
  // HKDF output is a stream, so the first 42 bytes of the longest output must equal a separate
  // 42-byte request with the same inputs.
  EXPECT_TRUE(std::equal(short_okm.begin(), short_okm.end(), longest.begin()));

  // The 0x55 fill lets the test see that a refused request zeroes the output buffer instead of
  // leaving it untouched.
  std::vector<uint8_t> too_long(kHkdfSha256MaxOutput + 1, 0x55);
  Status refused = hkdf_sha256({}, ikm, {}, too_long);
  EXPECT_FALSE(refused.ok());
  EXPECT_EQ(refused.message(), "HKDF-SHA256 output of 8161 bytes is out of range");
  EXPECT_EQ(too_long, std::vector<uint8_t>(too_long.size(), 0)) << "output not wiped";
  // A zero-length output is refused too, not treated as a trivially satisfied request.
  EXPECT_FALSE(hkdf_sha256({}, ikm, {}, std::span<uint8_t>()).ok());
}

}  // namespace
}  // namespace tolvex
