/*
 * Checks the console layout helpers that turn a remote request into rows and pages for a terminal
 * question. fold_question_body wraps lines that carry a remote prefix such as "    1| " to the
 * width, continues them under "   ..| " and marks spaces lost at a break with a count. Lines
 * without that prefix are folded as program text with no prefix. plan_question_pages splits the
 * folded rows into pages so each page, together with its header and footer folded to the same
 * width, fits the window height. The header, footer, too-small and normalize_answer texts are
 * pinned exactly.
 */
#include "consent/console_confirm_layout.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace tolvex {
namespace {

// Shorthand for a run of n copies of c.
std::string s(size_t n, char c) { return std::string(n, c); }

// Turns the rows' spans back into strings. Every span's end must index a '\n' in text, so the last
// row is followed by a line feed as well.
std::vector<std::string> rows_of(const QuestionRows& rows) {
  std::vector<std::string> out;
  for (const QuestionRows::Span& span : rows.rows) {
    out.push_back(rows.text.substr(span.start, span.end - span.start));
    EXPECT_EQ(rows.text[span.end], '\n');
  }
  return out;
}

// At width 40 the seven-column prefix leaves 33 content columns. For example "aaaa bbbb cccc dddd
// eeee ffff ggg" is 6 × 4 letters + 6 spaces + 3 letters = 33, and the remaining "g hhhh" goes on
// a "   ..| " row. Where a break falls on spaces, the rows show either a shorter row or the
// space-count marker, as each case pins.
TEST(FoldQuestionBody, RowsTableAtForty) {
  const std::string rlo = "【U+202E】";  // 10 columns
  const struct {
    const char* name;
    std::string body;
    std::vector<std::string> rows;
  } cases[] = {
      {"fits", "    1| echo hi", {"    1| echo hi"}},
      {"break inside a word",
       "    1| aaaa bbbb cccc dddd eeee ffff gggg hhhh",
       {"    1| aaaa bbbb cccc dddd eeee ffff ggg", "   ..| g hhhh"}},
      {"space at the break: shorter row",
       "    1| " + s(32, 'a') + " " + s(10, 'b'),
       {"    1| " + s(7, 'a'), "   ..| " + s(25, 'a') + " " + s(7, 'b'), "   ..| bbb"}},
      {"space on both breaks: spaces counted",
       "    1| aaaaaa  " + s(24, 'b') + " " + s(10, 'c'),
       {"    1| aaaaaa【断行处有 2 个空格】", "   ..| " + s(24, 'b') + " " + s(8, 'c'),
        "   ..| cc"}},
      {"first character left is a space",
       "    1| " + s(7, 'a') + " " + s(25, 'b') + " cc",
       {"    1| " + s(7, 'a') + "【断行处有 1 个空格】", "   ..| " + s(25, 'b') + " cc"}},
      {"wide marker first: count on its own row",
       "    1| " + rlo + s(22, 'a') + " bbbbb",
       {"    1| " + rlo + s(22, 'a'), "   ..| 【断行处有 1 个空格】", "   ..| bbbbb"}},
      {"marker kept whole on the next row",
       "    >| " + s(30, 'a') + "【CR】",
       {"    >| " + s(30, 'a'), "   ..| 【CR】"}},
      {"wide characters",
       "    2| " + std::string("中文中文中文中文中文中文中文中文中文"),
       {"    2| 中文中文中文中文中文中文中文中文", "   ..| 中文"}},
      {"program line folds without prefix", s(45, 'p'), {s(40, 'p'), s(5, 'p')}},
      {"lookalike without the space is a program line", "    1|" + s(40, 'x'),
       {"    1|" + s(34, 'x'), s(6, 'x')}},
      {"empty lines kept", "a\n\n    3| ", {"a", "", "    3| "}},
      {"empty body", "", {""}},
  };
  for (const auto& c : cases) {
    // Each failing case is reported under its name.
    EXPECT_EQ(rows_of(fold_question_body(c.body, 40)), c.rows) << c.name;
  }
}

TEST(IsRemoteLine, PrefixTable) {
  // A remote prefix is five characters (digits right-aligned, ">" or "..") followed by "| ". A
  // missing space after the bar, letters, a four-character prefix, a space before the bar and the
  // empty string are all rejected.
  const std::pair<const char*, bool> cases[] = {
      {"    1| x", true},  {"12345| ", true}, {"    >| /tmp", true}, {"   ..| x", true},
      {"    1|x", false},  {"abcde| x", false}, {"   1| x", false}, {"", false},
      {"    1 | x", false},
  };
  for (const auto& [line, remote] : cases) EXPECT_EQ(is_remote_line(line), remote) << line;
}

// column_advance returns the bytes to step over. It takes at least one unit even when that unit is
// wider than the columns left, as with "中" at 1. A bracketed marker counts as one unit when it
// fits, but is split when the columns left are fewer than its 10 columns.
TEST(ColumnAdvance, AtLeastOneUnit) {
  EXPECT_EQ(column_advance("中", 0, 1), std::string("中").size());
  EXPECT_EQ(column_advance("abc", 1, 5), 2u);
  const std::string marker = "【U+202E】";
  EXPECT_EQ(column_advance(marker + "x", 0, 10), marker.size()) << "a marker is one unit";
  EXPECT_EQ(column_advance(marker, 0, 4), std::string("【U+").size()) << "too wide: split";
}

// Each folded line ends in '\n', so counting line feeds gives the rows a text occupies.
size_t line_feeds(const std::string& text) {
  return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

// Each page, written as header, rows and footer folded to the width, must be
// on screen whole together with the question (the cursor's row): the rows of
// the last page must not scroll away before "允许吗？[y/N]" is asked.
TEST(QuestionPages, EveryPageFitsWithItsHeaderAndFooter) {
  const std::string summary = "执行一条共 1 行、18 个字符的命令";
  const std::string header = question_header("执行命令", false);
  const std::string banner = question_header("执行命令", true);
  // cols and rows are the window size. allow_all adds the "a" line to the last footer, and banner
  // puts the banner header on page 0 only. An empty expected plan means no layout fits; otherwise
  // each entry is the body rows on that page.
  const struct {
    size_t cols;
    int rows;
    bool allow_all;
    bool banner;
    size_t body_rows;
    std::vector<size_t> pages;
  } cases[] = {
      // The last footer alone takes 9 rows at 36 columns: no row fits.
      {36, 8, true, false, 1, {}},
      {36, 8, true, false, 6, {}},
      {36, 8, false, false, 7, {5, 1, 1}},
      {40, 10, true, false, 1, {1}},
      {40, 10, true, false, 2, {1, 1}},
      {40, 10, true, false, 7, {6, 1}},
      {40, 10, true, false, 20, {7, 7, 5, 1}},
      {80, 12, true, false, 6, {6}},
      {80, 12, true, false, 7, {1, 6}},
      {80, 12, true, false, 20, {10, 4, 6}},
      {80, 12, false, false, 7, {7}},
      {80, 12, true, true, 6, {1, 5}},
      {36, 12, true, false, 20, {9, 9, 2}},
  };
  for (const auto& c : cases) {
    const std::string name = std::to_string(c.cols) + "x" + std::to_string(c.rows) + " body " +
                             std::to_string(c.body_rows) + (c.allow_all ? " a" : "") +
                             (c.banner ? " banner" : "");
    // Only the first page can carry the banner header; every later page uses the plain header.
    const std::string& first = c.banner ? banner : header;
    const std::vector<size_t> pages =
        plan_question_pages(c.body_rows, c.cols, c.rows, first, header, summary, c.allow_all);
    EXPECT_EQ(pages, c.pages) << name;
    size_t total = 0;
    for (size_t page = 0; page < pages.size(); ++page) {
      const std::string footer = question_footer(page, pages.size(), summary, c.allow_all);
      // The rows on screen are the folded header lines, this page's body rows and the folded
      // footer lines. They must not exceed the window height, so the question line stays visible.
      const size_t on_screen = line_feeds(fold_program_text(page == 0 ? first : header, c.cols)) +
                               pages[page] + line_feeds(fold_program_text(footer, c.cols));
      EXPECT_LE(on_screen, static_cast<size_t>(c.rows)) << name << " page " << page;
      EXPECT_GE(pages[page], 1u) << name;
      total += pages[page];
    }
    // Only a non-empty plan has to place every body row exactly once.
    if (!pages.empty()) {
      EXPECT_EQ(total, c.body_rows) << name;
    }
  }
}

TEST(QuestionPages, TooSmallNamesTheRowsNeeded) {
  const std::string summary = "执行一条共 1 行、18 个字符的命令";
  const std::string header = question_header("执行命令", false);
  // At 36 columns with "a" offered, 11 rows is the minimum: with one row fewer the plan is empty,
  // and with exactly 11 a single body row fits on one page.
  const int needed = question_rows_needed(36, header, summary, true);
  EXPECT_EQ(needed, 11);
  EXPECT_TRUE(plan_question_pages(1, 36, needed - 1, header, header, summary, true).empty());
  EXPECT_EQ(plan_question_pages(1, 36, needed, header, header, summary, true),
            std::vector<size_t>{1});
  // The column and row figures passed in are written into the text as given.
  EXPECT_EQ(window_too_small_text(36, 8),
            "\n（终端窗口太小，显示不了远程协助方的请求，按拒绝处理。请把窗口拉大一些（至少 36 "
            "列、8 行），再让对方重新发一次）\n");
  EXPECT_EQ(window_too_small_text(36, needed),
            "\n（终端窗口太小，显示不了远程协助方的请求，按拒绝处理。请把窗口拉大一些（至少 36 "
            "列、11 行），再让对方重新发一次）\n");
}

TEST(QuestionHeader, WithAndWithoutBanner) {
  EXPECT_EQ(question_header("执行命令", false), "\n=== 远程协助方请求执行命令 ===\n");
  EXPECT_EQ(question_header("执行命令", true),
            "\n=== 【注意：这是一个新的请求，和刚才作废的那个不是同一个】 ===\n=== "
            "远程协助方请求执行命令 ===\n");
}

// A page that is not the last shows its 1-based number out of the total and waits for Enter. The
// last page gives the prefix legend and the summary, then the optional "a" line, and ends with the
// y/N prompt with no trailing line feed.
TEST(QuestionFooter, Texts) {
  EXPECT_EQ(question_footer(0, 3, "x", true),
            "—— 第 1/3 页，内容还没完。按回车看下一页；输入别的都算拒绝 —— ");
  const std::string last =
      "—— 以上是全部内容。开头带“行号|”“>|”“..|”的行是对方给的原文，不带的才是本程序说的话 ——\n"
      "要决定的是：执行一条命令。\n";
  EXPECT_EQ(question_footer(2, 3, "执行一条命令", false), last + "允许吗？[y/N] ");
  EXPECT_EQ(question_footer(0, 1, "执行一条命令", true),
            last + "（输入 a = 本次协助都允许：这次协助剩下的操作不再逐条询问，协助结束后恢复）\n"
                   "允许吗？[y/N] ");
}

TEST(FoldProgramText, NoPrefixAndLineFeedsKept) {
  // Program text wraps at the width with no prefix. Existing line feeds are kept, and no final
  // line feed is added when the input has none.
  EXPECT_EQ(fold_program_text(s(40, 'a') + "\nb", 36), s(36, 'a') + "\naaaa\nb");
  EXPECT_EQ(fold_program_text("ab\n", 36), "ab\n");
  EXPECT_EQ(fold_program_text("\nx ", 36), "\nx ");
}

TEST(NormalizeAnswer, Table) {
  // normalize_answer trims ASCII whitespace and Unicode spaces such as U+3000, U+00A0, U+2003 and
  // U+205F from both ends and lowercases ASCII letters. It keeps inner spaces, a leading
  // zero-width U+200B, non-ASCII letters and invalid bytes as they are.
  const std::pair<std::string, std::string> cases[] = {
      {"y", "y"},
      {" Y ", "y"},
      {"\tYeS\r", "yes"},
      {"\u3000a\u00A0", "a"},
      {"\u2003ALL\u205F", "all"},
      {"y y", "y y"},
      {"\u200By", "\u200By"},
      {"Ä", "Ä"},
      {"", ""},
      {"   ", ""},
      {"\xff y", "\xff y"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(normalize_answer(in), out) << in;
}

}  // namespace
}  // namespace tolvex
