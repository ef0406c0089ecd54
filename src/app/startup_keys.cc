// Where the device key comes from: -key or TOLVEX_AGENT_KEY as given, else
// the key an earlier pairing stored, else a binding ID's registration, else
// pairing.
#include "app/startup_runtime.h"
#include "diag/safe_display.h"
#include "diag/console.h"
#include "state/state_file.h"

namespace tolvex {
namespace {

std::string technician_text(const std::string& name) {
  if (name.empty()) return "（未知）";
  std::string out;
  render_remote_text(out, name, RenderMode::kStrict, /*inside_line=*/true);
  return out;
}

// A long-term device keeps the mode stored with it unless -mode was given.
void apply_stored_mode(Runtime& rt) {
  std::string mode;
  {
    MutexLock lock(rt.agent->agent_lock);
    if (!rt.agent->long_term || rt.agent->stored_mode.empty()) return;
    mode = rt.agent->stored_mode;
  }
  if (rt.options.mode_given || mode_changed_live(rt)) return;
  change_mode(rt, mode);
  rt.options.mode = mode;
  log_line("长期设备：权限用上次存下的 %s", mode.c_str());
}

// Uses the stored key; false when there is none.
bool use_stored_key(Runtime& rt) {
  std::string technician;
  {
    MutexLock lock(rt.agent->agent_lock);
    if (rt.agent->stored_key.empty()) return false;
    rt.agent->key = rt.agent->stored_key;
    rt.agent->key_from_state = true;
    technician = rt.agent->technician;
    log_register_secret(rt.agent->key.str());
  }
  if (!rt.file_name_code.empty()) {
    console_write(1,
                  "文件名里带了协助码，但这台电脑上次配对存下了密钥，先用存下的密钥；它失效后会改用"
                  "文件名里的码。\n");
  }
  rt.last_technician = technician;
  console_write(
      1, "使用上次配对保存的密钥连接（上次的技术员：" + technician_text(technician) + "）。\n");
  apply_stored_mode(rt);
  return true;
}

// A stored long-term key makes a binding ID unnecessary.
bool already_bound(Runtime& rt) {
  MutexLock lock(rt.agent->agent_lock);
  return rt.agent->long_term && rt.agent->key.str() == rt.agent->stored_key.str();
}

}  // namespace

std::string_view key_source_text(KeySource source) {
  switch (source) {
    case KeySource::kEnvironment:
      return "环境变量 TOLVEX_AGENT_KEY";
    case KeySource::kCommandLine:
      return "-key 参数";
    case KeySource::kBound:
      return "刚用绑定 ID 注册拿到的";
    case KeySource::kStored:
      return "上次配对存下的";
    case KeySource::kNoneWithCode:
      return "没有，用协助码配对";
    case KeySource::kNone:
      return "没有，要配对";
  }
  return "";
}

std::optional<int> choose_key(Runtime& rt) {
  const StartOptions& o = rt.options;
  bool has_key = false;
  {
    MutexLock lock(rt.agent->agent_lock);
    has_key = !rt.agent->key.empty();
  }
  if (has_key) {
    rt.key_source = o.key_from_env ? KeySource::kEnvironment : KeySource::kCommandLine;
  } else if (!o.code.empty()) {
    rt.pairing_needed = true;
    rt.key_source = KeySource::kNoneWithCode;
  } else if (use_stored_key(rt)) {
    rt.key_source = KeySource::kStored;
    if (!o.bind.empty() && already_bound(rt)) {
      console_write(1, "这台电脑已经绑定过（长期设备），用存下的密钥连接，不再用绑定 ID。\n");
      log_line("-bind: 已经是长期设备，用存下的密钥，不再绑定");
    } else if (!o.bind.empty()) {
      if (auto code = bind_registration(rt)) return code;
    }
  } else if (!o.bind.empty()) {
    if (auto code = bind_registration(rt)) return code;
  } else {
    rt.pairing_needed = true;
  }
  log_line("接入密钥: %s", std::string(key_source_text(rt.key_source)).c_str());
  return std::nullopt;
}

}  // namespace tolvex
