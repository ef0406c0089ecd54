// The block scanners of the reader against byte-by-byte rules: the closing
// quote of a string (backslash runs may cross 64-byte blocks) and the UTF-8
// check that decides whether a decoded string needs repair.
#include <gtest/gtest.h>

#include <initializer_list>
#include <random>
#include <string>
#include <vector>

#include "json/scan.h"
#include "json_test_util.h"

namespace tolvex {
namespace {

using json_detail::find_closing_quote;
using json_detail::valid_utf8;
using json_test::parse_exact;
using json_test::reference_valid_utf8;

// The rule the block search must keep: a backslash takes the byte after it
// along; the first '"' not so taken closes the string.
const char* reference_closing_quote(const char* p, const char* end) {
  while (p < end) {
    if (*p == '"') return p;
    p += *p == '\\' ? 2 : 1;
  }
  return nullptr;
}

// Checks one body, held in a heap block of exactly its size (ASan sees any
// read past the end).
void expect_same_closing_quote(const std::string& body) {
  std::vector<char> exact(body.begin(), body.end());
  const char* begin = exact.data();
  const char* end = begin + exact.size();
  const char* want = reference_closing_quote(begin, end);
  const char* got = find_closing_quote(begin, end);
  ASSERT_EQ(got == nullptr ? -1 : got - begin, want == nullptr ? -1 : want - begin) << body;
}

TEST(JsonScan, ClosingQuoteFollowsTheBackslashRule) {
  // Every body of up to 9 bytes over {", \, x}, placed so that it starts at
  // each interesting distance from the 64-byte block edge.
  const char kAlphabet[] = {'"', '\\', 'x'};
  for (size_t lead : {0, 1, 55, 60, 62, 63, 64, 127}) {
    const std::string prefix(lead, 'a');
    for (size_t len = 0; len <= 9; ++len) {
      size_t total = 1;
      for (size_t i = 0; i < len; ++i) total *= 3;
      for (size_t code = 0; code < total; ++code) {
        std::string body = prefix;
        for (size_t i = 0, c = code; i < len; ++i, c /= 3) body += kAlphabet[c % 3];
        expect_same_closing_quote(body);
        if (::testing::Test::HasFatalFailure()) return;
      }
    }
  }
}

TEST(JsonScan, ClosingQuoteAcrossLongBackslashRuns) {
  // Runs of backslashes longer than a block, of both parities, ending right
  // before a quote at every offset around the block edges.
  for (size_t run = 60; run <= 140; ++run) {
    for (size_t lead : {0, 1, 3, 63}) {
      expect_same_closing_quote(std::string(lead, 'a') + std::string(run, '\\') + "\"tail\"");
      expect_same_closing_quote(std::string(lead, 'a') + std::string(run, '\\') + "\"");
    }
  }
  std::mt19937 rng(18);
  for (int round = 0; round < 3000; ++round) {
    std::string body(rng() % 300, 'x');
    for (char& c : body) {
      unsigned r = rng() % 16;
      c = r < 9 ? '\\' : r < 10 ? '"' : 'x';  // mostly backslashes, few quotes
    }
    expect_same_closing_quote(body);
    if (HasFatalFailure()) return;
  }
}

// At the given offsets within a 16-byte block, with ASCII around it.
void expect_same_utf8_verdict(const std::string& text, std::initializer_list<size_t> leads = {0, 5, 13, 14, 15, 16}) {
  for (size_t lead : leads) {
    const std::string padded = std::string(lead, 'a') + text;
    std::vector<char> exact(padded.begin(), padded.end());
    ASSERT_EQ(valid_utf8(exact.data(), exact.size()), reference_valid_utf8(padded)) << testing::PrintToString(padded);
    const std::string trailed = padded + std::string(17, 'b');
    ASSERT_EQ(valid_utf8(trailed.data(), trailed.size()), reference_valid_utf8(trailed))
        << testing::PrintToString(trailed);
  }
}

TEST(JsonScan, Utf8CheckAgreesWithTheReference) {
  for (int a = 0; a < 256; ++a) {
    expect_same_utf8_verdict(std::string(1, char(a)));
    for (int b = 0; b < 256; ++b) {
      expect_same_utf8_verdict(std::string{char(a), char(b)}, {0, 15});
      if (HasFatalFailure()) return;
    }
  }
  // Longer sequences: every lead byte with the continuation bytes at the
  // edges of every range the rules draw, and ASCII.
  const unsigned char kEdges[] = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC2, 0xE0, 0xF0, 0xFF};
  for (int lead = 0x80; lead < 256; ++lead) {
    for (unsigned char b : kEdges) {
      for (unsigned char c : kEdges) {
        expect_same_utf8_verdict(std::string{char(lead), char(b), char(c)});
        for (unsigned char d : kEdges) {
          if (lead < 0xE0) break;  // two-byte leads are settled by the three bytes
          expect_same_utf8_verdict(std::string{char(lead), char(b), char(c), char(d)}, {13});
        }
        if (HasFatalFailure()) return;
      }
    }
  }
  std::mt19937 rng(7);
  const char* kPieces[] = {"a", "\xC3\xA9", "\xE6\x97\xA5", "\xF0\x9F\x98\x80", "\xED\xA0\x80", "\x80", "\xE6\x97"};
  for (int round = 0; round < 2000; ++round) {
    std::string text;
    size_t pieces = rng() % 30;
    for (size_t i = 0; i < pieces; ++i) {
      // Mostly valid pieces, so that some long texts stay valid throughout.
      text += kPieces[rng() % 100 < 97 ? rng() % 4 : 4 + rng() % 3];
    }
    expect_same_utf8_verdict(text);
    if (HasFatalFailure()) return;
  }
}

// The reader's answers where the block boundaries fall inside escapes.
TEST(JsonScan, EscapesAcrossBlockEdgesDecode) {
  struct Case {
    std::string text;
    std::string decoded;  // empty with an error
    const char* error;
  };
  const std::string pad62(62, 'p');
  const std::string pad15(15, 'p');
  const std::vector<Case> cases = {
      {"\"" + pad62 + "\\\"q\"", pad62 + "\"q", nullptr},
      {"\"" + pad62 + "\\\\\"", pad62 + "\\", nullptr},
      {"\"" + pad62 + "\\\\\\\"\"", pad62 + "\\\"", nullptr},
      {"\"" + pad15 + "\\u00e9\xE6\x97\xA5" + pad62 + "\\n\"", pad15 + "\xC3\xA9\xE6\x97\xA5" + pad62 + "\n", nullptr},
      {"\"" + pad15 + "\xE6\x97" + pad62 + "\\t\"", pad15 + "\xEF\xBF\xBD" + pad62 + "\t", nullptr},
      // An unterminated string is reported before an earlier bad escape or
      // control byte, however far the end is.
      {"\"" + pad15 + "\\q" + pad62 + "\\\"", "", "unterminated string"},
      {"\"" + pad15 + "\x01" + pad62 + "\\\\", "", "unterminated string"},
      {"\"" + pad15 + "\\q" + pad62 + "\"", "", "bad escape"},
      {"\"" + pad62 + "\x01\\q\"", "", "control character in string"},
  };
  for (const Case& c : cases) {
    auto doc = parse_exact(c.text);
    if (c.error != nullptr) {
      ASSERT_FALSE(doc.ok()) << c.text;
      EXPECT_EQ(doc.message(), c.error) << c.text;
    } else {
      ASSERT_TRUE(doc.ok()) << c.text << ": " << doc.message();
      EXPECT_EQ(doc->root().text(), c.decoded) << c.text;
    }
  }
}

}  // namespace
}  // namespace tolvex
