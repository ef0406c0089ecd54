/*
 * Turns the program's arguments into StartOptions or a CmdlineExit, and builds the argument and
 * environment strings for a self-update re-launch. parse_command_line first seeds the options with
 * the environment copies of the key and code. It then walks the arguments from index 1, applying
 * each flag through the kFlags table until the first non-flag. check_start_options then refuses
 * bad combinations in a fixed order. relaunch_arguments and relaunch_environment fill ExecStrings,
 * which own their strings, wipe them when destroyed and build the null-terminated pointer array
 * execve needs.
 */
#include "app/cmdline.h"

#include <array>
#include <cstring>

#include "app/validate.h"
#include "base/build_config.h"
#include "sys/shell.h"

namespace tolvex {

namespace {

// The kind decides how a value is taken: a bool flag reads only an inline "=value", while a string
// flag may also consume the next argument.
enum class FlagKind { kBool, kString };

// In every row only the setter that matches kind is non-null, and apply_flag calls only that one;
// default_shown is printed only for string flags.
struct Flag {
  std::string_view name;
  FlagKind kind;
  std::string_view default_shown;
  std::string_view help;
  void (*set_bool)(StartOptions&, bool) = nullptr;
  void (*set_string)(StartOptions&, std::string_view) = nullptr;
};

// Assigns a secret without leaving a copy of it in a temporary.
void set_secret(SecretString& target, std::string_view value) { target.assign(std::string(value)); }

// In the order of the usage text.
const std::array<Flag, 15> kFlags = {{
    {"auto", FlagKind::kBool, "",
     "跳过所有询问：配对时不弹同意窗口（直接同意）、启动时不问。权限默认 full（完全控制），可以和 -mode 一起用另选，如 -y -mode confirm。tolvex:// 链接带来的协助码不受影响，照样要本机同意",
     [](StartOptions& o, bool v) { o.auto_flag = v; }},
    {"bind", FlagKind::kString, "",
     "专属绑定 ID（12 个字母或数字，像 K7QF-2M9X-HT4C，在网页控制台「设备与密钥」里复制；以前 tvb_ 开头的也认）：用它直接注册成那个账号的长期设备，不用协助码；拿到的设备密钥存下来，以后启动不用再带 -bind。同一台电脑重复运行不会多出设备。不能和 -key、-code 一起用",
     nullptr, [](StartOptions& o, std::string_view v) { set_secret(o.bind, v); }},
    {"code", FlagKind::kString, "",
     "协助码：技术人员给的 9 位数字，直接配对，不打开页面（也可用环境变量 TOLVEX_CODE）。不能和 -key 一起用",
     nullptr,
     [](StartOptions& o, std::string_view v) {
       // Clearing the flag records that the code now comes from the command line, even when the
       // text equals the environment copy.
       set_secret(o.code, v);
       o.code_from_env = false;
     }},
    {"key", FlagKind::kString, "",
     "这台设备的密钥，在网页控制台「添加设备」时生成（也可用环境变量 TOLVEX_AGENT_KEY）", nullptr,
     [](StartOptions& o, std::string_view v) {
       // As with -code, an explicit -key clears key_from_env.
       set_secret(o.key, v);
       o.key_from_env = false;
     }},
    {"mode", FlagKind::kString, "full",
     "权限模式：full=完全控制  confirm=执行命令/写文件前在本机确认  readonly=只读。给了的话配对时不再让客户选权限（同意窗口里只写出来）",
     nullptr,
     [](StartOptions& o, std::string_view v) {
       // mode_given is set even for "full", so mode_fixed can tell an explicit choice from the
       // default.
       o.mode = v;
       o.mode_given = true;
     }},
    {"name", FlagKind::kString, "", "设备显示名（默认用主机名）", nullptr,
     [](StartOptions& o, std::string_view v) { o.name = v; }},
    {"no-browser", FlagKind::kBool, "", "不打开本机页面，配对时改在这个窗口里操作",
     [](StartOptions& o, bool v) { o.no_browser = v; }},
    {"server", FlagKind::kString, "", "", nullptr,
     [](StartOptions& o, std::string_view v) { o.server = v; }},
    {"state", FlagKind::kString, "",
     "保存设备号和配对密钥的文件（默认在用户配置目录下的 tolvex/agent.json；Windows 上用 -bind 装的在 %ProgramData%\\Tolvex\\agent.json）",
     nullptr, [](StartOptions& o, std::string_view v) { o.state = v; }},
    {"su-ack", FlagKind::kString, "", "内部参数：自动更新时旧进程等的确认文件", nullptr,
     [](StartOptions& o, std::string_view v) { o.su_ack = v; }},
    {"su-child", FlagKind::kBool, "", "内部参数：我是自动更新起来的新进程（不开页面、不问问题）",
     [](StartOptions& o, bool v) { o.su_child = v; }},
    {"su-old", FlagKind::kString, "", "内部参数：自动更新时旧版本的备份文件，连上服务器后删掉", nullptr,
     [](StartOptions& o, std::string_view v) { o.su_old = v; }},
    {"unattended", FlagKind::kBool, "",
     "无人值守：跳过本机的各种询问（同 -y），用 -bind 注册时权限默认「直接操作」（full），存在这台电脑上；之后在网页的「设备设置」里照样能改回「操作前询问」。托盘图标和“正在被远程操作”的提示照常显示，不能隐藏",
     [](StartOptions& o, bool v) { o.unattended = v; }},
    {"version", FlagKind::kBool, "", "显示版本号", [](StartOptions& o, bool v) { o.version = v; }},
    {"y", FlagKind::kBool, "", "同 -auto（也可以写成 --y）", [](StartOptions& o, bool v) { o.y = v; }},
}};

// Appended after the reason in start_failure_text.
constexpr std::string_view kUsageLine =
    "用法: tolvex-agent [-key <设备接入密钥>] [-code <协助码>] [-bind <绑定 ID> [-unattended]] "
    "[-mode full|confirm|readonly]\n";

// Linear search by name without dashes; "h" and "help" are not in the table and are handled by
// apply_flag.
const Flag* find_flag(std::string_view name) {
  for (const Flag& flag : kFlags) {
    if (flag.name == name) return &flag;
  }
  return nullptr;
}

// Hides the internal su- flags and -server from the usage text; they are still parsed.
bool listed_in_usage(const Flag& flag) {
  return flag.name.substr(0, 3) != "su-" && flag.name != "autostart" && flag.name != "server";
}

// Only these exact spellings are accepted, so "-y=yes" or "-y=tRUE" returns nullopt and becomes a
// flag error.
std::optional<bool> parse_bool(std::string_view value) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kPairs = {{
      {"1", "0"}, {"t", "f"}, {"T", "F"}, {"TRUE", "FALSE"}, {"true", "false"}, {"True", "False"}}};
  for (const auto& [yes, no] : kPairs) {
    if (value == yes) return true;
    if (value == no) return false;
  }
  return std::nullopt;
}

// Per the header, a flag error exits 2 after the message and the usage text.
CmdlineExit flag_error(std::string message) {
  return CmdlineExit{CmdlineExit::Kind::kFlagError, std::move(message)};
}

// The reason is later wrapped by start_failure_text; this also exits 2.
CmdlineExit start_failure(std::string reason) {
  return CmdlineExit{CmdlineExit::Kind::kStartFailure, std::move(reason)};
}

// The environment copies go in first so that a later -key or -code overwrites them and clears the
// _from_env marker.
StartOptions initial_options(const EnvValues& env) {
  StartOptions options;
  if (env.key) {
    options.key = *env.key;
    options.key_from_env = true;
  }
  if (env.code) {
    options.code = *env.code;
    options.code_from_env = true;
  }
  return options;
}

// Applies one flag argument (arg, which starts with '-' and is not "--").
// next is the index of the following argument; a string flag without an
// inline value consumes it. Returns an exit when parsing must stop.
std::optional<CmdlineExit> apply_flag(StartOptions& options, const std::vector<std::string>& args,
                                      size_t& next, std::string_view arg) {
  // One or two dashes are equivalent: "--name=x" and "-name=x" both give body "name=x". The caller
  // guarantees at least two characters, so arg[1] exists.
  std::string_view body = arg.substr(arg[1] == '-' ? 2 : 1);
  // Rejects forms such as "---x" and "-=x".
  if (body.empty() || body[0] == '-' || body[0] == '=') {
    return flag_error("bad flag syntax: " + std::string(arg) + "\n");
  }
  // The name runs up to the first '=': "-mode=confirm" gives name "mode" and value "confirm", and
  // "-mode=" gives an empty inline value.
  const size_t eq = body.find('=', 1);
  const std::string_view name = body.substr(0, eq);
  const std::optional<std::string_view> inline_value =
      eq == std::string_view::npos ? std::nullopt : std::optional(body.substr(eq + 1));
  const Flag* flag = find_flag(name);
  if (flag == nullptr) {
    if (name == "h" || name == "help") return CmdlineExit{CmdlineExit::Kind::kHelp, ""};
    return flag_error("flag provided but not defined: -" + std::string(name) + "\n");
  }
  if (flag->kind == FlagKind::kBool) {
    // A bare bool flag means true; "-y false" sets y and leaves "false", which then ends parsing
    // as a non-flag.
    const std::optional<bool> value = inline_value ? parse_bool(*inline_value) : true;
    if (!value) {
      return flag_error("invalid boolean value " + quoted_form(*inline_value) + " for -" + std::string(name) +
                        ": parse error\n");
    }
    flag->set_bool(options, *value);
    return std::nullopt;
  }
  // The next argument is taken even if it starts with '-', so "-name -y" sets the name to "-y".
  if (inline_value) {
    flag->set_string(options, *inline_value);
  } else if (next < args.size()) {
    flag->set_string(options, args[next++]);
  } else {
    return flag_error("flag needs an argument: -" + std::string(name) + "\n");
  }
  return std::nullopt;
}

bool known_mode(std::string_view mode) { return mode == "full" || mode == "confirm" || mode == "readonly"; }

// Skipped for a self-update child. A key from TOLVEX_AGENT_KEY also counts as a key here, and the
// conflict check runs before the format check.
std::optional<CmdlineExit> check_binding(const StartOptions& options) {
  if (options.su_child || options.bind.empty()) return std::nullopt;
  if (!options.key.empty() || !options.link_code.empty() || !options.code.empty()) {
    return start_failure(
        "-bind 不能和 -key、-code、tolvex:// 链接一起用：-bind 是用账号的绑定 ID 注册这台电脑，二选一");
  }
  if (!normalize_binding_id(options.bind.str())) {
    return start_failure(
        "-bind 的绑定 ID 格式不对：应该是 12 个字母或数字，像 K7QF-2M9X-HT4C（以前 tvb_ "
        "开头的也认）。请从网页控制台的「设备与密钥」里复制安装命令");
  }
  return std::nullopt;
}

// A self-update child drops its code at start-up, so it counts as having
// none here too.
std::optional<CmdlineExit> check_key_and_code(const StartOptions& options) {
  // A code taken from TOLVEX_CODE is checked the same way as one given by -code.
  if (options.su_child || options.code.empty()) return std::nullopt;
  if (!options.key.empty()) {
    return start_failure(
        "-key 和 -code 不能同时给：-key 是这台设备已有的密钥，-code 是技术人员给的协助码，二选一");
  }
  if (!normalize_assist_code(options.code.str())) {
    return start_failure("协助码应该是 9 位数字（空格和短横线可以有）");
  }
  return std::nullopt;
}

// reserve gives the entry its final size up front, so appending leaves no earlier buffer behind;
// the local copy is wiped once push has stored its own.
void append_env_entry(ExecStrings& out, std::string_view name, std::string_view value) {
  std::string entry;
  entry.reserve(name.size() + 1 + value.size());
  entry.append(name).append("=").append(value);
  out.push(entry);
  secure_wipe(entry);
}

// Requires '=' right after the name, so an entry such as "TOLVEX_CODEX=1" is not matched. strncmp
// fails on a shorter entry before the '=' test reads past it.
bool env_entry_named(const char* entry, std::string_view name) {
  return std::strncmp(entry, name.data(), name.size()) == 0 && entry[name.size()] == '=';
}

}  // namespace

// Each listed flag gives "  -name [string]", then a tab-indented help line and, for string flags
// with one, "(default ...)".
std::string usage_text(std::string_view program) {
  std::string out = "Usage of ";
  out.append(program).append(":\n");
  for (const Flag& flag : kFlags) {
    if (!listed_in_usage(flag)) continue;
    out.append("  -").append(flag.name);
    if (flag.kind == FlagKind::kString) out.append(" string");
    out.append("\n    \t").append(flag.help);
    if (flag.kind == FlagKind::kString && !flag.default_shown.empty()) {
      out.append(" (default ").append(quoted_form(flag.default_shown)).append(")");
    }
    out.push_back('\n');
  }
  return out;
}

std::optional<bool> parse_bool_flag_value(std::string_view value) { return parse_bool(value); }

std::string start_failure_text(std::string_view reason) {
  std::string out = "启动失败: ";
  out.append(reason).append("\n").append(kUsageLine);
  return out;
}

std::string unknown_mode_text(std::string_view mode) {
  return "未知的权限模式 " + quoted_form(mode) + "（可选 full / confirm / readonly）";
}

// Parsing stops at a lone "-", at a non-dash argument or at "--"; later arguments are ignored
// here.
CmdlineResult parse_flags(const std::vector<std::string>& args, const EnvValues& env) {
  StartOptions options = initial_options(env);
  size_t next = 1;
  while (next < args.size()) {
    const std::string& arg = args[next];
    if (arg.size() < 2 || arg[0] != '-' || arg == "--") break;
    ++next;
    if (std::optional<CmdlineExit> exit = apply_flag(options, args, next, arg)) return *exit;
  }
  return options;
}

std::optional<CmdlineExit> check_start_options(StartOptions& options, const std::vector<std::string>& args) {
  // Checked first, so -version prints the version even alongside flags that would otherwise be
  // refused.
  if (options.version) return CmdlineExit{CmdlineExit::Kind::kVersion, std::string(build::kVersion) + "\n"};
  options.link_code.clear();
  if (args.size() >= 2) {
    PairLink link = parse_pair_link(args[1]);
    if (link.kind == PairLinkKind::kValid) options.link_code = std::move(link.code);
  }
  // Only a self-update child may carry -server, which relaunch_arguments passes on.
  if (!options.su_child && !options.server.empty()) {
    return start_failure(
        "发布版不支持 -server 参数：请从技术人员给的网页下载专用的“tolvex.exe”再运行（不用带 -server）");
  }
  if (!options.mode.empty() && !known_mode(options.mode)) return start_failure(unknown_mode_text(options.mode));
  if (std::optional<CmdlineExit> exit = check_binding(options)) return exit;
  return check_key_and_code(options);
}

CmdlineResult parse_command_line(const std::vector<std::string>& args, const EnvValues& env) {
  CmdlineResult result = parse_flags(args, env);
  if (auto* options = std::get_if<StartOptions>(&result)) {
    if (std::optional<CmdlineExit> exit = check_start_options(*options, args)) return *exit;
  }
  return result;
}

// Wipes every owned copy, since an environment built here carries the device key.
ExecStrings::~ExecStrings() {
  for (std::string& item : items_) secure_wipe(item);
}

// Clearing the pointer array makes sure no array from before the push, whose entries may point
// into moved strings, can be reused.
void ExecStrings::push(std::string_view item) {
  items_.emplace_back(item);
  pointers_.clear();
}

// Rebuilt on each call from the current items, with a trailing null entry as execve expects.
char* const* ExecStrings::pointers() {
  pointers_.clear();
  for (std::string& item : items_) pointers_.push_back(item.data());
  pointers_.push_back(nullptr);
  return pointers_.data();
}

// Key, code and bind are never put on the argument line; the key reaches the child through
// relaunch_environment.
ExecStrings relaunch_arguments(std::string_view program, const StartOptions& options) {
  ExecStrings out;
  out.push(program);
  const std::pair<std::string_view, const std::string*> valued[] = {
      {"-server", &options.server}, {"-mode", &options.mode}, {"-name", &options.name}, {"-state", &options.state}};
  for (const auto& [flag, value] : valued) {
    if (value->empty()) continue;
    out.push(flag);
    out.push(*value);
  }
  // -auto, -y and -unattended all collapse into a single -y.
  if (options.auto_consent()) out.push("-y");
  if (options.no_browser) out.push("-no-browser");
  out.push("-su-child");
  if (!options.su_old.empty()) {
    out.push("-su-old");
    out.push(options.su_old);
  }
  if (!options.su_ack.empty()) {
    out.push("-su-ack");
    out.push(options.su_ack);
  }
  return out;
}

// Drops any inherited key, code and server variables, then appends the given key last, so the
// child sees exactly one TOLVEX_AGENT_KEY.
ExecStrings relaunch_environment(const char* const* env, std::string_view key) {
  ExecStrings out;
  for (; env != nullptr && *env != nullptr; ++env) {
    if (env_entry_named(*env, "TOLVEX_AGENT_KEY") || env_entry_named(*env, "TOLVEX_CODE") ||
        env_entry_named(*env, "TOLVEX_SERVER")) {
      continue;
    }
    out.push(*env);
  }
  append_env_entry(out, "TOLVEX_AGENT_KEY", key);
  return out;
}

}  // namespace tolvex
