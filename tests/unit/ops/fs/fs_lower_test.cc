// The listing order: the Unicode simple lower-case mapping, the comparison
// of names, and directories first.
#include "ops/fs/fs_lower.h"

#include <gtest/gtest.h>

#include <iterator>

namespace tolvex {
namespace {

TEST(UnicodeLower, Table) {
  struct Case {
    char32_t in, out;
  } cases[] = {
      {U'A', U'a'},         {U'Z', U'z'},          {U'a', U'a'},          {U'@', U'@'},
      {U'[', U'['},         {0xC0, 0xE0},          {0xD7, 0xD7},          {0xDE, 0xFE},
      {0xDF, 0xDF},         {0x100, 0x101},        {0x101, 0x101},        {0x130, 0x69},
      {0x178, 0xFF},        {0x1C4, 0x1C6},        {0x1C5, 0x1C6},        {0x1C6, 0x1C6},
      {0x3A3, 0x3C3},       {0x3C2, 0x3C2},        {0x410, 0x430},        {0x212A, U'k'},
      {0x2126, 0x3C9},      {0x216B, 0x217B},      {0xFF21, 0xFF41},      {0x10400, 0x10428},
      {0x13A0, 0xAB70},     {0x1E900, 0x1E922},    {0x1E921, 0x1E943},    {0x1E922, 0x1E922},
      {0x10FFFF, 0x10FFFF}, {0x1E9E, 0xDF},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(unicode_lower(c.in), c.out) << std::hex << uint32_t(c.in);
  }
  EXPECT_EQ(std::size(kLowerRanges), 182u);
  EXPECT_EQ(kLowerRanges[0].first, U'A');
  EXPECT_EQ(kLowerRanges[181].last, 0x1E921u);
}

TEST(CompareListingNames, Table) {
  struct Case {
    const char* a;
    const char* b;
    int sign;
  } cases[] = {
      {"a", "B", -1},
      {"B", "b", 0},
      {"a", "ab", -1},
      {"", "a", -1},
      {"ä", "z", 1},
      {"Σ", "σ", 0},
      {"\xff", "\xef\xbf\xbd", 0},  // an undecodable byte counts as U+FFFD
      {"\xff", "z", 1},
      {"\xc3(", "\xef\xbf\xbd(", 0},
      {"_", "a", -1},               // '_' (U+005F) before 'a', after 'A' unmapped
      {"Z_", "z_", 0},
      {"10", "9", -1},
  };
  for (const Case& c : cases) {
    const int got = compare_listing_names(c.a, c.b);
    EXPECT_EQ((got > 0) - (got < 0), c.sign) << c.a << " / " << c.b;
    EXPECT_EQ(-((got > 0) - (got < 0)), (compare_listing_names(c.b, c.a) > 0) -
                                            (compare_listing_names(c.b, c.a) < 0));
  }
}

TEST(ListingBefore, DirectoriesFirst) {
  EXPECT_TRUE(listing_before({true, "z"}, {false, "a"}));
  EXPECT_FALSE(listing_before({false, "a"}, {true, "z"}));
  EXPECT_TRUE(listing_before({false, "a"}, {false, "B"}));
  EXPECT_FALSE(listing_before({false, "A"}, {false, "a"}));
  EXPECT_FALSE(listing_before({false, "a"}, {false, "A"}));
}

}  // namespace
}  // namespace tolvex
