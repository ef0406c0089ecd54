#include "input/keys.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace tolvex {
namespace {

std::vector<KeyStroke> strokes_of(std::string_view text, size_t capacity = kInputMaxStrokes) {
  std::vector<KeyStroke> out(capacity);
  const std::optional<size_t> n = text_to_keystrokes(text, out);
  if (!n) return {{0xFFFF, 0xFFFF}};  // marks a failed conversion
  out.resize(*n);
  return out;
}

TEST(KeyTable, LooksUpExactNames) {
  struct Row {
    const char* name;
    std::optional<ScanCode> expect;
  } rows[] = {
      {"Escape", ScanCode{0x01, false}},   {"KeyA", ScanCode{0x1E, false}},
      {"NumLock", ScanCode{0x45, true}},   {"NumpadEnter", ScanCode{0x1C, true}},
      {"Enter", ScanCode{0x1C, false}},    {"IntlYen", ScanCode{0x7D, false}},
      {"ContextMenu", ScanCode{0x5D, true}}, {"keya", std::nullopt},
      {"KeyA ", std::nullopt},             {"", std::nullopt},
  };
  for (const Row& r : rows) {
    const std::optional<ScanCode> got = key_code_lookup(r.name);
    ASSERT_EQ(got.has_value(), r.expect.has_value()) << r.name;
    if (got) {
      EXPECT_EQ(got->code, r.expect->code) << r.name;
      EXPECT_EQ(got->extended, r.expect->extended) << r.name;
    }
  }
}

TEST(TextToKeystrokes, Table) {
  const std::vector<KeyStroke> failed = {{0xFFFF, 0xFFFF}};
  struct Row {
    const char* name;
    std::string text;
    std::vector<KeyStroke> expect;
  } rows[] = {
      {"a CR LF b: a, Enter once, b", "a\r\nb",
       {{'a', 4}, {'a', 5}, {0x1C, 0}, {0x1C, 1}, {'b', 4}, {'b', 5}}},
      {"a CR b LF", "a\rb\n", {{'a', 4}, {'a', 5}, {0x1C, 0}, {0x1C, 1}, {'b', 4}, {'b', 5}, {0x1C, 0}, {0x1C, 1}}},
      {"tab", "\t", {{0x0F, 0}, {0x0F, 1}}},
      {"controls and DEL dropped", std::string("\x01\x1b\x7f", 3), {}},
      {"BMP character", "\xE4\xBD\xA0", {{0x4F60, 4}, {0x4F60, 5}}},
      {"astral: surrogate pair", "\xF0\x9F\x98\x80",
       {{0xD83D, 4}, {0xDE00, 4}, {0xD83D, 5}, {0xDE00, 5}}},
      {"truncated", "\xE4\xBD", failed},
      {"bad continuation", "\xE4\x41\xA0", failed},
      {"overlong", "\xC0\xAF", failed},
      {"surrogate", "\xED\xA0\x80", failed},
      {"above U+10FFFF", "\xF4\x90\x80\x80", failed},
  };
  for (const Row& r : rows) EXPECT_EQ(strokes_of(r.text), r.expect) << r.name;
}

TEST(TextToKeystrokes, CapacityIsAllOrNothingPerCodePoint) {
  EXPECT_EQ(strokes_of(std::string(512, 'x')).size(), 1024u);
  EXPECT_EQ(strokes_of("ab", 3), (std::vector<KeyStroke>{{0xFFFF, 0xFFFF}}));
  EXPECT_EQ(strokes_of("\xF0\x9F\x98\x80", 3), (std::vector<KeyStroke>{{0xFFFF, 0xFFFF}}));
  EXPECT_EQ(strokes_of("\xF0\x9F\x98\x80", 4).size(), 4u);
}

}  // namespace
}  // namespace tolvex
