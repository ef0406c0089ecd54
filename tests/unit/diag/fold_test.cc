#include "diag/fold.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace tolvex {
namespace {

struct FoldCase {
  const char* name;
  std::string text;
  size_t width;
  std::string expected;
};

std::string a(size_t n) { return std::string(n, 'a'); }
std::string repeat(const std::string& s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

TEST(FoldToWidth, Table) {
  const std::string cr = "【CR】";  // 6 columns
  const std::string wide_marker = "【" + a(20) + "】";  // 24 columns, wider than a 20-column row
  const FoldCase cases[] = {
      {"thirty ascii on twenty", a(30), 20, a(20) + "\n   ..| " + a(10)},
      {"exact fit unchanged", a(20), 20, a(20)},
      {"every line folded, line feeds kept", a(21) + "\n" + a(3) + "\n", 20,
       a(20) + "\n   ..| a\n" + a(3) + "\n"},
      {"continuations get seven columns less", a(50), 20,
       a(20) + "\n   ..| " + a(13) + "\n   ..| " + a(13) + "\n   ..| " + a(4)},
      {"wide character not split across rows", "a" + repeat("中", 10), 20,
       "a" + repeat("中", 9) + "\n   ..| 中"},
      {"undecodable byte counts two", a(19) + "\xff", 20, a(19) + "\n   ..| \xff"},
      {"marker moves to the next row whole", a(16) + cr, 20, a(16) + "\n   ..| " + cr},
      {"marker that fits stays", a(14) + cr, 20, a(14) + cr},
      {"marker wider than a row is split", wide_marker, 20,
       "【" + a(18) + "\n   ..| " + a(2) + "】"},
      {"empty text", "", 20, ""},
      {"only line feeds", "\n\n", 16, "\n\n"},
  };
  for (const FoldCase& c : cases) {
    EXPECT_EQ(fold_to_width(c.text, c.width), c.expected) << c.name;
  }
}

// A hostile line of brackets that never close: each one starts a marker
// that folding has to give up on. The fold must come out right (the brackets
// are two columns each, so rows hold 40 and continuations 36 at width 80);
// it must also take linear time, which ctest's timeout for this test holds.
TEST(FoldToWidth, HundredThousandUnmatchedOpeningBrackets) {
  const std::string open = "【";
  const size_t count = 100000;
  std::string expected = repeat(open, 40);
  size_t left = count - 40;
  for (; left > 0; left -= std::min<size_t>(left, 36)) {
    expected += "\n   ..| " + repeat(open, std::min<size_t>(left, 36));
  }
  EXPECT_EQ(fold_to_width(repeat(open, count), 80), expected);
}

// A marker runs from an opening bracket to the next closing one, up to 48
// columns: of 30 unmatched brackets before "【CR】", the last 21 and the
// marker make exactly 48 columns and move to a continuation row whole.
TEST(FoldToWidth, UnmatchedBracketsBeforeAMarker) {
  const std::string open = "【";
  const std::string cr = "【CR】";  // 6 columns
  EXPECT_EQ(fold_to_width(repeat(open, 30) + cr, 60),
            repeat(open, 9) + "\n   ..| " + repeat(open, 21) + cr);
}

TEST(ConsoleFoldWidth, Table) {
  const struct {
    bool known;
    int cols;
    size_t expected;
  } cases[] = {{true, 80, 80}, {true, 16, 16}, {true, 10, 16}, {true, 0, 40}, {false, 80, 40}};
  for (const auto& c : cases) {
    EXPECT_EQ(console_fold_width(c.known, c.cols), c.expected) << c.known << " " << c.cols;
  }
}

}  // namespace
}  // namespace tolvex
