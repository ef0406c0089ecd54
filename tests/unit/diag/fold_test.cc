#include "diag/fold.h"

#include <gtest/gtest.h>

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
