/*
 * Checks how text from elsewhere is turned into visible form before it is shown to a person.
 * Control characters, hidden or overlaying characters, invalid bytes and long or edge space runs
 * become bracketed markers, while ordinary text of real languages stays as it is.
 * render_remote_text does this in a strict and a lenient mode, and the path, numbered-block and
 * notice forms build on it. The width, count and marker-length helpers measure the marked text.
 * Each table runs inputs through one function and streams the case name or input into the failure
 * message.
 */
#include "diag/safe_display.h"

#include <gtest/gtest.h>

#include <string>

namespace tolvex {
namespace {

// One row of the strict/lenient table; inside_line tells the renderer the text continues a line,
// which the table shows decides whether leading spaces are kept or counted into a marker.
struct RenderCase {
  const char* name;
  std::string input;
  RenderMode mode;
  bool inside_line;
  std::string expected;
};

// The buffer starts as "<" and the loop expects "<" + expected, so a row passes only if
// render_remote_text appends after what is already there instead of replacing it.
std::string rendered(const RenderCase& c) {
  std::string out = "<";
  render_remote_text(out, c.input, c.mode, c.inside_line);
  return out;
}

constexpr RenderMode kStrict = RenderMode::kStrict;
constexpr RenderMode kLenient = RenderMode::kLenient;

// Strict keeps a run of up to 16 inner spaces and counts 17 or more into one marker; leading and
// trailing runs are counted unless inside_line is set, and lenient copies every run. CR, LF and
// Tab get named markers in both modes, other controls get a U+ marker, and each byte of an invalid
// sequence gets its own 0x marker, so truncated E4 B8 gives two. Strict also marks Greek, emoji,
// NBSP and the ideographic space, which lenient or the CJK and Latin-1 rows keep.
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

// What activity notices print is the person's only record of what was done:
// characters that show as nothing, pass for an ordinary space, or draw over
// their neighbours are marked, and so is an opening bracket that would let
// remote text imitate a marker. Accents and scripts of real languages stay.
TEST(RenderRemoteText, LenientMarksHiddenAndOverlayCharactersTable) {
  // All rows use lenient mode with no inside_line. A remote opening bracket becomes the U+3010
  // marker, so typed text such as "【CR】" can no longer look like a real marker, while the closing
  // bracket and the other bracket kinds pass through.
  const std::pair<std::string, std::string> cases[] = {
      {"echo \u3164\u2800\u0336x", "echo 【U+3164】【U+2800】【U+0336】x"},
      {"\u115F\u1160|\uFFA0", "【U+115F】【U+1160】|【U+FFA0】"},
      {"a\u034Fb", "a【U+034F】b"},
      {"\u2764\uFE0F \uFE00", "\u2764【U+FE0F】 【U+FE00】"},
      {"\u8FBA\U000E0100\U000E01EF", "\u8FBA【U+E0100】【U+E01EF】"},
      {"\u180B\u180C\u180D\u180F", "【U+180B】【U+180C】【U+180D】【U+180F】"},
      {"\U0001D173\U0001D17A", "【U+1D173】【U+1D17A】"},
      {"\u17B4\u17B5", "【U+17B4】【U+17B5】"},
      {"\uFFF0\U0001BCA0\U00013430", "【U+FFF0】【U+1BCA0】【U+13430】"},
      {"x\u0334\u0335\u0337\u0338", "x【U+0334】【U+0335】【U+0337】【U+0338】"},
      {"x\u20D2\u20D3\u20D8\u20DA\u20E5\u20E6\u20EA\u20EB",
       "x【U+20D2】【U+20D3】【U+20D8】【U+20DA】【U+20E5】【U+20E6】【U+20EA】【U+20EB】"},
      {"x\u1CD4\u1CE2\u1CE8\U00010A39\U00016AF0\U0001BC9E\U0001D167",
       "x【U+1CD4】【U+1CE2】【U+1CE8】【U+10A39】【U+16AF0】【U+1BC9E】【U+1D167】"},
      {"x\u20DD\u20E0\u20E3\u0488\uA670\u1ABE",
       "x【U+20DD】【U+20E0】【U+20E3】【U+0488】【U+A670】【U+1ABE】"},
      {"a\u00A0b\u2000c\u200Ad\u202Fe\u205Ff\u1680g",
       "a【U+00A0】b【U+2000】c【U+200A】d【U+202F】e【U+205F】f【U+1680】g"},
      {"\uFDD0\uFFFE\U0001FFFF", "【U+FDD0】【U+FFFE】【U+1FFFF】"},
      {"【CR】 typed", "【U+3010】CR】 typed"},
      {"【重要】报告.docx", "【U+3010】重要】报告.docx"},
      {"【【U+200B】", "【U+3010】【U+3010】U+200B】"},
      {"】〖〗「」", "】〖〗「」"},
      // Kept as they are: real-language text with its combining marks.
      {"cafe\u0301 Tie\u0302\u0301ng Vie\u0323\u0302t", "cafe\u0301 Tie\u0302\u0301ng Vie\u0323\u0302t"},
      {"\u0928\u092E\u0938\u094D\u0924\u0947 \u0E20\u0E32\u0E29\u0E32\u0E44\u0E17\u0E22",
       "\u0928\u092E\u0938\u094D\u0924\u0947 \u0E20\u0E32\u0E29\u0E32\u0E44\u0E17\u0E22"},
      {"\u05E9\u05C1\u05B8\u05DC\u05D5\u05B9\u05DD \u0645\u0631\u062D\u0628\u0627 \uD55C\uAD6D\uC5B4",
       "\u05E9\u05C1\u05B8\u05DC\u05D5\u05B9\u05DD \u0645\u0631\u062D\u0628\u0627 \uD55C\uAD6D\uC5B4"},
      {"\u2801\u28FF \U0001F600 \u3000\u4E2D\u6587\u3002", "\u2801\u28FF \U0001F600 \u3000\u4E2D\u6587\u3002"},
  };
  // The output starts empty here, so expected is the whole rendered text.
  for (const auto& [input, expected] : cases) {
    std::string out;
    render_remote_text(out, input, kLenient, false);
    EXPECT_EQ(out, expected) << input;
  }
}

// Both forms mark a remote opening bracket with the same code-point marker.
TEST(RenderRemoteText, OpeningBracketMarkedAlikeInBothForms) {
  // rfind with start position 0 only matches at the beginning, so the check is a prefix test: the
  // bracket marker comes first and "LF" follows as plain text.
  for (const RenderMode mode : {kStrict, kLenient}) {
    std::string out;
    render_remote_text(out, "【LF】", mode, true);
    EXPECT_EQ(out.rfind("【U+3010】LF", 0), 0u) << out;
  }
}

// A path line is the fixed "    >| " prefix followed by the strict form with leading and trailing
// spaces counted; an empty path leaves only the prefix, and an embedded line feed stays on one
// line as a marker.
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

// The rows give the column rules: ASCII and NBSP one each, U+00A1 and CJK two, an emoji two, an
// invalid byte two ("a\xff" is 3), and "【U+202E】" is 2 + 6 + 2 = 10.
TEST(DisplayWidth, Table) {
  const std::pair<std::string, size_t> cases[] = {
      {"", 0},        {"abc", 3},       {"\u00A0", 1},     {"\u00A1", 2}, {"中文", 4},
      {"a\xff", 3},   {"\U0001F600", 2}, {"【U+202E】", 10}, {"\x1b", 1},
  };
  for (const auto& [text, width] : cases) EXPECT_EQ(display_width(text), width) << text;
}

// An invalid or cut-short byte counts as one character, so the two bytes of a truncated three-byte
// sequence count 2.
TEST(CountCodePoints, InvalidBytesCountOneEach) {
  EXPECT_EQ(utf8_char_count("abc"), 3u);
  EXPECT_EQ(utf8_char_count("中文\U0001F600"), 3u);
  EXPECT_EQ(utf8_char_count("\xe4\xb8"), 2u);
  EXPECT_EQ(utf8_char_count(""), 0u);
}

// The result is the marker's length in bytes from the given position, and the column count goes
// through the optional pointer. It is 0 when the position is not on an opening bracket, when no
// closing bracket follows, or when the marker is wider than 48 columns. Two brackets plus 44 ASCII
// make 48 and fit, while 45 make 49 and do not.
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
  // 21 brackets of 2 columns plus the 6-column "【CR】" make 42 + 6 = 48 columns, the limit; one
  // more bracket makes 50 and the result drops to 0.
  for (int i = 0; i < 21; ++i) brackets += "【";
  EXPECT_EQ(whole_marker_length(brackets + "【CR】", 0, &columns), (brackets + "【CR】").size());
  EXPECT_EQ(columns, 48u);
  EXPECT_EQ(whole_marker_length("【" + brackets + "【CR】", 0), 0u);
  EXPECT_EQ(whole_marker_length("【" + std::string(100000, 'a') + "】", 0), 0u);
  // Each invalid byte counts 2 columns, so two brackets and two 0xFF bytes make 8.
  EXPECT_EQ(whole_marker_length("【\xff\xff】", 0, &columns), std::string("【\xff\xff】").size());
  EXPECT_EQ(columns, 8u);
}

// The notice form keeps the double space, marks the zero-width space and turns the final line feed
// into a marker rather than ending the line.
TEST(LenientDisplay, NoticeForm) {
  EXPECT_EQ(lenient_display("[命令] rm  -rf \u200B/tmp\n"), "[命令] rm  -rf 【U+200B】/tmp【LF】");
}

}  // namespace
}  // namespace tolvex
