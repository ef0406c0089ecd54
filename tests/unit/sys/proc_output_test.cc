// Output capture (head, marker, tail) and the decoding of command output
// into valid UTF-8.
#include <gtest/gtest.h>

#include <string>

#include "sys/proc.h"
#include "sys/proc_output.h"
#include "sys/proc_text.h"

namespace tolvex {
namespace {

const std::string kFFFD = "\xEF\xBF\xBD";

struct Split {
  std::string head, tail;
  long long omitted = -1;
};

// Splits a truncated capture text at its marker
// "\n\n... [N bytes omitted] ...\n\n".
Split split_marker(const std::string& text) {
  static const std::string kOpen = "\n\n... [";
  static const std::string kClose = " bytes omitted] ...\n\n";
  Split s;
  size_t open = text.find(kOpen);
  size_t close = open == std::string::npos ? open : text.find(kClose, open);
  if (close == std::string::npos) return s;
  std::string digits = text.substr(open + kOpen.size(), close - open - kOpen.size());
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) return s;
  s.head = text.substr(0, open);
  s.tail = text.substr(close + kClose.size());
  s.omitted = std::stoll(digits);
  return s;
}

TEST(OutputDecode, MakesEveryInvalidRunOneReplacementCharacter) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain\nlines\n", "plain\nlines\n"},
      {"\xEF\xBB\xBFwith bom", "with bom"},
      {"中文 ok", "中文 ok"},
      {"a\xFF\xFE" "b", "a" + kFFFD + "b"},                       // one run, one U+FFFD
      {"a\xFF" "b\xFF" "c", "a" + kFFFD + "b" + kFFFD + "c"},     // two runs
      {"\xC0\xAF", kFFFD},                                        // overlong
      {"\xED\xA0\x80", kFFFD},                                    // surrogate
      {"\xF4\x90\x80\x80", kFFFD},                                // above U+10FFFF
      {"ok\xE4\xB8", "ok" + kFFFD},                               // cut at the end
      {"\xC4\xE3\xBA\xC3\n", kFFFD + "\n"},                       // GBK "你好"
      // Line by line: valid lines stay, a BOM at a line start goes.
      {"bad\xFF\n\xEF\xBB\xBFnext\nx\xEF\xBB\xBFy\n", "bad" + kFFFD + "\nnext\nx\xEF\xBB\xBFy\n"},
      {"\xFF\n\xFF", kFFFD + "\n" + kFFFD},                       // runs do not cross lines
  };
  for (const Case& c : cases) {
    std::string got = output_decode(c.in);
    EXPECT_EQ(got, c.out) << "input of " << c.in.size() << " bytes";
    EXPECT_TRUE(utf8_valid(got));
  }
}

TEST(ProcText, CountsCharactersAndFindsUnicodeSpace) {
  EXPECT_EQ(utf8_char_count("a中\xFF\xFE"), 4u);
  EXPECT_EQ(unicode_space_length("\u3000x", 0), 3u);
  EXPECT_EQ(unicode_space_length("\u0085", 0), 2u);
  EXPECT_EQ(unicode_space_length("\u200b", 0), 0u);  // zero-width space is not white space
  EXPECT_EQ(unicode_space_length("\xE3\x80", 0), 0u);
}

TEST(OutCapture, KeepsEverythingUpToTheBounds) {
  OutCapture capture;
  capture.append("hello ");
  capture.append("\xFFworld");
  bool truncated = true;
  EXPECT_EQ(capture.text(&truncated), "hello " + kFFFD + "world");
  EXPECT_FALSE(truncated);

  OutCapture full;
  std::string bytes(OutCapture::kHeadBytes + OutCapture::kTailMax, 'x');
  full.append(bytes);
  EXPECT_EQ(full.text(&truncated), bytes);
  EXPECT_FALSE(truncated);
}

TEST(OutCapture, LongOutputGivesHeadMarkerAndTail) {
  std::string all;
  for (int i = 0; all.size() < 1000000; ++i) all += std::to_string(i) + "\n";
  OutCapture capture;
  for (size_t at = 0; at < all.size(); at += 7000) capture.append(std::string_view(all).substr(at, 7000));
  bool truncated = false;
  Split s = split_marker(capture.text(&truncated));
  EXPECT_TRUE(truncated);
  EXPECT_EQ(s.head, all.substr(0, 65536));
  EXPECT_GE(s.tail.size(), 65536u);
  EXPECT_LE(s.tail.size(), 131072u);
  EXPECT_EQ(s.tail, all.substr(all.size() - s.tail.size()));
  EXPECT_EQ(s.omitted, (long long)(all.size() - 65536 - s.tail.size()));
  EXPECT_EQ(capture.total(), (int64_t)all.size());
}

TEST(OutCapture, CutsSplitCharactersAtBothEnds) {
  // The head ends inside "é" (65,535 'a' and its first byte); the last
  // 65,536 bytes start inside "中" (its last two bytes, then 65,534 'c').
  // Neither half character may turn into U+FFFD.
  const std::string stream = std::string(65535, 'a') + "\xC3\xA9" + std::string(200000, 'b') +
                             "\xE4\xB8\xAD" + std::string(65534, 'c');
  OutCapture capture;
  capture.append(std::string_view(stream).substr(0, 200000));
  capture.append(std::string_view(stream).substr(200000));
  bool truncated = false;
  Split s = split_marker(capture.text(&truncated));
  ASSERT_TRUE(truncated);
  EXPECT_EQ(s.head, std::string(65535, 'a'));
  EXPECT_EQ(s.tail, std::string(65534, 'c'));
  // Total minus the bytes kept; the bytes trimmed at the edges are not added.
  EXPECT_EQ(s.omitted, (long long)stream.size() - 65536 - 65536);
}

TEST(OutCapture, LegacyTwoByteHeadIsCutBetweenCharacters) {
  // "a" then GBK pairs: the head's last byte is a lone lead byte.
  std::string stream = "a";
  while (stream.size() < 300000) stream += "\xC4\xE3";
  OutCapture capture;
  capture.append(stream);
  bool truncated = false;
  Split s = split_marker(capture.text(&truncated));
  ASSERT_TRUE(truncated);
  EXPECT_EQ(s.head, "a" + kFFFD);
  EXPECT_EQ(s.tail, kFFFD);
  EXPECT_GT(s.omitted, 0);
}

TEST(OutCapture, TwoHundredThousandBytesFromACommand) {
  std::string expected;
  for (int i = 1; i <= 40000; ++i) expected += std::to_string(i) + "\n";
  ASSERT_GT(expected.size(), 200000u);
  OutCapture out, err;
  auto proc = proc_start("sh", "seq 1 40000", "/", [&](int stream, std::string_view bytes) {
    (stream == kProcStdout ? out : err).append(bytes);
  });
  ASSERT_TRUE(proc.ok()) << proc.message();
  std::optional<int> code = (*proc)->wait(30000);
  ASSERT_EQ(code, 0);
  bool truncated = false;
  Split s = split_marker(out.text(&truncated));
  EXPECT_TRUE(truncated);
  EXPECT_EQ(s.head, expected.substr(0, 65536));
  EXPECT_GE(s.tail.size(), 65536u);
  EXPECT_LE(s.tail.size(), 131072u);
  EXPECT_EQ(s.tail, expected.substr(expected.size() - s.tail.size()));
  EXPECT_EQ(s.omitted, (long long)(expected.size() - 65536 - s.tail.size()));
  EXPECT_EQ(err.text(&truncated), "");
  EXPECT_FALSE(truncated);
}

}  // namespace
}  // namespace tolvex
