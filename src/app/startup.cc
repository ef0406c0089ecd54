// The start-up sequence up to the key selection: state file, server origin,
// agent, embedded marker, TLS. Every refusal here is a start failure.
#include "app/startup.h"

#include "app/startup_runtime.h"
#include "app/startup_update.h"
#include "app/validate.h"
#include "base/build_config.h"
#include "diag/console.h"
#include "diag/terminal_size.h"
#include "net/tls.h"
#include "state/state_file.h"

namespace tolvex {
namespace {

// Refusal used by settle_code when a key and a code both remain after the link code has been
// applied.
constexpr std::string_view kKeyWithCode =
    "-key 和 -code 不能同时给：-key 是这台设备已有的密钥，-code 是技术人员给的协助码，二选一";

// Hands the start-up lines to the diagnostic log (off in this build) and
// registers the secrets the options carry.
void log_start(const Runtime& rt) {
  const StartOptions& o = rt.options;
  // Only non-empty secrets are registered; the bind value is registered again after normalisation
  // in check_binding.
  for (const SecretString* secret : {&o.key, &o.code, &o.bind, &o.link_code}) {
    if (!secret->empty()) log_register_secret(secret->str());
  }
  // With an empty commit string, both the label and the value print as nothing.
  const bool commit = build::kBuildCommit[0] != '\0';
  log_line("启动 tolvex-agent v%s 发布版%s%s，程序 %s", build::kVersion, commit ? " 提交 " : "",
           build::kBuildCommit, rt.args.program().c_str());
  log_line("启动方式: %s%s；环境变量 TOLVEX_AGENT_KEY %s，TOLVEX_CODE %s",
           o.su_child ? "自动更新" : "手动", o.auto_consent() ? "，自动同意" : "",
           o.key_from_env ? "有" : "没有", o.code_from_env ? "有" : "没有");
}

// The binding ID once more, against the instance's link code; then
// normalised. A self-update child never binds.
std::optional<int> check_binding(Runtime& rt) {
  StartOptions& o = rt.options;
  // Clearing first means a self-update child never reaches the conflict or format checks below.
  if (o.su_child) o.bind.clear();
  if (o.bind.empty()) return std::nullopt;
  // Checked on the raw options: the link code has not yet been copied into the code.
  if (!o.key.empty() || !o.code.empty() || !o.link_code.empty()) {
    return start_failure(
        "-bind 不能和 -key、-code、tolvex:// 链接一起用：-bind 是用账号的绑定 ID "
        "注册这台电脑，二选一");
  }
  std::optional<SecretString> normal = normalize_binding_id(o.bind.str());
  if (!normal)
    return start_failure(
        "-bind 的绑定 ID 格式不对：应该是 12 个字母或数字，像 K7QF-2M9X-HT4C（以前 tvb_ "
        "开头的也认）。请从网页控制台的「设备与密钥」里复制安装命令");
  // The normalised form may differ from the raw text registered in log_start, so it is registered
  // too.
  o.bind = std::move(*normal);
  log_register_secret(o.bind.str());
  return std::nullopt;
}

std::optional<int> locate_state_file(Runtime& rt) {
  Result<std::string> path = state_file_location(rt.options.state);
  if (!path.ok()) return start_failure(path.message());
  // Later steps, create_agent included, see the resolved path rather than the option as given.
  rt.options.state = std::move(path.value());
  return std::nullopt;
}

std::optional<int> settle_code(Runtime& rt) {
  StartOptions& o = rt.options;
  if (o.su_child) o.code.clear();
  // A link code takes the place of any -code value, but only when there is no key and this is not
  // a self-update child; with a key, the link code is left unused.
  if (o.key.empty() && !o.su_child && !o.link_code.empty()) {
    o.code = o.link_code;
    rt.code_from_link = true;
  }
  if (!o.key.empty() && !o.code.empty()) return start_failure(kKeyWithCode);
  return std::nullopt;
}

std::optional<int> settle_origin(Runtime& rt) {
  const StartOptions& o = rt.options;
  const std::optional<std::string> stored = read_stored_marker(o.state);
  OriginInputs in;
  in.server_flag = o.server;
  in.self_update_child = o.su_child;
  in.previous_program_path = o.su_old;
  in.program_path = kOwnProgramFile;
  in.stored_marker = stored ? std::string_view(*stored) : std::string_view();
  in.default_origin = build::kDefaultServer;
  // An assist code is asked for only when nothing else can supply a key: no key, code or binding
  // ID, and not a self-update child.
  in.want_assist_code = o.key.empty() && o.code.empty() && o.bind.empty() && !o.su_child;
  in.marker_key = builtin_marker_key();
  Result<ServerOrigin> origin = decide_server_origin(in);
  if (!origin.ok()) return start_failure(origin.message());
  rt.origin = std::move(origin.value());
  if (!rt.origin.notes.empty()) console_write(2, rt.origin.notes);
  // A -server flag keeps its own text; otherwise the decided origin becomes the server option.
  if (!rt.origin.from_server_flag) rt.options.server = rt.origin.origin;
  // At most the first nine characters; a shorter or empty assist code is taken whole.
  rt.file_name_code = rt.origin.assist_code.substr(0, 9);
  log_line("服务器 %s，来源: %s%s",
           rt.options.server.empty() ? "（没有）" : rt.options.server.c_str(),
           std::string(origin_source_name(rt.origin.source, rt.origin.signature_valid)).c_str(),
           rt.origin.from_server_flag ? "（发布版的新进程带了 -server，它等于这个来源的地址才放行）"
                                      : "");
  return std::nullopt;
}

std::optional<int> create_agent(Runtime& rt) {
  AgentOptions a;
  a.server = rt.options.server;
  a.key = rt.options.key;
  a.name = rt.options.name;
  a.mode = rt.options.mode;
  a.state_option = rt.options.state;
  // The key may still be missing here; choose_key settles where it comes from.
  a.allow_missing_key = true;
  Result<std::shared_ptr<Agent>> agent = agent_create(a, default_agent_setup());
  if (!agent.ok()) return start_failure(agent.message());
  rt.agent = std::move(agent.value());
  rt.state = agent_state_file(rt.agent);
  rt.agent->self_update_child.store(rt.options.su_child);
  return std::nullopt;
}

// Returning 0 gives a success exit code before TLS or any connection is set up; an empty field
// means no takeover.
std::optional<int> moved_to_service(Runtime& rt) {
  const std::string service = service_taken_over(rt);
  if (service.empty()) return std::nullopt;
  log_line(
      "状态文件里有 moved_to_service=%s：这台电脑已经交给系统服务，用户级进程不连服务器，退出%s",
      service.c_str(), "");
  console_write(1, "这台电脑已经由系统服务（Tolvex 远程协助）管理，不需要再运行这个程序。\n");
  return 0;
}

void store_marker(Runtime& rt) {
  if (rt.origin.marker_copy.empty()) return;
  Status saved;
  {
    MutexLock lock(rt.state->lock());
    // Compared under the state file's lock, so an unchanged marker causes no save.
    if (rt.state->record().tag == rt.origin.marker_copy) return;
    rt.state->record().tag = rt.origin.marker_copy;
    saved = rt.state->save();
  }
  // The warning is written after the lock is released.
  if (!saved.ok()) {
    console_write(2,
                  "注意: "
                  "没能把内嵌标记存进状态文件，换成没有标记的程序（自动更新之后、安装的那份）启动时"
                  "会找不到这台服务器\n");
  }
}

// A wss:// address needs the TLS configuration; so does an https:// one,
// which the address parser turns into wss://. Behind a plain ws:// address
// the https transfers (object storage, pairing, updates) still need it, but
// a device without CA roots must still reach its plain server: there a
// failure only leaves those transfers failing.
std::optional<int> init_tls(Runtime& rt) {
  // For a plain server, a TLS failure is only recorded in tls_ready and is not refused.
  if (!rt.agent->server.tls) {
    rt.tls_ready = tls_global_init().ok();
    return std::nullopt;
  }
  if (Status s = tls_global_init(); !s.ok()) return start_failure(s.message());
  rt.tls_ready = true;
  return std::nullopt;
}

std::optional<int> sequence(Runtime& rt) {
  // Each step returns an exit code to stop the sequence, or nullopt to go on.
  if (auto code = single_instance_check(rt)) return code;
  log_start(rt);
  if (auto code = check_binding(rt)) return code;
  if (auto code = locate_state_file(rt)) return code;
  if (auto code = settle_code(rt)) return code;
  if (auto code = settle_origin(rt)) return code;
  if (auto code = create_agent(rt)) return code;
  if (auto code = moved_to_service(rt)) return code;
  store_marker(rt);
  if (auto code = init_tls(rt)) return code;
  set_up_self_update(rt);
  set_up_consent(rt);
  if (Status wired = set_up_connection(rt); !wired.ok()) return start_failure(wired.message());
  {
    // The stop record's agent is cleared under agent_lock, the lock that guards it.
    MutexLock lock(rt.shared.agent_lock);
    rt.stop->agent.reset();
  }
  // Someone can answer in this terminal.
  rt.interactive = query_terminal_size(0).known;
  start_live_listener(rt);
  return choose_key(rt);
}

}  // namespace

int start_up(StartupShared& shared, const StartOptions& options, const ArgumentCopy& args) {
  Runtime rt(shared, options, args);
  std::optional<int> code = sequence(rt);
  // The run loop starts only when the sequence produced no exit code; finish runs for either
  // outcome.
  if (!code) code = run_loop(rt);
  return finish(rt, *code);
}

std::string service_taken_over(Runtime& rt) {
  // A null state file reads as no takeover.
  if (!rt.state) return {};
  MutexLock lock(rt.state->lock());
  return rt.state->record().moved_to_service;
}

}  // namespace tolvex
