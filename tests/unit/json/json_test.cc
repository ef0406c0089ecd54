// The reader: accepted and refused texts with their first error, limits at
// their boundaries, numbers, string decoding and repair, source ranges and
// the memory estimate.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "json/json.h"
#include "json_test_util.h"

namespace tolvex {
namespace {

using namespace std::string_literals;
using json_test::parse_exact;
using json_test::reference_valid_utf8;

// Concatenates piece n times, so n = 0 gives an empty string; the nesting and value-limit tests
// build their large inputs from it.
std::string repeat(std::string_view piece, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// Wraps inner in levels pairs of brackets, e.g. levels 3 with inner "1" gives "[[[1]]]". A
// non-empty inner adds one more value, and so one more nesting level, below the innermost array.
std::string nested_arrays(size_t levels, std::string_view inner = "") {
  return repeat("[", levels) + std::string(inner) + repeat("]", levels);
}

// Produces levels objects in all: levels - 1 wrappers of the form {"a": around an empty "{}". For
// example, 3 gives {"a":{"a":{}}}. Callers pass levels of at least 1.
std::string nested_objects(size_t levels) {
  return repeat("{\"a\":", levels - 1) + "{}" + repeat("}", levels - 1);
}

// An array holding `count` values in all (the array counts as one).
std::string array_of_values(size_t count) {
  // The count includes the enclosing array, so only count - 1 zeros are written; both 0 and 1 give
  // "[]".
  std::string out = "[";
  // The first zero is written without a comma and every later one with a leading comma. For
  // example, count 3 gives "[0,0]".
  for (size_t i = 1; i < count; ++i) out += i == 1 ? "0" : ",0";
  return out + "]";
}

// Pairs an input text with the kind the parsed root must report.
struct accepted_case {
  std::string text;
  json_kind kind;
};

// Texts every RFC 8259 reader must take, grouped like the usual conformance
// corpora: structure, whitespace, numbers, strings, objects.
const std::vector<accepted_case> kAccepted = {
    {"null", json_kind::null},
    {"true", json_kind::boolean},
    {"false", json_kind::boolean},
    {"0", json_kind::number},
    {"-0.5", json_kind::number},
    {"\"asd\"", json_kind::string},
    {"\"\"", json_kind::string},
    {"[]", json_kind::array},
    {"{}", json_kind::object},
    {" [] ", json_kind::array},
    {"\t\r\n [1]\r\n\t ", json_kind::array},
    {"[[] ]", json_kind::array},
    {"[\"\"]", json_kind::array},
    {"[null, 1, \"1\", {}]", json_kind::array},
    {"[1,null,null,null,2]", json_kind::array},
    {"[1\n]", json_kind::array},
    {"[[[[[]]]]]", json_kind::array},
    {"[{}]", json_kind::array},
    {"[false]", json_kind::array},
    {"[123e65]", json_kind::array},
    {"[0e+1]", json_kind::array},
    {"[0e1]", json_kind::array},
    {"[ 4]", json_kind::array},
    {"[20e1]", json_kind::array},
    {"[-0]", json_kind::array},
    {"[-123]", json_kind::array},
    {"[1E22]", json_kind::array},
    {"[1E-2]", json_kind::array},
    {"[1E+2]", json_kind::array},
    {"[123.456e78]", json_kind::array},
    {"[123.456789]", json_kind::array},
    {"[-0.000000000000000000000000000000000000000000000000000000000000000000000000000001]",
     json_kind::array},
    {"[1.0]", json_kind::array},
    {"[0.4e00669999999999999999999999999999999999999999999999999999999999999999999999]",
     json_kind::array},
    {"{\"asd\":\"sdf\", \"dfg\":\"fgh\"}", json_kind::object},
    {"{\"a\":\"b\",\"a\":\"c\"}", json_kind::object},
    {"{\"\":0}", json_kind::object},
    {"{\"foo\\u0000bar\": 42}", json_kind::object},
    {"{ \"min\": -1.0e+28, \"max\": 1.0e+28 }", json_kind::object},
    {"{\"x\":[{\"id\": \"xxx\"}], \"id\": \"xxx\"}", json_kind::object},
    {"{\n\"a\": \"b\"\n}", json_kind::object},
    {"{\"a\":{\"b\":{}}}", json_kind::object},
    {"{\"\\u0041\\n\":[true]}", json_kind::object},
    {"[\"\\u0060\\u012a\\u12AB\"]", json_kind::array},
    {"[\"\\uD801\\udc37\"]", json_kind::array},
    {"[\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"]", json_kind::array},
    {"[\"a/*b*/c/*d//e\"]", json_kind::array},
    {"[\"\\u2028\\u2029\"]", json_kind::array},
    {"[\"\xE2\x80\xA8\xE2\x80\xA9\"]", json_kind::array},
    {"[\"\x7F\"]", json_kind::array},
    {"[\"\xF4\x8F\xBF\xBF\"]", json_kind::array},
    {"[\"\xEF\xBF\xBF\"]", json_kind::array},
    {"[\"\xEF\xBB\xBF" "x\"]", json_kind::array},
};

// ASSERT_TRUE ends the whole test at the first refused text, printing that text with the parser's
// message. The kind check goes on past a mismatch.
TEST(JsonParse, AcceptsValidTexts) {
  for (const auto& c : kAccepted) {
    auto doc = parse_exact(c.text);
    ASSERT_TRUE(doc.ok()) << c.text << ": " << doc.message();
    EXPECT_EQ(doc->root().kind(), c.kind) << c.text;
  }
}

// Pairs a malformed text with the exact message string expected from the first error the reader
// meets.
struct refused_case {
  std::string text;
  std::string error;
};

// Every malformed text with the first error met.
const std::vector<refused_case> kRefused = {
    // Nothing, or the wrong thing, at the top.
    {"", "unexpected end"},
    {" \t\r\n", "unexpected end"},
    {"]", "unexpected character"},
    {"*", "unexpected character"},
    {"<.>", "unexpected character"},
    {"abc", "unexpected character"},
    {"'a'", "unexpected character"},
    {"\xEF\xBB\xBF{}", "unexpected character"},  // a BOM is not whitespace
    {"\xEF\xBB{}", "unexpected character"},
    {"\xFF\xFE[]", "unexpected character"},
    {"\xE5", "unexpected character"},
    {"\xC3\xA5", "unexpected character"},
    {"\f[]", "unexpected character"},
    {"\v1", "unexpected character"},
    {"\xC2\xA0[]", "unexpected character"},
    {"\0"s, "unexpected character"},
    {"/* c */ []", "unexpected character"},
    // Literals.
    {"nul", "unexpected character"},
    {"nulL", "unexpected character"},
    {"tru", "unexpected character"},
    {"fals", "unexpected character"},
    {"True", "unexpected character"},
    {"[True]", "unexpected character"},
    {"[nul]", "unexpected character"},
    {"[ false, nul", "unexpected character"},
    {"[\"x\", truth]", "unexpected character"},
    {"NaN", "unexpected character"},
    {"Infinity", "unexpected character"},
    // Numbers.
    {"-", "bad number"},
    {"[-]", "bad number"},
    {"-a", "bad number"},
    {"- 1", "bad number"},
    {"-NaN", "bad number"},
    {"-Infinity", "bad number"},
    {"-.123", "bad number"},
    {"+1", "unexpected character"},
    {"[++1234]", "unexpected character"},
    {".5", "unexpected character"},
    {"[.2e-3]", "unexpected character"},
    {"1.", "bad number"},
    {"[-2.]", "bad number"},
    {"[0.e1]", "bad number"},
    {"[2.e+3]", "bad number"},
    {"1e", "bad number"},
    {"1E", "bad number"},
    {"1e+", "bad number"},
    {"1e-", "bad number"},
    {"[0.3e+]", "bad number"},
    {"[1eE2]", "bad number"},
    {"[0e+-1]", "bad number"},
    {"[1ea]", "bad number"},
    {"[1e\xE5]", "bad number"},
    {"01", "trailing data"},
    {"-01", "trailing data"},
    {"[01]", "expected , or ]"},
    {"[-012]", "expected , or ]"},
    {"0x10", "trailing data"},
    {"[0x42]", "expected , or ]"},
    {"1.5.", "trailing data"},
    {"[1.2a-3]", "expected , or ]"},
    {"[1 000.0]", "expected , or ]"},
    {"[1+2]", "expected , or ]"},
    {"[-1x]", "expected , or ]"},
    {"[0\xE5]", "expected , or ]"},
    {"[\xEF\xBC\x91]", "unexpected character"},  // full-width digit
    {"123\0"s, "trailing data"},
    // Arrays.
    {"[", "unexpected end"},
    {"[1", "unterminated array"},
    {"[1 ", "unterminated array"},
    {"[{}", "unterminated array"},
    {"[\"a\"", "unterminated array"},
    {"[1,", "unexpected end"},
    {"[\"a\",\n4\n,1,", "unexpected end"},
    {"[1,]", "unexpected character"},
    {"[1,,2]", "unexpected character"},
    {"[,1]", "unexpected character"},
    {"[,]", "unexpected character"},
    {"[   , \"\"]", "unexpected character"},
    {"[1 2]", "expected , or ]"},
    {"[1 true]", "expected , or ]"},
    {"[1:2]", "expected , or ]"},
    {"[\"\": 1]", "expected , or ]"},
    {"[3[4]]", "expected , or ]"},
    {"[1}", "expected , or ]"},
    {"[\f]", "unexpected character"},
    {"[\xE2\x81\xA0]", "unexpected character"},
    {"[\0]"s, "unexpected character"},
    {"[\\u000A\"\"]", "unexpected character"},
    {"[<null>]", "unexpected character"},
    {"[[1,2],[3,}]", "unexpected character"},
    // Objects.
    {"{", "expected string"},
    {"{ ", "expected string"},
    {"{]", "expected string"},
    {"{,", "expected string"},
    {"{[", "expected string"},
    {"{1:1}", "expected string"},
    {"{null:null,null:null}", "expected string"},
    {"{'a':0}", "expected string"},
    {"{a: \"b\"}", "expected string"},
    {"{:\"b\"}", "expected string"},
    {"{9999E9999:1}", "expected string"},
    {"{\xF0\x9F\x87\xA8\xF0\x9F\x87\xAD}", "expected string"},
    {"{\"a\":1,", "expected string"},
    {"{\"id\":0,}", "expected string"},
    {"{\"id\":0,,,,,}", "expected string"},
    {"{\"a\":\"b\",,\"c\":\"d\"}", "expected string"},
    {"{\"\xB9\":\"0\",}", "expected string"},
    {"{\"x\": true,", "expected string"},
    {"{\"a\"", "expected :"},
    {"{\"a\" ", "expected :"},
    {"{\"a\" 1}", "expected :"},
    {"{\"a\" b}", "expected :"},
    {"{\"a\" \"b\"}", "expected :"},
    {"{\"x\", null}", "expected :"},
    {"{ \"foo\" : \"bar\", \"a\" }", "expected :"},
    {"{\"a\":", "unexpected end"},
    {"{\"\":", "unexpected end"},
    {"{\"x\"::\"b\"}", "unexpected character"},
    {"{\"a\":/*comment*/\"b\"}", "unexpected character"},
    {"{\"a\":1", "unterminated object"},
    {"{\"asd\":\"asd\"", "unterminated object"},
    {"{\"a\":1 \"b\":2}", "expected , or }"},
    {"{\"a\":\"a\" 123}", "expected , or }"},
    {"{\"a\":1]", "expected , or }"},
    {"{\"a\":\"a", "unterminated string"},
    // Strings.
    {"\"", "unterminated string"},
    {"\"abc", "unterminated string"},
    {"\"\\\"", "unterminated string"},
    {"\"\\", "unterminated string"},
    {"[\"\\", "unterminated string"},
    {"[\"asd]", "unterminated string"},
    {"[\"\\\\\\\"]", "unterminated string"},
    {"[\"\\uD800\\\"]", "unterminated string"},
    {"\"a\x01\"", "control character in string"},
    {"\"\t\"", "control character in string"},
    {"[\"new\nline\"]", "control character in string"},
    {"[\"a\0a\"]"s, "control character in string"},
    {"[\"\va\"\f]", "control character in string"},
    {"\"\x1F\"", "control character in string"},
    {"\"a\x01", "unterminated string"},  // the closing quote is looked for first
    {"\"\\x00\"", "bad escape"},
    {"\"\\a\"", "bad escape"},
    {"\"\\'\"", "bad escape"},
    {"\"\\U0041\"", "bad escape"},
    {"\"\\UA66D\"", "bad escape"},
    {"[\"\\\0\"]"s, "bad escape"},
    {"[\"\\\t\"]", "bad escape"},
    {"[\"\\\xE5\"]", "bad escape"},
    {"[\"\\\xF0\x9F\x8C\x80\"]", "bad escape"},
    {"[\"\\{[\"\\{[\"\\{[\"\\{", "bad escape"},
    {"[\"\\uD800\\uD800\\x\"]", "bad escape"},
    {"\"\\x\x01\"", "bad escape"},  // errors inside a string come in order
    {"\"\x01\\x\"", "control character in string"},
    {"\"\\u\"", "bad \\u escape"},
    {"\"\\u12\"", "bad \\u escape"},
    {"\"\\u00A\"", "bad \\u escape"},
    {"\"\\uGGGG\"", "bad \\u escape"},
    {"\"\\uqqqq\"", "bad \\u escape"},
    {"\"\\u\xE5\"", "bad \\u escape"},
    {"\"\\u-123\"", "bad \\u escape"},
    {"[\"\\uD800\\u\"]", "bad \\u escape"},
    {"[\"\\uD800\\u1\"]", "bad \\u escape"},
    {"[\"\\uD800\\u1x\"]", "bad \\u escape"},
    {"[\"\\uD834\\uDd\"]", "bad \\u escape"},
    {"\"\\u12\\\"\"", "bad \\u escape"},  // the digits must come before the quote
    // Something after the value.
    {"{} x", "trailing data"},
    {"{}x", "trailing data"},
    {"{}}", "trailing data"},
    {"[1]]", "trailing data"},
    {"[][]", "trailing data"},
    {"[1] [2]", "trailing data"},
    {"1 2", "trailing data"},
    {"1]", "trailing data"},
    {"2@", "trailing data"},
    {"\"\"x", "trailing data"},
    {"\"a\"\"b\"", "trailing data"},
    {"nulls", "trailing data"},
    {"truefalse", "trailing data"},
    {"[\"\"],", "trailing data"},
    {"{\"a\":\"b\"}#", "trailing data"},
    {"{\"a\":\"b\"}/**/", "trailing data"},
    {"{\"a\":\"b\"}//", "trailing data"},
    {"{\"a\": true} \"x\"", "trailing data"},
    {"[1]\0"s, "trailing data"},
    {"[1]\f", "trailing data"},
};

// Compares the whole message text, so a different first error fails even when the text is refused.
// This pins down the order in which the reader checks things.
TEST(JsonParse, RefusesInvalidTextsWithTheFirstError) {
  for (const auto& c : kRefused) {
    auto doc = parse_exact(c.text);
    ASSERT_FALSE(doc.ok()) << c.text;
    EXPECT_EQ(doc.message(), c.error) << c.text;
  }
}

// The limit is 128 levels, and every value on the path counts, the top one and a scalar at the
// bottom included. So 128 empty arrays pass, while 128 arrays around a number make 129 levels.
TEST(JsonParse, NestingLimitCountsTheTopValue) {
  // 128 arrays, the innermost empty: exactly at the limit.
  EXPECT_TRUE(parse_exact(nested_arrays(128)).ok());
  // 127 arrays plus the number inside are 128 levels.
  EXPECT_TRUE(parse_exact(nested_arrays(127, "1")).ok());
  EXPECT_TRUE(parse_exact(nested_objects(128)).ok());
  // Each "[{\"a\":" opens two levels, so 63 of them give 126. The array "[0]" and its number bring
  // the total to 128.
  EXPECT_TRUE(parse_exact(repeat("[{\"a\":", 63) + "[0]" + repeat("}]", 63)).ok());

  // Each text is one level over the limit, or far over it. The mixed one has 64 * 2 levels plus a
  // final array, which is 129. The 100000-deep texts never close, yet the expected message is the
  // depth error, not "unexpected end".
  const std::vector<std::string> too_deep = {
      nested_arrays(129),
      nested_arrays(128, "1"),
      nested_arrays(128, "\"x\""),
      nested_objects(129),
      repeat("[{\"a\":", 64) + "[]" + repeat("}]", 64),
      repeat("[", 128) + "x",  // depth is checked before the byte is looked at
      repeat("[", 100000),
      repeat("{\"\":", 100000),
  };
  for (const auto& text : too_deep) {
    auto doc = parse_exact(text);
    // Prints only the first 40 bytes, so a failure does not dump a 100000-byte text.
    ASSERT_FALSE(doc.ok()) << text.substr(0, 40);
    EXPECT_EQ(doc.message(), "nesting too deep");
  }
}

// The limit is 4096 values per document, containers included. array_of_values(4096) is the array
// plus 4095 zeros, exactly at the limit, and 4097 is one over.
TEST(JsonParse, ValueLimitCountsValuesNotKeys) {
  EXPECT_TRUE(parse_exact(array_of_values(4096)).ok());
  auto over = parse_exact(array_of_values(4097));
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.message(), "too many values");

  // An object with 4095 members holds 4096 values; its keys are free.
  std::string members;
  // Builds "k0":null,"k1":null,… with 4095 members. The ternary puts a comma before every member
  // except the first.
  for (int i = 0; i < 4095; ++i) members += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":null";
  EXPECT_TRUE(parse_exact("{" + members + "}").ok());
  // The extra member's empty array is the 4097th value, one past the 4096 taken by the object and
  // its 4095 nulls.
  auto one_more = parse_exact("{" + members + ",\"z\":[]}");
  ASSERT_FALSE(one_more.ok());
  EXPECT_EQ(one_more.message(), "too many values");

  // The 4097th value is refused for its count before its body is read.
  std::string full = array_of_values(4096);
  // Dropping the closing bracket lets a fifth piece be appended. ",tru]" then starts a 4097th
  // value whose literal is malformed, and the count error is reported instead of the literal
  // error.
  full.pop_back();
  auto bad_tail = parse_exact(full + ",tru]");
  ASSERT_FALSE(bad_tail.ok());
  EXPECT_EQ(bad_tail.message(), "too many values");
}

// int_value applies when integer is set and real_value otherwise. The table expects the accessor
// for the other representation to read 0. negative follows the leading minus sign even when the
// value is zero.
struct number_case {
  std::string text;
  bool integer;
  bool negative;
  int64_t int_value;
  double real_value;
};

// Integers stay integers across the full int64_t range. One step past either end turns the value
// into a double. Texts longer than 47 bytes still parse as non-integer numbers, but their value
// reads 0. For example, "1" followed by 47 zeros is 48 bytes and gives 0. The sign of such a value
// is still taken from the text.
const std::vector<number_case> kNumbers = {
    {"0", true, false, 0, 0},
    {"-0", true, true, 0, 0},
    {"7", true, false, 7, 0},
    {"-123", true, true, -123, 0},
    {"1000000000000000000", true, false, 1000000000000000000, 0},
    {"9223372036854775807", true, false, std::numeric_limits<int64_t>::max(), 0},
    {"-9223372036854775808", true, true, std::numeric_limits<int64_t>::min(), 0},
    {"9223372036854775808", false, false, 0, 9223372036854775808.0},
    {"-9223372036854775809", false, true, 0, -9223372036854775808.0},
    {"18446744073709551616", false, false, 0, 18446744073709551616.0},
    {"-123123123123123123123123123123", false, true, 0, -123123123123123123123123123123.0},
    {"1.5", false, false, 0, 1.5},
    {"-0.0", false, true, 0, 0},
    {"0.1", false, false, 0, 0.1},
    {"1e2", false, false, 0, 100},
    {"1E+2", false, false, 0, 100},
    {"1e-2", false, false, 0, 0.01},
    {"20e1", false, false, 0, 200},
    {"123.456e78", false, false, 0, 123.456e78},
    {"-1.0e+28", false, true, 0, -1.0e28},
    {"4.9e-324", false, false, 0, 4.9406564584124654e-324},
    {"1e400", false, false, 0, std::numeric_limits<double>::infinity()},
    {"-1e+9999", false, true, 0, -std::numeric_limits<double>::infinity()},
    {"1e-400", false, false, 0, 0},
    {"123e-10000000", false, false, 0, 0},
    // 47 bytes of text are converted, 48 are not.
    {"1" + std::string(46, '0'), false, false, 0, 1e46},
    {"1" + std::string(47, '0'), false, false, 0, 0},
    {"-1" + std::string(45, '0'), false, true, 0, -1e45},
    {"-1" + std::string(46, '0'), false, true, 0, 0},
    {"0." + std::string(44, '0') + "5", false, false, 0, 5e-45},
    {"0." + std::string(45, '0') + "5", false, false, 0, 0},
    {"0.4e" + std::string(43, '9'), false, false, 0, std::numeric_limits<double>::infinity()},
    {"0.4e" + std::string(44, '9'), false, false, 0, 0},
};

// Each text is a whole document, so the number's source length must equal the text's size. This
// holds even for the long texts whose value is left at 0.
TEST(JsonParse, ConvertsNumbers) {
  for (const auto& c : kNumbers) {
    auto doc = parse_exact(c.text);
    ASSERT_TRUE(doc.ok()) << c.text << ": " << doc.message();
    const json_value& v = doc->root();
    ASSERT_TRUE(v.is_number()) << c.text;
    EXPECT_EQ(v.is_integer(), c.integer) << c.text;
    EXPECT_EQ(v.negative(), c.negative) << c.text;
    EXPECT_EQ(v.int_value(), c.int_value) << c.text;
    EXPECT_EQ(v.real_value(), c.real_value) << c.text;
    // Checks that the recorded span covers every byte of the number, exponent included.
    EXPECT_EQ(v.source_length(), c.text.size()) << c.text;
  }
}

TEST(JsonParse, SignOfZeroAndTinyValuesFollowsTheText) {
  // -1e-400 underflows to zero but must keep its minus sign, like -0.0. 0.0 must stay positive.
  auto doc = parse_exact("[-0.0, -1e-400, 0.0]");
  ASSERT_TRUE(doc.ok());
  auto items = doc->root().items();
  EXPECT_TRUE(std::signbit(items[0].real_value()));
  EXPECT_TRUE(std::signbit(items[1].real_value()));
  EXPECT_FALSE(std::signbit(items[2].real_value()));
}

struct string_case {
  std::string text;
  std::string decoded;
  bool had_nul;
};

const std::vector<string_case> kStrings = {
    {"\"\"", "", false},
    {"\"abc\"", "abc", false},
    {"\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"", "\"\\/\b\f\n\r\t", false},
    {"\"\\/\"", "/", false},
    {"\"a\\u0000b\"", "ab", true},
    {"\"\\u0000\"", "", true},
    {"\"\\u0000\\u0000x\"", "x", true},
    {"\"\\u0041\\u00e9\\u00E9\"", "A\xC3\xA9\xC3\xA9", false},
    {"\"\\u20AC\"", "\xE2\x82\xAC", false},
    {"\"\\uFFFF\"", "\xEF\xBF\xBF", false},
    {"\"\\u2028\"", "\xE2\x80\xA8", false},
    // Surrogates: pairs combine; anything else left alone becomes U+FFFD.
    {"\"\\ud83d\\ude00\"", "\xF0\x9F\x98\x80", false},
    {"\"\\uD834\\uDd1e\"", "\xF0\x9D\x84\x9E", false},
    {"\"\\uDBFF\\uDFFF\"", "\xF4\x8F\xBF\xBF", false},
    {"\"\\ud800\"", "\xEF\xBF\xBD", false},
    {"\"\\ud800x\"", "\xEF\xBF\xBDx", false},
    {"\"\\ud800\\u0041\"", "\xEF\xBF\xBD" "A", false},
    {"\"\\uD888\\u1234\"", "\xEF\xBF\xBD\xE1\x88\xB4", false},
    {"\"\\uD800\\n\"", "\xEF\xBF\xBD\n", false},
    {"\"\\ud800\\ud800\\udc00\"", "\xEF\xBF\xBD\xF0\x90\x80\x80", false},
    {"\"\\udc00\"", "\xEF\xBF\xBD", false},
    {"\"\\uDd1e\\uD834\"", "\xEF\xBF\xBD\xEF\xBF\xBD", false},
    {"\"\\ud800\\u0000\"", "\xEF\xBF\xBD", true},
    // Raw UTF-8 is kept; each maximal run of bad bytes becomes one U+FFFD.
    {"\"\xE6\x97\xA5\xD1\x88\"", "\xE6\x97\xA5\xD1\x88", false},
    {"\"\x7F\"", "\x7F", false},
    {"\"\xFF\xFE" "A\"", "\xEF\xBF\xBD" "A", false},
    {"\"\xE9\"", "\xEF\xBF\xBD", false},
    {"\"a\x81" "b\"", "a\xEF\xBF\xBD" "b", false},
    {"\"\xC0\xAF\"", "\xEF\xBF\xBD", false},
    {"\"\xC1\xBF\"", "\xEF\xBF\xBD", false},
    {"\"\xE0\x80\xAF\"", "\xEF\xBF\xBD", false},
    {"\"\xF0\x80\x80\xAF\"", "\xEF\xBF\xBD", false},
    {"\"\xED\xA0\x80\"", "\xEF\xBF\xBD", false},
    {"\"\xED\xBF\xBF" "a\"", "\xEF\xBF\xBD" "a", false},
    {"\"\xF4\x90\x80\x80\"", "\xEF\xBF\xBD", false},
    {"\"\xF4\xBF\xBF\xBF\"", "\xEF\xBF\xBD", false},
    {"\"\xF5\x80\x80\x80\"", "\xEF\xBF\xBD", false},
    {"\"\xFC\x83\xBF\xBF\xBF\xBF\"", "\xEF\xBF\xBD", false},
    {"\"\xE6\x97\xA5\xD1\x88\xFA\"", "\xE6\x97\xA5\xD1\x88\xEF\xBF\xBD", false},
    {"\"\xE2\x82" "A\"", "\xEF\xBF\xBD" "A", false},
    {"\"\xE2\x82\"", "\xEF\xBF\xBD", false},
    {"\"\xF0\x9F\x98\"", "\xEF\xBF\xBD", false},
    {"\"\xE0\xFF\"", "\xEF\xBF\xBD", false},
    {"\"\x80\x80\xE2\x82\xAC\x80\"", "\xEF\xBF\xBD\xE2\x82\xAC\xEF\xBF\xBD", false},
    {"\"\xF4\x8F\xBF\xBF\xF4\x90\"", "\xF4\x8F\xBF\xBF\xEF\xBF\xBD", false},
    // Repair looks at the decoded bytes: a raw lead byte before an escape.
    {"\"\xE2\\u0080\"", "\xEF\xBF\xBD\xC2\x80", false},
    {"\"\xC3\\u00A9\"", "\xEF\xBF\xBD\xC2\xA9", false},
};

// text() and c_str() must agree byte for byte. That holds only because NUL escapes are dropped, so
// no decoded string has an interior NUL.
TEST(JsonParse, DecodesAndRepairsStrings) {
  for (const auto& c : kStrings) {
    auto doc = parse_exact(c.text);
    ASSERT_TRUE(doc.ok()) << c.text << ": " << doc.message();
    const json_value& v = doc->root();
    ASSERT_TRUE(v.is_string()) << c.text;
    EXPECT_EQ(v.text(), c.decoded) << c.text;
    EXPECT_EQ(std::string(v.c_str()), c.decoded) << c.text;
    EXPECT_EQ(v.had_nul(), c.had_nul) << c.text;
    EXPECT_EQ(v.source_length(), c.text.size()) << c.text;
  }
}

// The 40-byte body of x's is long enough for the block scanners. at runs over every byte position,
// so each offset within a 16-byte block is hit more than once.
TEST(JsonParse, LongStringsTakeEveryPath) {
  // Long enough for the block scanners, with the interesting byte at each
  // position of a 16-byte block.
  for (size_t at = 0; at < 40; ++at) {
    std::string body(40, 'x');
    std::string plain = "\"" + body + "\"";
    // The plain string does not depend on at; it is reparsed on every pass as a baseline.
    auto doc = parse_exact(plain);
    ASSERT_TRUE(doc.ok());
    EXPECT_EQ(doc->root().text(), body);

    std::string escaped = body;
    // One byte is replaced by the two-byte escape \n. The decoded text keeps its length of 40,
    // with the newline at index at.
    escaped.replace(at, 1, "\\n");
    auto esc = parse_exact("\"" + escaped + "\"");
    ASSERT_TRUE(esc.ok());
    std::string expected = body;
    expected[at] = '\n';
    EXPECT_EQ(esc->root().text(), expected);

    std::string control = body;
    // 0x02 is below 0x20, so the text must be refused at every position.
    control[at] = '\x02';
    auto ctl = parse_exact("\"" + control + "\"");
    ASSERT_FALSE(ctl.ok());
    EXPECT_EQ(ctl.message(), "control character in string");

    std::string high = body;
    // A lone 0xFF between ASCII bytes is a run of one bad byte. It becomes the 3-byte U+FFFD,
    // making the decoded text two bytes longer than the body.
    high[at] = '\xFF';
    auto hi = parse_exact("\"" + high + "\"");
    ASSERT_TRUE(hi.ok());
    EXPECT_EQ(hi->root().text(), body.substr(0, at) + "\xEF\xBF\xBD" + body.substr(at + 1));

    // The text ends in a backslash with no closing quote, e.g. at = 0 gives a quote and a
    // backslash only. It must be refused as unterminated rather than read past the end.
    auto open = parse_exact("\"" + body.substr(0, at) + "\\");
    ASSERT_FALSE(open.ok());
    EXPECT_EQ(open.message(), "unterminated string");
  }
}

// Builds a string value of over 1 MiB (1 << 20 bytes) and expects it back unchanged through the
// member lookup.
TEST(JsonParse, LargeStringIsCopiedWhole) {
  std::string body;
  // Each chunk holds ASCII, a 3-byte UTF-8 character and a growing decimal index. The content
  // therefore never repeats, and valid multibyte text must pass through unreplaced.
  for (int i = 0; body.size() < (1u << 20); ++i) body += "QUJD\xE6\x97\xA5" + std::to_string(i);
  auto doc = parse_exact("{\"data\":\"" + body + "\"}");
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ(json_get_string(&doc->root(), "data"), body);
}

// Keys go through the same decoding as string values: the NUL escape is dropped, and the bad byte
// and the lone low surrogate each become U+FFFD. Keys carry no had_nul flag.
TEST(JsonParse, KeysAreDecodedAndRepairedButNeverFlagged) {
  auto doc = parse_exact("{\"a\\u0000b\":1,\"\xFF\":2,\"\\uDFAA\":3,\"\\u00e9\":4}");
  ASSERT_TRUE(doc.ok());
  auto members = doc->root().members();
  ASSERT_EQ(members.size(), 4u);
  EXPECT_EQ(members[0].key, "ab");
  EXPECT_EQ(members[1].key, "\xEF\xBF\xBD");
  EXPECT_EQ(members[2].key, "\xEF\xBF\xBD");
  EXPECT_EQ(members[3].key, "\xC3\xA9");
  // Reads one byte past the key's size, which requires key storage to be NUL-terminated.
  EXPECT_EQ(members[0].key.data()[members[0].key.size()], '\0');
  EXPECT_EQ(json_get_int(&doc->root(), "ab", 0), 1);
  // Two keys repair to the same U+FFFD, and the lookup finds 3, the later one, as for any
  // duplicate key.
  EXPECT_EQ(json_get_int(&doc->root(), "\xEF\xBF\xBD", 0), 3);
}

// Covers every byte from 0x80 up as a first byte. Checks that whatever the repair emits passes the
// independent strict UTF-8 check of the helper header.
TEST(JsonParse, EveryStringIsValidUtf8) {
  // All two-byte combinations after a lead byte exercise the strict checks.
  for (int lead = 0x80; lead < 0x100; ++lead) {
    // Second bytes start at 0x20 because lower bytes are refused as control characters. A step of
    // 7 samples the range. The two trailing 0x80 bytes exercise longer sequences.
    for (int next = 0x20; next < 0x100; next += 7) {
      std::string text = "\"";
      text += char(lead);
      text += char(next);
      text += "\x80\x80\"";
      if (next == '"' || next == '\\') continue;
      auto doc = parse_exact(text);
      ASSERT_TRUE(doc.ok()) << lead << " " << next;
      EXPECT_TRUE(reference_valid_utf8(doc->root().text())) << lead << " " << next;
    }
  }
}

// Both "a" members stay in text order. json_get returns the last one: its value equals 3 and its
// address is that of members[2].value, not a copy.
TEST(JsonParse, DuplicateKeysAreKeptAndTheLastWins) {
  auto doc = parse_exact("{\"a\":1,\"b\":2,\"a\":3}");
  ASSERT_TRUE(doc.ok());
  auto members = doc->root().members();
  ASSERT_EQ(members.size(), 3u);
  EXPECT_EQ(members[0].key, "a");
  EXPECT_EQ(members[0].value.int_value(), 1);
  EXPECT_EQ(members[2].key, "a");
  EXPECT_EQ(json_get(&doc->root(), "a")->int_value(), 3);
  EXPECT_EQ(json_get(&doc->root(), "a"), &members[2].value);
}

// The text has two leading spaces, a tab before the closing brace, a trailing newline and an
// escaped quote inside a string. These check that ranges skip surrounding whitespace but keep
// escapes as written.
TEST(JsonParse, SourceRangesCoverEachValuesText) {
  const std::string text =
      "  {\"id\":7,\"method\":\"fs.read\",\"params\":{\"path\":\"/x\\\"y\","
      "\"n\":[1, -2.5e1 ,true,null,[]]}\t}\n";
  auto doc = parse_exact(text);
  ASSERT_TRUE(doc.ok());
  const json_value& root = doc->root();
  // json_source_text maps a value's recorded offset and length back onto the caller's text and
  // returns an optional view into it.
  auto source = [&](const json_value* v) { return std::string(*json_source_text(*v, text)); };
  // The two leading spaces put the root at offset 2.
  EXPECT_EQ(root.source_offset(), 2u);
  // text.size() - 3 drops the two leading spaces and the final newline. The root's range therefore
  // ends at its closing brace.
  EXPECT_EQ(source(&root), text.substr(2, text.size() - 3));
  EXPECT_EQ(source(json_get(root, "id")), "7");
  EXPECT_EQ(source(json_get(root, "method")), "\"fs.read\"");
  const json_value* params = json_get(root, "params");
  EXPECT_EQ(source(params), "{\"path\":\"/x\\\"y\",\"n\":[1, -2.5e1 ,true,null,[]]}");
  EXPECT_EQ(source(json_get(params, "path")), "\"/x\\\"y\"");
  const json_value* n = json_get(params, "n");
  // The spaces around -2.5e1 fall outside the item's range, as the per-item list below shows.
  EXPECT_EQ(source(n), "[1, -2.5e1 ,true,null,[]]");
  std::vector<std::string> items;
  for (const auto& item : n->items()) items.push_back(source(&item));
  EXPECT_EQ(items, (std::vector<std::string>{"1", "-2.5e1", "true", "null", "[]"}));

  // A range outside the text a caller holds is refused, not cut.
  EXPECT_FALSE(json_source_text(*params, std::string_view(text).substr(0, 40)).has_value());
  EXPECT_TRUE(json_source_text(root, text).has_value());
}

// Pairs a text with the exact value memory_estimate must return.
struct estimate_case {
  std::string text;
  size_t estimate;
};

// Hand-computed: 120 per value, length + 17 per string or key, and for a
// non-empty container 16 + 8 * capacity per slot array (arrays: one array
// from 4 slots; objects: two arrays from 8 slots), capacities doubling.
const std::vector<estimate_case> kEstimates = {
    {"null", 120},
    {"12345", 120},
    {"\"abc\"", 120 + 3 + 17},
    {"\"\"", 120 + 17},
    {"\"a\\u00e9\"", 120 + 3 + 17},
    {"\"a\\u0000b\"", 120 + 2 + 17},
    {"\"\xFF\xFE" "A\"", 120 + 4 + 17},
    {"[]", 120},
    {"{}", 120},
    {"[1]", 240 + 16 + 8 * 4},
    {"[1,2,3,4]", 600 + 16 + 8 * 4},
    {"[1,2,3,4,5]", 720 + 16 + 8 * 8},
    {"[[],[]]", 360 + 16 + 8 * 4},
    {"{\"a\":1}", 240 + (1 + 17) + 2 * (16 + 8 * 8)},
    {"{\"ab\":\"xy\",\"c\":[true]}", 4 * 120 + 19 + 19 + 18 + 2 * (16 + 64) + (16 + 32)},
    {"{\"a\":0,\"b\":0,\"c\":0,\"d\":0,\"e\":0,\"f\":0,\"g\":0,\"h\":0}",
     9 * 120 + 8 * 18 + 2 * (16 + 8 * 8)},
    {"{\"a\":0,\"b\":0,\"c\":0,\"d\":0,\"e\":0,\"f\":0,\"g\":0,\"h\":0,\"i\":0}",
     10 * 120 + 9 * 18 + 2 * (16 + 8 * 16)},
    {"{\"a\":1,\"a\":2}", 3 * 120 + 2 * 18 + 2 * (16 + 64)},
};

// Worked example: {"ab":"xy","c":[true]} has four values (object, string, array, true), giving
// 480. Then "ab" and "xy" add 2 + 17 each and "c" adds 1 + 17. The object's two slot arrays of
// capacity 8 add 2 * (16 + 64), and the one-item array adds 16 + 32.
TEST(JsonParse, MemoryEstimateFollowsTheFixedRule) {
  for (const auto& c : kEstimates) {
    auto doc = parse_exact(c.text);
    ASSERT_TRUE(doc.ok()) << c.text;
    EXPECT_EQ(doc->memory_estimate(), c.estimate) << c.text;
  }
  // 4095 items: capacity 4096.
  auto big = parse_exact(array_of_values(4096));
  ASSERT_TRUE(big.ok());
  EXPECT_EQ(big->memory_estimate(), 4096u * 120 + 16 + 8 * 4096);
}

// The pointer k is taken before the document is moved and must still work afterwards. The values
// stay where they were and are not copied with the document object.
TEST(JsonParse, DocumentOwnsItsValuesAcrossMoves) {
  auto parsed = parse_exact("{\"k\":[\"value one\",{\"x\":\"two\"}]}");
  ASSERT_TRUE(parsed.ok());
  // Moves the document out of the Result rather than copying it.
  json_document doc = std::move(parsed).value();
  const json_value* k = json_get(doc.root(), "k");
  json_document moved = std::move(doc);
  ASSERT_EQ(k->size(), 2u);
  EXPECT_EQ(k->items()[0].text(), "value one");
  EXPECT_EQ(json_get_string(&k->items()[1], "x"), "two");
  // The address of the member in the moved document equals the pointer taken before the move.
  EXPECT_EQ(&moved.root().members()[0].value, k);
}

// The parser must stop at the end of the given view. Bytes past it, such as "xyz" after "[1,2]",
// are not reported as trailing data.
TEST(JsonParse, ReadsOnlyTheGivenRange) {
  const std::string buffer = "[1,2]xyz";
  EXPECT_TRUE(json_parse(std::string_view(buffer).substr(0, 5)).ok());
  // Cutting the closing quote off "abc" leaves an unterminated string.
  auto cut = json_parse(std::string_view("\"abc\"").substr(0, 4));
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.message(), "unterminated string");
  // Cutting true to "tru" gives the same message as the literal tru in the refused table.
  auto cut_literal = json_parse(std::string_view("true").substr(0, 3));
  ASSERT_FALSE(cut_literal.ok());
  EXPECT_EQ(cut_literal.message(), "unexpected character");
}

// Each getter takes a possibly null object and a key, returning the fallback, or nullopt for the
// unsigned getter, when the value is missing or of another kind.
TEST(JsonGetters, LookUpByTypeWithFallbacks) {
  auto doc = parse_exact(
      "{\"s\":\"text\",\"i\":-5,\"r\":1.5,\"e\":1e2,\"b\":true,\"f\":false,\"n\":null,"
      "\"u\":18,\"z\":-0,\"max\":9223372036854775807,\"big\":9223372036854775808,"
      "\"o\":{\"s\":\"inner\"},\"a\":[1]}");
  ASSERT_TRUE(doc.ok());
  const json_value* root = &doc->root();

  EXPECT_EQ(json_get(nullptr, "s"), nullptr);
  // Lookups on a number or an array find nothing. Only objects have members.
  EXPECT_EQ(json_get(&json_get(root, "a")->items()[0], "s"), nullptr);
  EXPECT_EQ(json_get(json_get(root, "a"), "s"), nullptr);
  EXPECT_EQ(json_get(root, "missing"), nullptr);
  // Key matching is case-sensitive: "S" does not find "s".
  EXPECT_EQ(json_get(root, "S"), nullptr);
  EXPECT_TRUE(json_get(root, "n")->is_null());

  EXPECT_EQ(json_get_string(root, "s", "d"), "text");
  EXPECT_EQ(json_get_string(root, "i", "d"), "d");
  // Without an explicit fallback, a missing string reads as empty.
  EXPECT_EQ(json_get_string(root, "missing"), "");
  EXPECT_EQ(json_get_string(nullptr, "s", "d"), "d");
  EXPECT_EQ(json_get_string(json_get(root, "o"), "s", "d"), "inner");

  EXPECT_EQ(json_get_int(root, "i", 9), -5);
  EXPECT_EQ(json_get_int(root, "r", 9), 9);
  // 1e2 is stored as a real, not an integer, so the int getter falls back even though the value is
  // whole. The same applies to "big", which exceeds int64_t.
  EXPECT_EQ(json_get_int(root, "e", 9), 9);
  EXPECT_EQ(json_get_int(root, "big", 9), 9);
  EXPECT_EQ(json_get_int(root, "s", 9), 9);
  EXPECT_EQ(json_get_int(root, "max", 9), std::numeric_limits<int64_t>::max());

  EXPECT_TRUE(json_get_bool(root, "b", false));
  EXPECT_FALSE(json_get_bool(root, "f", true));
  // null is not a boolean, so the fallback true comes back; a number likewise gives the fallback.
  EXPECT_TRUE(json_get_bool(root, "n", true));
  EXPECT_FALSE(json_get_bool(root, "i", false));

  EXPECT_EQ(json_get_uint(root, "u"), 18u);
  EXPECT_EQ(json_get_uint(root, "max"), uint64_t(std::numeric_limits<int64_t>::max()));
  // -0 has its negative flag set, so the unsigned getter refuses it even though its value is zero.
  EXPECT_EQ(json_get_uint(root, "z"), std::nullopt);  // -0
  EXPECT_EQ(json_get_uint(root, "i"), std::nullopt);
  EXPECT_EQ(json_get_uint(root, "r"), std::nullopt);
  EXPECT_EQ(json_get_uint(root, "e"), std::nullopt);
  // "big" is stored as a real, so it is refused even though it would fit in uint64_t.
  EXPECT_EQ(json_get_uint(root, "big"), std::nullopt);
  EXPECT_EQ(json_get_uint(root, "s"), std::nullopt);
  EXPECT_EQ(json_get_uint(nullptr, "u"), std::nullopt);
}

// Asking a value for another kind's data returns zero, false, empty or an empty C string instead
// of failing.
TEST(JsonValue, AccessorsAnswerNeutrallyForOtherKinds) {
  auto doc = parse_exact("[\"s\",1,true,{\"k\":1}]");
  ASSERT_TRUE(doc.ok());
  auto items = doc->root().items();
  EXPECT_EQ(items[0].size(), 0u);
  EXPECT_TRUE(items[0].items().empty());
  EXPECT_EQ(items[1].text(), "");
  EXPECT_STREQ(items[1].c_str(), "");
  EXPECT_FALSE(items[0].bool_value());
  EXPECT_EQ(items[0].int_value(), 0);
  EXPECT_FALSE(items[1].had_nul());
  // An object reports no items, yet its size counts its members. The array root likewise reports
  // no members but a size of 4.
  EXPECT_TRUE(items[3].items().empty());
  EXPECT_EQ(items[3].size(), 1u);
  EXPECT_TRUE(doc->root().members().empty());
  EXPECT_EQ(doc->root().size(), 4u);
}

}  // namespace
}  // namespace tolvex
