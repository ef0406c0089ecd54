// The settings list: exact bytes for the snapshots that change its shape,
// and every list is one JSON object.
#include <gtest/gtest.h>

#include "json/json.h"
#include "settings/catalogue.h"

namespace tolvex {
namespace {

// Confirm mode, no escalation, official origin. The cases copy it and change a few fields.
SettingsSnapshot official() {
  SettingsSnapshot s;
  s.mode = PermissionMode::kConfirm;
  s.base_mode = PermissionMode::kConfirm;
  s.server_address = "https://assist.example";
  s.official = true;
  s.origin_source = "内置默认地址";
  return s;
}

TEST(SettingsList, ExactTexts) {
  struct Case {
    const char* what;
    SettingsSnapshot snapshot;
    std::string list;
  };
  // Changes origin, local web, auto update and mode together, so every item's value differs from
  // the official case.
  SettingsSnapshot other = official();
  other.official = false;
  other.origin_source.clear();
  other.local_web_on = false;
  other.auto_update = true;
  other.mode = PermissionMode::kReadonly;
  SettingsSnapshot escalated = official();
  escalated.mode = PermissionMode::kFull;
  escalated.escalation_active = true;
  escalated.long_term_with_mode = true;
  SettingsSnapshot long_term = official();
  long_term.long_term_with_mode = true;
  // On the official origin the server value is empty and official and source are added; on another
  // origin the address is shown without them. A mode note appears only for escalation or
  // long-term, and the escalated case shows both, escalation first. With tray_shown and
  // pause_allowed left unset, neither item is listed.
  const Case cases[] = {
      {"official origin", official(),
       R"({"v":1,"items":[{"key":"mode","value":"confirm","editable":true},)"
       R"({"key":"local_web","value":"on","editable":true},)"
       R"({"key":"server","value":"","editable":false,"official":true,"source":"内置默认地址"},)"
       R"({"key":"auto_update","value":"off","editable":false}]})"},
      {"other origin", other,
       R"({"v":1,"items":[{"key":"mode","value":"readonly","editable":true},)"
       R"({"key":"local_web","value":"off","editable":true},)"
       R"({"key":"server","value":"https://assist.example","editable":false},)"
       R"({"key":"auto_update","value":"on","editable":false}]})"},
      {"escalated long-term device", escalated,
       R"({"v":1,"items":[{"key":"mode","value":"full","editable":true,"note":")"
       "客户在本机点了「本次协助都允许」：这次协助临时是「直接操作」，协助结束（或 30 分钟没有远程操作）后恢复为「操作前询问」。"
       "长期设备：权限存在这台电脑上，被控端重启后照旧（启动时带了 -mode 的那一次按 -mode）。"
       R"("},{"key":"local_web","value":"on","editable":true},)"
       R"({"key":"server","value":"","editable":false,"official":true,"source":"内置默认地址"},)"
       R"({"key":"auto_update","value":"off","editable":false}]})"},
      {"long-term device", long_term,
       R"({"v":1,"items":[{"key":"mode","value":"confirm","editable":true,"note":")"
       "长期设备：权限存在这台电脑上，被控端重启后照旧（启动时带了 -mode 的那一次按 -mode）。"
       R"("},{"key":"local_web","value":"on","editable":true},)"
       R"({"key":"server","value":"","editable":false,"official":true,"source":"内置默认地址"},)"
       R"({"key":"auto_update","value":"off","editable":false}]})"},
  };
  for (const Case& c : cases) {
    const std::string list = settings_list_json(c.snapshot);
    EXPECT_EQ(list, c.list) << c.what;
    // Besides the exact bytes, each list must parse with an object root, so the quoting inside the
    // long notes is checked too.
    Result<json_document> parsed = json_parse(list);
    ASSERT_TRUE(parsed.ok()) << c.what << ": " << parsed.message();
    EXPECT_TRUE(parsed->root().is_object());
  }
}

TEST(SettingsList, KnownTrayAndPauseAreListedInCatalogueOrder) {
  SettingsSnapshot s = official();
  // Setting both makes the items appear: tray_shown false reads as hidden, pause_allowed true as
  // on.
  s.tray_shown = false;
  s.pause_allowed = true;
  const std::string list = settings_list_json(s);
  EXPECT_NE(list.find(R"({"key":"mode")"), std::string::npos);
  const size_t tray = list.find(R"({"key":"tray","value":"hidden","editable":true})");
  const size_t web = list.find(R"({"key":"local_web")");
  const size_t pause = list.find(R"({"key":"allow_pause","value":"on","editable":true})");
  ASSERT_NE(tray, std::string::npos);
  ASSERT_NE(pause, std::string::npos);
  // The expected order is mode, tray, local_web, allow_pause.
  EXPECT_LT(tray, web);
  EXPECT_LT(web, pause);
  EXPECT_TRUE(json_parse(list).ok());
}

TEST(SettingsCatalogue, OptionsRunFromRestrictiveToPermissive) {
  const SettingEntry* mode = find_setting("mode");
  ASSERT_NE(mode, nullptr);
  // option_index returns an empty optional when nothing matches, and matching is case-sensitive,
  // so Full is not found.
  EXPECT_EQ(option_index(*mode, "readonly"), 0u);
  EXPECT_EQ(option_index(*mode, "full"), 2u);
  EXPECT_FALSE(option_index(*mode, "Full"));
  EXPECT_EQ(option_index(*find_setting("local_web"), "off"), 0u);
  EXPECT_EQ(option_index(*find_setting("allow_pause"), "on"), 0u);
  // server appears in the list but has no catalogue entry, so find_setting gives null.
  EXPECT_EQ(find_setting("server"), nullptr);
  // With tray_shown and pause_allowed unset, current_setting has no value for them.
  EXPECT_FALSE(current_setting(official(), "tray"));
  EXPECT_FALSE(current_setting(official(), "allow_pause"));
}

}  // namespace
}  // namespace tolvex
