/*
 * Checks how agent_display_name picks among the option, the stored name and the host name, and
 * where parts_list_path_for puts the parts list. The first value that is not blank after trimming
 * ASCII and Unicode spaces is used. A result longer than 64 characters keeps 64 characters and
 * gains an ellipsis, counting characters rather than bytes.
 */
#include "app/agent_names.h"

#include <gtest/gtest.h>

#include <string>

namespace tolvex {
namespace {

std::string repeat(std::string_view unit, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += unit;
  return out;
}

TEST(DisplayNameTest, FallbackAndCut) {
  struct Case {
    std::string option, stored, host, expected;
  };
  // In the emoji row, 63 "é" plus the emoji make 64 characters, so the cut falls just before "x"
  // and the emoji stays whole.
  const Case cases[] = {
      {"office-pc", "stored", "host", "office-pc"},
      {"  office pc \t", "stored", "host", "office pc"},
      {"   ", " stored\n", "host", "stored"},
      {"", "  ", "host", "host"},
      {"", "", "", ""},
      {repeat("a", 64), "", "", repeat("a", 64)},
      {repeat("a", 65), "", "", repeat("a", 64) + "…"},
      {repeat("a", 70), "", "", repeat("a", 64) + "…"},
      {repeat("中", 64), "", "", repeat("中", 64)},
      {repeat("中", 70), "", "", repeat("中", 64) + "…"},
      {repeat("é", 63) + "😀x", "", "", repeat("é", 63) + "😀…"},
      {"", "", repeat("h", 80), repeat("h", 64) + "…"},
      // Unicode spaces alone would give a name that shows as nothing.
      {"\u00a0", "stored", "host", "stored"},
      {"\u3000\u3000", "", "host", "host"},
      {"\u00a0\u3000 \u2003", "\u3000", "host", "host"},
      {"\u3000office pc\u00a0", "", "host", "office pc"},
      {"\u3000", "\u00a0stored\u3000", "host", "stored"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(agent_display_name(c.option, c.stored, c.host), c.expected)
        << "option=" << c.option << " stored=" << c.stored;
  }
}

// The list takes the place of the last path component; a bare file name yields a bare list name.
TEST(PartsListPathTest, BesideTheStateFile) {
  EXPECT_EQ(parts_list_path_for("/home/u/.config/tolvex/agent.json"), "/home/u/.config/tolvex/tolvex-parts.list");
  EXPECT_EQ(parts_list_path_for("/agent.json"), "/tolvex-parts.list");
  EXPECT_EQ(parts_list_path_for("agent.json"), "tolvex-parts.list");
}

}  // namespace
}  // namespace tolvex
