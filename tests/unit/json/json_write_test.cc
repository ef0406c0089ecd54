// The writer and strbuf: the escaping table, and the round trip through the
// reader for random texts.
#include <gtest/gtest.h>

#include <cstdio>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "json/json.h"
#include "json/strbuf.h"
#include "json_test_util.h"

namespace tolvex {
namespace {

using namespace std::string_literals;
using json_test::parse_exact;
using json_test::expected_after_round_trip;
using json_test::reference_valid_utf8;

// Writes into a fresh strbuf and takes the bytes out with detach, so each case sees only the
// quoted literal that one call produced.
std::string written(std::string_view text) {
  strbuf out;
  json_write_string(out, text);
  return out.detach();
}

// One row of the escaping table: raw input bytes, and the exact JSON literal expected for them,
// surrounding quotes included.
struct write_case {
  std::string input;
  std::string output;
};

const std::vector<write_case> kWrites = {
    {"", "\"\""},
    {"plain text 123", "\"plain text 123\""},
    {"<a href=\"x\">A&B</a>", "\"\\u003ca href=\\\"x\\\"\\u003eA\\u0026B\\u003c/a\\u003e\""},
    {"back\\slash", "\"back\\\\slash\""},
    {"\b\t\n\f\r", "\"\\b\\t\\n\\f\\r\""},
    {"\x01\x0B\x1F", "\"\\u0001\\u000b\\u001f\""},
    {"a\0b"s, "\"a\\u0000b\""},
    {"\x7F~ /", "\"\x7F~ /\""},
    {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\""},
    {"\xE2\x80\xA8|\xE2\x80\xA9", "\"\\u2028|\\u2029\""},
    {"\xE2\x80\xAA", "\"\xE2\x80\xAA\""},
    {"\xFF" "A", "\"\\ufffdA\""},
    // Each byte that starts no valid sequence is replaced on its own.
    {"\xE2\x82", "\"\\ufffd\\ufffd\""},
    {"\xE2\x82" "A", "\"\\ufffd\\ufffdA\""},
    {"\xC0\xAF", "\"\\ufffd\\ufffd\""},
    {"\xED\xA0\x80", "\"\\ufffd\\ufffd\\ufffd\""},
    {"\xF4\x90\x80\x80", "\"\\ufffd\\ufffd\\ufffd\\ufffd\""},
    {"\x80\xC3\xA9", "\"\\ufffd\xC3\xA9\""},
    {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},
};

TEST(JsonWriteString, EscapesByTheTable) {
  // The input is streamed on failure so the failing row can be identified.
  for (const auto& c : kWrites) EXPECT_EQ(written(c.input), c.output) << c.input;
}

// A null char pointer writes the empty literal "" rather than nothing, and the writer appends
// after existing content, so it can be mixed with raw appends to build an object.
TEST(JsonWriteString, NullIsTheEmptyStringAndOutputAppends) {
  strbuf out;
  out.append("{\"a\":");
  json_write_string(out, static_cast<const char*>(nullptr));
  out.append(",\"b\":");
  json_write_string(out, "x<y");
  out.append_byte('}');
  EXPECT_EQ(out.view(), "{\"a\":\"\",\"b\":\"x\\u003cy\"}");
}

// A random valid UTF-8 text without NUL, biased towards the bytes that need
// escaping and the edges of each encoding length.
std::string random_text(std::mt19937& rng) {
  // Characters the writer escapes, the last and first code point of each UTF-8 length (0x7F/0x80,
  // 0x7FF/0x800, 0xFFFF/0x10000, up to 0x10FFFF), the code points on each side of the surrogate
  // gap, and U+2028, U+2029 and U+FEFF; NUL is left out so the round trip never involves had_nul.
  static const uint32_t kSpecial[] = {'"',    '\\',   '/',    '&',     '<',     '>',
                                      0x01,   0x08,   0x0B,   0x1F,    0x7F,    0x80,
                                      0x7FF,  0x800,  0xD7FF, 0xE000,  0xFFFD,  0xFFFF,
                                      0x2028, 0x2029, 0xFEFF, 0x10000, 0x10FFFF};
  // Zero to forty code points, so the empty text is generated too.
  std::uniform_int_distribution<int> length(0, 40);
  // Kinds 0 to 4 choose a range or the special list; kind 5 is printable ASCII, so ASCII is drawn
  // more often than any other range.
  std::uniform_int_distribution<int> kind(0, 5);
  std::string out;
  for (int i = length(rng); i > 0; --i) {
    uint32_t cp;
    switch (kind(rng)) {
      case 0: cp = std::uniform_int_distribution<uint32_t>(1, 0x7F)(rng); break;
      case 1: cp = kSpecial[std::uniform_int_distribution<size_t>(0, std::size(kSpecial) - 1)(rng)]; break;
      case 2: cp = std::uniform_int_distribution<uint32_t>(0x80, 0x7FF)(rng); break;
      case 3: cp = std::uniform_int_distribution<uint32_t>(0x800, 0xFFFF)(rng); break;
      case 4: cp = std::uniform_int_distribution<uint32_t>(0x10000, 0x10FFFF)(rng); break;
      default: cp = std::uniform_int_distribution<uint32_t>(0x20, 0x7E)(rng); break;
    }
    // Range 0x800 to 0xFFFF includes the surrogates, which valid UTF-8 cannot carry; mapping them
    // to U+FFFD keeps the text valid, as the test then asserts.
    if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;
    char buf[4];
    // Bytes needed: for example 0x7FF takes 2 and 0x800 takes 3.
    size_t n = cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
    if (n == 1) buf[0] = char(cp);
    // Example: 0x7FF gives 0xC0|0x1F = 0xDF and 0x80|0x3F = 0xBF.
    if (n == 2) { buf[0] = char(0xC0 | cp >> 6); buf[1] = char(0x80 | (cp & 0x3F)); }
    if (n == 3) {
      buf[0] = char(0xE0 | cp >> 12); buf[1] = char(0x80 | ((cp >> 6) & 0x3F));
      buf[2] = char(0x80 | (cp & 0x3F));
    }
    if (n == 4) {
      // Example: 0x10FFFF gives 0xF4, 0x8F, 0xBF, 0xBF.
      buf[0] = char(0xF0 | cp >> 18); buf[1] = char(0x80 | ((cp >> 12) & 0x3F));
      buf[2] = char(0x80 | ((cp >> 6) & 0x3F)); buf[3] = char(0x80 | (cp & 0x3F));
    }
    out.append(buf, n);
  }
  return out;
}

TEST(JsonWriteString, ValidTextsRoundTripThroughTheReader) {
  // A fixed seed makes the 20000 texts the same on every run, so a failure reproduces.
  std::mt19937 rng(20240611);
  for (int i = 0; i < 20000; ++i) {
    std::string text = random_text(rng);
    // Validating the generated text first means a generator mistake fails here rather than being
    // blamed on the writer.
    ASSERT_TRUE(reference_valid_utf8(text));
    std::string json = written(text);
    auto doc = parse_exact(json);
    ASSERT_TRUE(doc.ok()) << json << ": " << doc.message();
    EXPECT_EQ(doc->root().text(), text) << json;
    EXPECT_FALSE(doc->root().had_nul());
    // No raw '<', '>' or '&' may survive anywhere in the output, whatever text was written.
    EXPECT_EQ(json.find_first_of("<>&"), std::string::npos) << json;
  }
}

// Arbitrary bytes, invalid UTF-8 and NUL included: the output must always be valid UTF-8, read
// back as expected_after_round_trip(bytes), and report had_nul exactly when the input held a NUL.
TEST(JsonWriteString, ArbitraryBytesComeBackRepaired) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> byte(0, 255);
  std::uniform_int_distribution<int> length(0, 24);
  for (int i = 0; i < 20000; ++i) {
    std::string bytes;
    for (int n = length(rng); n > 0; --n) bytes += char(byte(rng));
    std::string json = written(bytes);
    ASSERT_TRUE(reference_valid_utf8(json)) << json;
    auto doc = parse_exact(json);
    ASSERT_TRUE(doc.ok()) << json << ": " << doc.message();
    EXPECT_EQ(doc->root().text(), expected_after_round_trip(bytes)) << json;
    EXPECT_EQ(doc->root().had_nul(), bytes.find('\0') != std::string::npos);
  }
}

// The capacity counts the terminator's slot: 63 bytes need 64, the 64th byte needs 65 and doubles
// to 128, and 364 bytes need 365, beyond 256, so it doubles on to 512; with no allocation yet,
// c_str still gives "".
TEST(Strbuf, StartsEmptyAndGrowsByDoubling) {
  strbuf b;
  EXPECT_EQ(b.size(), 0u);
  EXPECT_EQ(b.capacity(), 0u);
  EXPECT_STREQ(b.c_str(), "");
  b.append(std::string(63, 'x'));
  EXPECT_EQ(b.capacity(), 64u);
  b.append_byte('y');
  EXPECT_EQ(b.capacity(), 128u);
  EXPECT_EQ(b.size(), 64u);
  b.append(std::string(300, 'z'));
  EXPECT_EQ(b.capacity(), 512u);
  EXPECT_EQ(b.c_str()[b.size()], '\0');
  EXPECT_EQ(b.view(), std::string(63, 'x') + "y" + std::string(300, 'z'));
}

// None of the empty forms allocates; capacity 0 shows no buffer was reserved.
TEST(Strbuf, EmptyAppendsDoNothing) {
  strbuf b;
  b.append(std::string_view());
  b.append(static_cast<const char*>(nullptr));
  b.append("");
  b.appendf("%s", "");
  EXPECT_EQ(b.capacity(), 0u);
  EXPECT_EQ(b.size(), 0u);
}

// reset empties the text but keeps the buffer (64 after "hello"); detach hands the text over and
// leaves no buffer, so a second detach gives ""; after free, c_str still returns "".
TEST(Strbuf, ResetFreeAndDetach) {
  strbuf b;
  b.append("hello");
  b.reset();
  EXPECT_EQ(b.size(), 0u);
  EXPECT_EQ(b.capacity(), 64u);
  EXPECT_STREQ(b.c_str(), "");
  b.append("again");
  EXPECT_EQ(b.detach(), "again");
  EXPECT_EQ(b.size(), 0u);
  EXPECT_EQ(b.capacity(), 0u);
  EXPECT_EQ(b.detach(), "");
  b.append("x");
  b.free();
  EXPECT_EQ(b.capacity(), 0u);
  EXPECT_STREQ(b.c_str(), "");
}

// append_int must print INT64_MIN, whose magnitude does not fit in int64_t; append_bool writes the
// bare words with no separator; the 500-byte appendf needs more room than is left, so it checks
// that formatting grows the buffer and keeps the terminator.
TEST(Strbuf, FormatsNumbersAndText) {
  strbuf b;
  b.appendf("{\"id\":%d,\"name\":%s}", 7, "\"n\"");
  b.append_byte(' ');
  b.append_int(std::numeric_limits<int64_t>::min());
  b.append_byte(' ');
  b.append_uint(std::numeric_limits<uint64_t>::max());
  b.append_byte(' ');
  b.append_bool(true);
  b.append_bool(false);
  EXPECT_EQ(b.view(), "{\"id\":7,\"name\":\"n\"} -9223372036854775808 18446744073709551615 truefalse");
  std::string longer(500, 'q');
  b.appendf("[%s]", longer.c_str());
  EXPECT_EQ(b.view().substr(b.size() - 502), "[" + longer + "]");
  EXPECT_EQ(b.c_str()[b.size()], '\0');
}

// In kSecret mode, 100 two-digit appends give 200 bytes across several growths; the text must
// survive the reallocations and the move, and wipe leaves size and capacity at 0.
TEST(Strbuf, SecretBuilderKeepsItsTextThroughGrowthAndMoves) {
  strbuf b(strbuf::kSecret);
  for (int i = 0; i < 100; ++i) b.appendf("%02d", i);
  strbuf moved = std::move(b);
  EXPECT_EQ(moved.size(), 200u);
  EXPECT_EQ(moved.view().substr(0, 6), "000102");
  EXPECT_EQ(b.size(), 0u);  // NOLINT: the moved-from builder is empty by contract
  moved.wipe();
  EXPECT_EQ(moved.size(), 0u);
  EXPECT_EQ(moved.capacity(), 0u);
}

}  // namespace
}  // namespace tolvex
