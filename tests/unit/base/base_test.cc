#include <gtest/gtest.h>

#include <set>

#include "base/base64.h"
#include "base/random.h"
#include "base/status.h"
#include "base/wipe.h"

namespace tolvex {
namespace {

TEST(Status, CarriesMessageAndCode) {
  Status ok = Status::Ok();
  EXPECT_TRUE(ok.ok());
  EXPECT_EQ(ok.message(), "");
  Status bad = Status::Fail("open /x: no such file or directory", 1);
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(bad.message(), "open /x: no such file or directory");
  EXPECT_EQ(bad.code(), 1);
}

TEST(Result, HoldsValueOrError) {
  Result<int> v = 42;
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(*v, 42);
  Result<int> e = Error{"boom", 500};
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.message(), "boom");
  EXPECT_EQ(e.code(), 500);
  EXPECT_FALSE(e.status().ok());
}

TEST(Random, BelowStaysInRangeAndVaries) {
  std::set<uint64_t> seen;
  for (int i = 0; i < 200; i++) {
    uint64_t v = random_below(10);
    ASSERT_LT(v, 10u);
    seen.insert(v);
  }
  EXPECT_GT(seen.size(), 5u);
}

TEST(Wipe, SecretStringClearsOnAssign) {
  SecretString s(std::string("secret-key"));
  EXPECT_EQ(s.str(), "secret-key");
  s.assign("other");
  EXPECT_EQ(s.str(), "other");
  s.clear();
  EXPECT_TRUE(s.empty());
}

TEST(Base64, RoundTripAndRefusals) {
  for (size_t n = 0; n < 8; n++) {
    std::string bytes;
    for (size_t i = 0; i < n; i++) bytes += char(0xF0 + i);
    EXPECT_EQ(base64_decode(base64_encode(bytes)), bytes) << n;
  }
  EXPECT_EQ(base64_encode("foob"), "Zm9vYg==");
  for (const char* bad : {"Zm9vYg=", "Zm9v=g==", "Zg=a", "Z===", "Zm9vYg==Zm9v", "Zm 9"}) {
    EXPECT_FALSE(base64_decode(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace tolvex
