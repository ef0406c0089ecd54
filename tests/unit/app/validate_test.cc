#include "app/validate.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tolvex {
namespace {

struct NormalizeCase {
  std::string input;
  std::optional<std::string> expected;
};

std::optional<std::string> plain(const std::optional<SecretString>& s) {
  if (!s) return std::nullopt;
  return s->str();
}

TEST(AssistCodeTest, Table) {
  const NormalizeCase cases[] = {
      {"123456789", "123456789"},
      {"123 456 789", "123456789"},
      {"123-456-789", "123456789"},
      {"\t12 3-45 6789 ", "123456789"},
      {"--123456789--", "123456789"},
      {"12345678", std::nullopt},
      {"1234567890", std::nullopt},
      {"123 456 7890", std::nullopt},
      {"12345678a", std::nullopt},
      {"123_456_789", std::nullopt},
      {"123\n456789", std::nullopt},
      {"\xef\xbc\x91" "23456789", std::nullopt},  // full-width 1
      {"", std::nullopt},
      {"  -  ", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(plain(normalize_assist_code(c.input)), c.expected) << "input: " << c.input;
  }
}

TEST(BindingIdTest, Table) {
  const std::string hex32 = "0123456789abcdefABCDEF0123456789";
  const NormalizeCase cases[] = {
      {"K7QF-2M9X-HT4C", "K7QF-2M9X-HT4C"},
      {"k7qf2m9xht4c", "K7QF-2M9X-HT4C"},
      {"k7qf 2m9x-ht4c", "K7QF-2M9X-HT4C"},
      {" \t K7QF-2M9X-HT4C\r\n", "K7QF-2M9X-HT4C"},
      {"OIL0-oil0-ZZZZ", "0110-0110-ZZZZ"},
      {"--K7QF2M9XHT4C--", "K7QF-2M9X-HT4C"},
      {"K7QF-2M9X-HT4U", std::nullopt},
      {"u7QF-2M9X-HT4C", std::nullopt},
      {"K7QF-2M9X-HT4", std::nullopt},
      {"K7QF-2M9X-HT4C-A", std::nullopt},
      {"K7QF_2M9X_HT4C", std::nullopt},
      {"K7QF\t2M9X-HT4C", std::nullopt},
      {"K7QF-2M9X-HT4\xc3\x84", std::nullopt},
      {"", std::nullopt},
      {" \t\r\n", std::nullopt},
      {"tvb_" + hex32, "tvb_0123456789abcdefabcdef0123456789"},
      {"TVB_" + hex32, "tvb_0123456789abcdefabcdef0123456789"},
      {"  tvb_" + hex32 + "\n", "tvb_0123456789abcdefabcdef0123456789"},
      {"tvb_" + hex32.substr(1), std::nullopt},
      {"tvb_" + hex32 + "0", std::nullopt},
      {"tvb_" + hex32.substr(1) + "g", std::nullopt},
      {"tvb_", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(plain(normalize_binding_id(c.input)), c.expected) << "input: " << c.input;
  }
}

TEST(PairLinkTest, Table) {
  struct Case {
    std::string input;
    PairLinkKind kind;
    std::string code;
  };
  const Case cases[] = {
      {"tolvex://pair?code=123456789", PairLinkKind::kValid, "123456789"},
      {"TOLVEX://PAIR/?code=123%20456%20789", PairLinkKind::kValid, "123456789"},
      {"ToLvEx://Pair?code=123-456-789", PairLinkKind::kValid, "123456789"},
      {"tolvex://pair?x=1&code=123456789&y", PairLinkKind::kValid, "123456789"},
      {"tolvex://pair?code=123456789&&", PairLinkKind::kValid, "123456789"},
      {"tolvex://pair?code=123456789&code=1", PairLinkKind::kValid, "123456789"},
      {"tolvex://pair?code=12345678", PairLinkKind::kInvalid, ""},
      {"tolvex://pair?code=1234567890", PairLinkKind::kInvalid, ""},
      {"tolvex://pair?code=", PairLinkKind::kInvalid, ""},
      {"tolvex://pair?x=1", PairLinkKind::kInvalid, ""},
      {"tolvex://pair?", PairLinkKind::kInvalid, ""},
      {"tolvex://pair?x=1&&code=123456789", PairLinkKind::kInvalid, ""},
      {"tolvex://pair?&code=123456789", PairLinkKind::kInvalid, ""},
      {"tolvex://pair?CODE=123456789", PairLinkKind::kInvalid, ""},
      {"tolvex://pair?codex=123456789", PairLinkKind::kInvalid, ""},
      {"tolvex://pair?code=123%2456789", PairLinkKind::kInvalid, ""},
      {"tolvex://pair?code=12345678%2", PairLinkKind::kInvalid, ""},
      {"tolvex://pair?code=12345678%2&0", PairLinkKind::kInvalid, ""},
      {"tolvex://pair?code=123456789#x", PairLinkKind::kInvalid, ""},
      {"tolvex://pair?code=123 456 789", PairLinkKind::kInvalid, ""},
      {"tolvex://pair?code=123456789\x7f", PairLinkKind::kInvalid, ""},
      {"tolvex://pair?code=12345678\xef\xbc\x99", PairLinkKind::kInvalid, ""},
      {"tolvex://pairing?code=123456789", PairLinkKind::kInvalid, ""},
      {"tolvex://pair//?code=123456789", PairLinkKind::kInvalid, ""},
      {"tolvex://pair/code=123456789", PairLinkKind::kInvalid, ""},
      {"tolvex://pair", PairLinkKind::kInvalid, ""},
      {"tolvex://", PairLinkKind::kInvalid, ""},
      {"tolvex:/pair?code=123456789", PairLinkKind::kNotLink, ""},
      {"https://pair?code=123456789", PairLinkKind::kNotLink, ""},
      {"-y", PairLinkKind::kNotLink, ""},
      {"", PairLinkKind::kNotLink, ""},
  };
  for (const auto& c : cases) {
    const PairLink link = parse_pair_link(c.input);
    EXPECT_EQ(link.kind, c.kind) << "input: " << c.input;
    EXPECT_EQ(link.code.str(), c.code) << "input: " << c.input;
  }
}

}  // namespace
}  // namespace tolvex
