#include "diag/safe_display.h"

#include <gtest/gtest.h>

#include <string>

namespace tolvex {
namespace {

struct RenderCase {
  const char* name;
  std::string input;
  RenderMode mode;
  bool inside_line;
  std::string expected;
};

std::string rendered(const RenderCase& c) {
  std::string out = "<";
  render_remote_text(out, c.input, c.mode, c.inside_line);
  return out;
}

constexpr RenderMode kStrict = RenderMode::kStrict;
constexpr RenderMode kLenient = RenderMode::kLenient;

TEST(RenderRemoteText, SpacesAndMarkersTable) {
  const RenderCase cases[] = {
      {"plain ascii", "ls -la /tmp", kStrict, false, "ls -la /tmp"},
      {"four inner spaces kept", "echo    hi", kStrict, true, "echo    hi"},
      {"sixteen inner spaces kept", "a" + std::string(16, ' ') + "b", kStrict, false,
       "a" + std::string(16, ' ') + "b"},
      {"seventeen spaces counted", "a" + std::string(17, ' ') + "b", kStrict, false,
       "a【17 个空格】b"},
      {"trailing spaces counted", "/tmp/x  ", kStrict, false, "/tmp/x【2 个空格】"},
      {"leading spaces counted", "  x", kStrict, false, "【2 个空格】x"},
      {"leading spaces inside a line kept", "  x", kStrict, true, "  x"},
      {"only spaces", "   ", kStrict, true, "【3 个空格】"},
      {"lenient copies every run", "  a" + std::string(20, ' '), kLenient, false,
       "  a" + std::string(20, ' ')},
      {"CR LF Tab", "a\r\n\tb", kStrict, false, "a【CR】【LF】【Tab】b"},
      {"CR LF Tab lenient", "a\r\n\tb", kLenient, false, "a【CR】【LF】【Tab】b"},
      {"ESC strict", "echo \x1b[2Jhi", kStrict, false, "echo 【U+001B】[2Jhi"},
      {"ESC lenient", "\x1b]0;x\x07", kLenient, false, "【U+001B】]0;x【U+0007】"},
      {"DEL", "a\x7f", kStrict, false, "a【U+007F】"},
      {"right-to-left override", "rm -rf \u202Egnp.exe", kStrict, false,
       "rm -rf 【U+202E】gnp.exe"},
      {"rlo lenient", "x\u202Ey", kLenient, false, "x【U+202E】y"},
      {"zero width space strict", "r\u200Bm", kStrict, false, "r【U+200B】m"},
      {"zero width space lenient", "r\u200Bm", kLenient, false, "r【U+200B】m"},
      {"zero width joiner and bom", "\u200D\uFEFF", kLenient, false, "【U+200D】【U+FEFF】"},
      {"word joiner and isolate", "\u2060\u2066", kLenient, false, "【U+2060】【U+2066】"},
      {"soft hyphen", "a\u00ADb", kStrict, false, "a【U+00AD】b"},
      {"arabic letter mark lenient", "\u061C", kLenient, false, "【U+061C】"},
      {"tag character lenient", "\U000E0041", kLenient, false, "【U+E0041】"},
      {"C1 control", "\u0085", kLenient, false, "【U+0085】"},
      {"chinese and punctuation", "删除文件：「旧的」。", kStrict, false, "删除文件：「旧的」。"},
      {"kana and full width", "カタカナ ＡＢ￥", kStrict, false, "カタカナ ＡＢ￥"},
      {"latin-1", "café ñ ©", kStrict, false, "café ñ ©"},
      {"nbsp strict", "a\u00A0b", kStrict, false, "a【U+00A0】b"},
      {"ideographic space strict", "a\u3000b", kStrict, false, "a【U+3000】b"},
      {"greek strict", "λ", kStrict, false, "【U+03BB】"},
      {"emoji strict", "\U0001F600", kStrict, false, "【U+1F600】"},
      {"emoji lenient", "ok \U0001F600", kLenient, false, "ok \U0001F600"},
      {"chinese lenient", "打开了终端 会话", kLenient, false, "打开了终端 会话"},
      {"invalid lead byte", "a\xff", kStrict, false, "a【0xFF】"},
      {"lone continuation", "\x80x", kLenient, false, "【0x80】x"},
      {"truncated sequence", "\xe4\xb8", kStrict, false, "【0xE4】【0xB8】"},
      {"overlong slash", "\xc0\xaf", kStrict, false, "【0xC0】【0xAF】"},
      {"overlong three byte", "\xe0\x80\xaf", kLenient, false, "【0xE0】【0x80】【0xAF】"},
      {"surrogate", "\xed\xa0\x80", kLenient, false, "【0xED】【0xA0】【0x80】"},
      {"above U+10FFFF", "\xf4\x90\x80\x80", kLenient, false, "【0xF4】【0x90】【0x80】【0x80】"},
      {"NUL", std::string("a\0b", 3), kLenient, false, "a【U+0000】b"},
  };
  for (const RenderCase& c : cases) {
    EXPECT_EQ(rendered(c), "<" + c.expected) << c.name;
  }
}

TEST(RenderPathLine, PrefixAndStrictForm) {
  const std::pair<std::string, std::string> cases[] = {
      {"/home/u/a b", "    >| /home/u/a b"},
      {"/tmp/x  ", "    >| /tmp/x【2 个空格】"},
      {" /etc", "    >| 【1 个空格】/etc"},
      {"", "    >| "},
      {"/tmp/\n/etc/passwd", "    >| /tmp/【LF】/etc/passwd"},
  };
  for (const auto& [path, expected] : cases) {
    std::string out;
    render_path_line(out, path);
    EXPECT_EQ(out, expected) << path;
  }
}

TEST(RenderNumberedBlock, LinesTable) {
  const std::pair<std::string, std::string> cases[] = {
      {"echo hi\n\n\n\nls\n",
       "    1| echo hi\n    2| 【此处有 3 个空行】\n    5| ls\n    6| 【末尾有 1 个换行符】"},
      {"", "    1| "},
      {"one", "    1| one"},
      {"a\n\nb", "    1| a\n    2| \n    3| b"},
      {"a\n\n\nb", "    1| a\n    2| \n    3| \n    4| b"},
      {"\n\n\nx", "    1| 【此处有 3 个空行】\n    4| x"},
      {"\nx", "    1| \n    2| x"},
      {"\n\n", "    1| \n    2| 【末尾有 2 个换行符】"},
      {"  indented\ttab  ", "    1|   indented【Tab】tab【2 个空格】"},
      {"x\r\ny\r\n", "    1| x【CR】\n    2| y【CR】\n    3| 【末尾有 1 个换行符】"},
      {"a    b", "    1| a    b"},
  };
  for (const auto& [text, expected] : cases) {
    std::string out;
    render_numbered_block(out, text);
    EXPECT_EQ(out, expected) << text;
  }
}

TEST(RenderNumberedBlock, NumbersWidenPastFiveDigits) {
  std::string text;
  for (int i = 0; i < 100000; ++i) text += "x\n";
  text += "y";
  std::string out;
  render_numbered_block(out, text);
  EXPECT_NE(out.find("\n99999| x\n100000| x\n100001| y"), std::string::npos);
  EXPECT_EQ(out.substr(out.size() - 10), "\n100001| y");
}

TEST(DisplayWidth, Table) {
  const std::pair<std::string, size_t> cases[] = {
      {"", 0},        {"abc", 3},       {"\u00A0", 1},     {"\u00A1", 2}, {"中文", 4},
      {"a\xff", 3},   {"\U0001F600", 2}, {"【U+202E】", 10}, {"\x1b", 1},
  };
  for (const auto& [text, width] : cases) EXPECT_EQ(display_width(text), width) << text;
}

TEST(CountCodePoints, InvalidBytesCountOneEach) {
  EXPECT_EQ(utf8_char_count("abc"), 3u);
  EXPECT_EQ(utf8_char_count("中文\U0001F600"), 3u);
  EXPECT_EQ(utf8_char_count("\xe4\xb8"), 2u);
  EXPECT_EQ(utf8_char_count(""), 0u);
}

TEST(WholeMarkerLength, UpToFortyEightColumns) {
  size_t columns = 0;
  EXPECT_EQ(whole_marker_length("x【CR】y", 1, &columns), std::string("【CR】").size());
  EXPECT_EQ(columns, 6u);
  EXPECT_EQ(whole_marker_length("x【CR】y", 0), 0u);
  EXPECT_EQ(whole_marker_length("【unclosed", 0), 0u);
  const std::string fits = "【" + std::string(44, 'a') + "】";  // 48 columns
  EXPECT_EQ(whole_marker_length(fits, 0), fits.size());
  const std::string too_wide = "【" + std::string(45, 'a') + "】";
  EXPECT_EQ(whole_marker_length(too_wide, 0), 0u);
  // Unmatched brackets are markers only up to the next closing one within 48
  // columns, however far away a closing bracket may be.
  std::string brackets;
  for (int i = 0; i < 21; ++i) brackets += "【";
  EXPECT_EQ(whole_marker_length(brackets + "【CR】", 0, &columns), (brackets + "【CR】").size());
  EXPECT_EQ(columns, 48u);
  EXPECT_EQ(whole_marker_length("【" + brackets + "【CR】", 0), 0u);
  EXPECT_EQ(whole_marker_length("【" + std::string(100000, 'a') + "】", 0), 0u);
  EXPECT_EQ(whole_marker_length("【\xff\xff】", 0, &columns), std::string("【\xff\xff】").size());
  EXPECT_EQ(columns, 8u);
}

TEST(LenientDisplay, NoticeForm) {
  EXPECT_EQ(lenient_display("[命令] rm  -rf \u200B/tmp\n"), "[命令] rm  -rf 【U+200B】/tmp【LF】");
}

}  // namespace
}  // namespace tolvex
