#include "instance/instance_args.h"

#include <array>

#include "state/state_file.h"

namespace tolvex {
namespace {

constexpr std::array<std::string_view, 8> kValueFlags = {"name",  "mode",   "code",   "key",
                                                         "bind",  "state",  "su-old", "su-ack"};
constexpr std::array<std::string_view, 5> kHelperFlags = {"ui-helper", "desk-helper", "pty-ctrlc",
                                                          "conscr-host", "version"};

struct FlagArg {
  std::string_view name;
  std::optional<std::string_view> value;  // inline "=value"
};

// "-name", "--name", "-name=v", "--name=v"; nullopt for anything else.
std::optional<FlagArg> split_flag(std::string_view arg) {
  if (arg.size() < 2 || arg[0] != '-') return std::nullopt;
  std::string_view body = arg.substr(arg[1] == '-' ? 2 : 1);
  if (body.empty()) return std::nullopt;
  const size_t eq = body.find('=');
  FlagArg flag{body.substr(0, eq), std::nullopt};
  if (eq != std::string_view::npos) flag.value = body.substr(eq + 1);
  return flag;
}

bool listed(std::string_view name, const auto& list) {
  for (std::string_view item : list) {
    if (item == name) return true;
  }
  return false;
}

bool helper_flag(std::string_view name) {
  return name.substr(0, 7) == "service" || name.substr(0, 4) == "svc-" || name == "h" ||
         name == "help" || listed(name, kHelperFlags);
}

bool has_control(std::string_view text) {
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) return true;
  }
  return false;
}

struct BoolFlag {
  std::string_view name;
  std::string_view error;
};

constexpr std::array<BoolFlag, 7> kBoolFlags = {{
    {"y", "-y 布尔参数格式不正确"},
    {"auto", "-auto 布尔参数格式不正确"},
    {"unattended", "-unattended 布尔参数格式不正确"},
    {"no-browser", "-no-browser 布尔参数格式不正确"},
    {"show", "-show 布尔参数格式不正确"},
    {"web", "-web 布尔参数格式不正确"},
    {"autostart", "-autostart 布尔参数格式不正确"},
}};

const BoolFlag* find_bool(std::string_view name) {
  for (const BoolFlag& flag : kBoolFlags) {
    if (flag.name == name) return &flag;
  }
  return nullptr;
}

// What the scan collects before the combinations are checked.
struct Collected {
  LiveRequest request;
  bool y = false;
  bool auto_flag = false;
};

void set_bool(Collected& c, std::string_view name, bool v) {
  if (name == "y") c.y = v;
  if (name == "auto") c.auto_flag = v;
  if (name == "unattended") c.request.unattended = v;
  if (name == "no-browser") c.request.no_browser = v;
  if (name == "show") c.request.show = v;
  if (name == "web") c.request.web = v;
}

std::optional<std::string> set_string(Collected& c, std::string_view name, std::optional<std::string_view> value,
                                      const ArgumentRules& rules) {
  LiveRequest& r = c.request;
  const std::string_view v = value.value_or(std::string_view());
  if (name == "name") {
    if (!value) return "-name 缺少参数值";
    if (v.size() > kLiveNameMax || has_control(v)) return "-name 设备名过长或包含非法控制字符";
    r.name.emplace(v);
  } else if (name == "mode") {
    if (!is_permission_mode(v)) return "-mode 只支持 full、confirm 或 readonly";
    r.mode.emplace(v);
  } else if (name == "code") {
    std::optional<SecretString> code = rules.ids.assist_code ? rules.ids.assist_code(v) : std::nullopt;
    if (!code) return "协助码应该是 9 位数字（空格和短横线可以有）";
    r.code = std::move(code);
  } else if (name == "key") {
    std::optional<SecretString> key = normalize_live_key(v);
    if (!key) return "-key 设备密钥格式不正确";
    r.key = std::move(key);
  } else if (name == "bind") {
    std::optional<SecretString> bind = rules.ids.binding_id ? rules.ids.binding_id(v) : std::nullopt;
    if (!bind) return "-bind 的绑定 ID 格式不对：应该是 12 个字母或数字，像 K7QF-2M9X-HT4C";
    r.bind = std::move(bind);
  } else if (v.empty()) {  // state: resolved by the scan of roles, not sent
    return "-state 缺少路径参数";
  }
  return std::nullopt;
}

constexpr std::array<std::string_view, 6> kStringFlags = {"name", "mode", "code", "key", "bind", "state"};

}  // namespace

RoleScan scan_roles(const std::vector<std::string>& args) {
  RoleScan scan;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (arg == "--") break;
    const std::optional<FlagArg> flag = split_flag(arg);
    if (!flag) {
      ++scan.positional;
      continue;
    }
    if (helper_flag(flag->name)) scan.helper_role = true;
    if (flag->name == "su-child") {
      scan.su_child = true;
    } else if (flag->name == "show" && !flag->value) {
      scan.show = true;
    } else if (flag->name == "web" && !flag->value) {
      scan.web = true;
    } else if (flag->name == "autostart" && !flag->value) {
      scan.autostart = true;
    } else {
      scan.other_flags = true;
    }
    if (!flag->value && listed(flag->name, kValueFlags)) {
      if (i + 1 >= args.size()) continue;
      if (flag->name == "state") scan.state = args[i + 1];
      ++i;
    } else if (flag->name == "state") {
      scan.state = std::string(*flag->value);
    }
  }
  return scan;
}

bool takes_part(const RoleScan& scan, bool arg1_is_link) {
  if (scan.su_child) return true;
  if (scan.helper_role) return false;
  return scan.positional == 0 || (scan.positional == 1 && arg1_is_link);
}

Result<LiveRequest> live_request_from_args(const std::vector<std::string>& args, const ArgumentRules& rules) {
  Collected c;
  LinkParse link;
  if (args.size() >= 2 && rules.link) link = rules.link(args[1]);
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (arg == "--") break;
    if (arg.size() < 2 || arg[0] != '-') {
      if (i == 1 && link.kind != LinkKind::kNotLink) continue;
      return Error{"包含不支持的位置参数"};
    }
    const std::optional<FlagArg> flag = split_flag(arg);
    if (!flag || flag->name.empty() || flag->name[0] == '-' || flag->name[0] == '=') {
      return Error{"命令行参数语法不正确"};
    }
    if (const BoolFlag* b = find_bool(flag->name)) {
      std::optional<bool> value = true;
      if (flag->value) value = rules.boolean ? rules.boolean(*flag->value) : std::nullopt;
      if (!value) return Error{std::string(b->error)};
      set_bool(c, flag->name, *value);
      continue;
    }
    if (!listed(flag->name, kStringFlags)) {
      return Error{"不支持的参数：-" + std::string(flag->name)};
    }
    std::optional<std::string_view> value = flag->value;
    if (!value && i + 1 < args.size()) value = args[++i];
    if (std::optional<std::string> error = set_string(c, flag->name, value, rules)) return Error{*error};
  }
  LiveRequest& r = c.request;
  r.auto_consent = c.y || c.auto_flag;
  if (link.kind == LinkKind::kInvalid) return Error{"协议链接里的协助码格式不正确"};
  if (link.kind == LinkKind::kValid) {
    if (r.bind) return Error{"-bind 不能和 tolvex:// 链接一起用"};
    if (!r.key && !r.code) {
      r.code = std::move(link.code);
      r.code_from_link = true;
      r.auto_consent = false;
    }
  }
  if (r.bind && (r.key || r.code)) return Error{"-bind 不能和 -key、-code 一起用，请二选一"};
  if (r.key && r.code) return Error{"-key 和 -code 不能同时使用，请二选一"};
  return std::move(c.request);
}

AnswerOutput answer_output(uint32_t code) {
  switch (code) {
    case kAnswerUpdated: return {"已更新运行中 Tolvex 的参数\n", 1, 0};
    case kAnswerRunning: return {"Tolvex 已在运行\n", 1, 0};
    case kAnswerBusy:
      return {"Tolvex 当前正在协助或验证中，无法应用该参数；请先断开当前协助后再试\n", 2, 1};
    case kAnswerInvalid: return {"参数无效，未修改运行中的 Tolvex\n", 2, 2};
    case kAnswerService:
      return {"系统服务模式下不支持通过普通命令行修改该参数，请通过网页控制台或管理员操作\n", 2, 1};
    case kAnswerFailed: return {"更新运行中 Tolvex 的参数失败\n", 2, 1};
    case kAnswerTooOld:
      return {"当前运行的 Tolvex 版本较旧，不支持通过命令行在线更新参数；请先退出后再启动\n", 2, 1};
    case kAnswerNoPage:
      return {"当前运行中的 Tolvex 没有可打开的本机页面（例如命令行 -key 启动或本地网页已关闭）\n", 2, 1};
  }
  return {"无法更新运行中 Tolvex 的参数\n", 2, 1};
}

}  // namespace tolvex
