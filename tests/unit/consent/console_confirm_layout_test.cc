#include "consent/console_confirm_layout.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tolvex {
namespace {

std::string s(size_t n, char c) { return std::string(n, c); }

std::vector<std::string> rows_of(const QuestionRows& rows) {
  std::vector<std::string> out;
  for (const QuestionRows::Span& span : rows.rows) {
    out.push_back(rows.text.substr(span.start, span.end - span.start));
    EXPECT_EQ(rows.text[span.end], '\n');
  }
  return out;
}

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
    EXPECT_EQ(rows_of(fold_question_body(c.body, 40)), c.rows) << c.name;
  }
}

TEST(IsRemoteLine, PrefixTable) {
  const std::pair<const char*, bool> cases[] = {
      {"    1| x", true},  {"12345| ", true}, {"    >| /tmp", true}, {"   ..| x", true},
      {"    1|x", false},  {"abcde| x", false}, {"   1| x", false}, {"", false},
      {"    1 | x", false},
  };
  for (const auto& [line, remote] : cases) EXPECT_EQ(is_remote_line(line), remote) << line;
}

TEST(ColumnAdvance, AtLeastOneUnit) {
  EXPECT_EQ(column_advance("中", 0, 1), std::string("中").size());
  EXPECT_EQ(column_advance("abc", 1, 5), 2u);
  const std::string marker = "【U+202E】";
  EXPECT_EQ(column_advance(marker + "x", 0, 10), marker.size()) << "a marker is one unit";
  EXPECT_EQ(column_advance(marker, 0, 4), std::string("【U+").size()) << "too wide: split";
}

TEST(QuestionPages, SizeAndCount) {
  EXPECT_EQ(question_page_rows(8), 4u);
  EXPECT_EQ(question_page_rows(12), 4u);
  EXPECT_EQ(question_page_rows(24), 15u);
  EXPECT_EQ(question_page_count(0, 4), 1u);
  EXPECT_EQ(question_page_count(4, 4), 1u);
  EXPECT_EQ(question_page_count(5, 4), 2u);
}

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
  EXPECT_EQ(fold_program_text(s(40, 'a') + "\nb", 36), s(36, 'a') + "\naaaa\nb");
  EXPECT_EQ(fold_program_text("ab\n", 36), "ab\n");
  EXPECT_EQ(fold_program_text("\nx ", 36), "\nx ");
}

TEST(NormalizeAnswer, Table) {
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
