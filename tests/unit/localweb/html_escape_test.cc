/*
 * Checks that html_escape appends escaped text: the five HTML-special characters become entities,
 * ASCII control bytes and DEL become '?', and C1 controls and invalid UTF-8 become U+FFFD, one per
 * offending byte, while valid multi-byte text passes through.
 */
#include "localweb/html_escape.h"

#include <gtest/gtest.h>

namespace tolvex {
namespace {

TEST(HtmlEscapeTest, Table) {
  struct Case {
    std::string input;
    std::string expected;
  } cases[] = {
      {"", ""},
      {"plain 文字", "plain 文字"},
      {"<a href=\"x\">'&'</a>", "&lt;a href=&quot;x&quot;&gt;&#39;&amp;&#39;&lt;/a&gt;"},
      {"a\tb\nc\x1b[31m\x7F", "a?b?c?[31m?"},
      {std::string("nul\0x", 5), "nul?x"},
      {"\xC2\x80 \xC2\x9F", "\xEF\xBF\xBD \xEF\xBF\xBD"},     // C1 controls
      {"\xC2\xA0\xC2\x7F", "\xC2\xA0\xEF\xBF\xBD?"},  // a lead byte without its follower
      {"\xFF\xFE", "\xEF\xBF\xBD\xEF\xBF\xBD"},               // each invalid byte
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},               // overlong
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
  };
  // Each case starts from "pre:", so the check also shows that html_escape appends to what the
  // string already holds instead of overwriting it.
  for (const Case& c : cases) {
    std::string out = "pre:";
    html_escape(out, c.input);
    EXPECT_EQ(out, "pre:" + c.expected) << c.input;
  }
}

}  // namespace
}  // namespace tolvex
