#include "settings/catalogue.h"

#include <array>

#include "json/json.h"
#include "json/strbuf.h"

namespace tolvex {
namespace {

constexpr SettingOption kModeOptions[] = {
    {"readonly", "只让对方看，不能改", "对方只能看屏幕和文件，不能执行命令，也不能改动任何东西。"},
    {"confirm", "操作前询问", "对方要执行命令、写文件，都会先在这台电脑上问你，你同意了才做。"},
    {"full", "允许对方直接操作，不再询问", "对方可以直接执行命令、修改文件，不会再询问你。只给你信任的人。"},
};
constexpr SettingOption kTrayOptions[] = {
    {"shown", "显示", "任务栏右下角显示 Tolvex 的图标，你随时看得到有没有人在协助、可以从那里断开。"},
    {"hidden", "隐藏", "任务栏右下角不再显示 Tolvex 的图标，你不容易看出 Tolvex 正在运行、有没有人在连。"},
};
constexpr SettingOption kLocalWebOptions[] = {
    {"off", "关闭", "不监听本地网页端口，关闭后会立即停止 127.6.6.6 上的本地网页监听。"},
    {"on", "开启", "允许按需在 127.6.6.6 监听本地网页，客户可通过本机浏览器打开本地网页界面。"},
};
constexpr SettingOption kPauseOptions[] = {
    {"on", "允许本机用户暂停", "坐在这台电脑前的人可以随时从托盘暂停远程协助；本机暂停期间网页端不能强行恢复。"},
    {"off", "禁止本机用户暂停",
     "普通用户不能在电脑托盘暂停远程协助（放宽操作，需要客户本机确认并通过管理员 UAC）。"},
};

constexpr std::array<SettingEntry, 4> kCatalogue = {{
    {"mode", "权限", kModeOptions},
    {"tray", "托盘图标", kTrayOptions},
    {"local_web", "本地网页", kLocalWebOptions},
    {"allow_pause", "允许本机用户暂停", kPauseOptions},
}};

constexpr std::string_view kEscalationNote =
    "客户在本机点了「本次协助都允许」：这次协助临时是「直接操作」，协助结束（或 30 "
    "分钟没有远程操作）后恢复为「操作前询问」。";
constexpr std::string_view kLongTermNote =
    "长期设备：权限存在这台电脑上，被控端重启后照旧（启动时带了 -mode 的那一次按 -mode）。";

void begin_item(strbuf& out, bool& first, std::string_view key, std::string_view value, bool editable) {
  if (!first) out.append(",");
  first = false;
  out.append("{\"key\":");
  json_write_string(out, key);
  out.append(",\"value\":");
  json_write_string(out, value);
  out.append(editable ? ",\"editable\":true" : ",\"editable\":false");
}

void mode_item(strbuf& out, bool& first, const SettingsSnapshot& s) {
  begin_item(out, first, "mode", mode_name(s.mode), true);
  std::string note;
  if (s.escalation_active) note = std::string(kEscalationNote);
  if (s.long_term_with_mode) note += kLongTermNote;
  if (!note.empty()) {
    out.append(",\"note\":");
    json_write_string(out, note);
  }
  out.append("}");
}

void server_item(strbuf& out, bool& first, const SettingsSnapshot& s) {
  begin_item(out, first, "server", s.official ? std::string_view() : std::string_view(s.server_address), false);
  if (s.official) out.append(",\"official\":true");
  if (!s.origin_source.empty()) {
    out.append(",\"source\":");
    json_write_string(out, s.origin_source);
  }
  out.append("}");
}

}  // namespace

const SettingEntry* find_setting(std::string_view key) {
  for (const SettingEntry& entry : kCatalogue) {
    if (entry.key == key) return &entry;
  }
  return nullptr;
}

std::optional<size_t> option_index(const SettingEntry& entry, std::string_view value) {
  for (size_t i = 0; i < entry.options.size(); ++i) {
    if (entry.options[i].value == value) return i;
  }
  return std::nullopt;
}

std::optional<std::string> current_setting(const SettingsSnapshot& s, std::string_view key) {
  if (key == "mode") return std::string(mode_name(s.mode));
  if (key == "local_web") return std::string(s.local_web_on ? "on" : "off");
  if (key == "tray" && s.tray_shown) return std::string(*s.tray_shown ? "shown" : "hidden");
  if (key == "allow_pause" && s.pause_allowed) return std::string(*s.pause_allowed ? "on" : "off");
  return std::nullopt;
}

std::string settings_list_json(const SettingsSnapshot& s) {
  strbuf out;
  out.append("{\"v\":1,\"items\":[");
  bool first = true;
  mode_item(out, first, s);
  if (auto tray = current_setting(s, "tray")) {
    begin_item(out, first, "tray", *tray, true);
    out.append("}");
  }
  begin_item(out, first, "local_web", s.local_web_on ? "on" : "off", true);
  out.append("}");
  if (auto pause = current_setting(s, "allow_pause")) {
    begin_item(out, first, "allow_pause", *pause, true);
    out.append("}");
  }
  server_item(out, first, s);
  begin_item(out, first, "auto_update", s.auto_update ? "on" : "off", false);
  out.append("}");
  // Closed as "]}": the array, then the object.
  out.append("]}");
  return std::string(out.view());
}

std::string_view outcome_text(std::string_view outcome) {
  if (outcome == "applied") return "已生效";
  if (outcome == "unchanged") return "本来就是这样，没有变化";
  if (outcome == "declined") return "客户拒绝了，没有改";
  if (outcome == "timeout") return "没有人回答，按拒绝处理，没有改";
  if (outcome == "unavailable") return "本机没法询问，按拒绝处理，没有改";
  if (outcome == "failed") return "没有改成";
  return "";
}

std::string_view keep_outcome_text(std::string_view outcome) {
  if (outcome == "agreed") return "客户在本机点了同意（等服务器转成长期设备）";
  if (outcome == "declined") return "客户拒绝了，还是临时协助";
  if (outcome == "timeout") return "没有人回答，按拒绝处理，还是临时协助";
  if (outcome == "unavailable") return "本机没法询问，按拒绝处理，还是临时协助";
  if (outcome == "already") return "这台电脑已经是长期设备，没有再问";
  return "";
}

}  // namespace tolvex
