// The run loop: pairing passes and connection passes, each ending in
// "continue" or in an exit code with its message.
#include "app/startup_runtime.h"
#include "app/stop_signals.h"
#include "base/build_config.h"
#include "diag/safe_display.h"
#include "diag/console.h"
#include "diag/title.h"
#include "pairing/pair_session.h"

namespace tolvex {
namespace {

constexpr int kExitOk = 0;
constexpr int kExitError = 1;
constexpr int kExitStartFailure = 2;

std::string mode_text(std::string_view mode) {
  if (mode == "confirm") {
    return "操作前询问（执行命令、写文件前会在这个终端窗口里询问你，请不要关掉它；打开终端时问一次"
           "，同意后终端里的命令"
           "不再逐条询问）";
  }
  if (mode == "readonly") return "只读（只能看文件和屏幕，不能执行命令、不能写文件）";
  return "完全控制";
}

void print_banner(Runtime& rt) {
  BannerInputs in;
  {
    MutexLock lock(rt.agent->agent_lock);
    in.device_id = rt.agent->device_id;
    in.display_name = rt.agent->display_name;
  }
  in.mode = mode_in_force(rt);
  in.server = rt.options.server;
  in.origin_note = std::string(origin_label(rt.origin.source, rt.origin.signature_valid));
  in.build_commit = build::kBuildCommit;
  console_write(1, console_banner(in));
}

// A self-update child that has to pair: before any connection it has no
// key to offer; after one, an unacknowledged update goes back to the old
// version.
std::optional<int> self_update_child_pairing(Runtime& rt, bool connected_before) {
  Agent& agent = *rt.agent;
  if (!agent.self_update_child.load()) return std::nullopt;
  if (!connected_before) return start_failure("自动更新起来的新进程没有可用的密钥");
  if (!agent.update_acknowledged.load() && !rt.options.su_ack.empty()) {
    log_line("自动更新起来的新进程尚未确认即遇到密钥失效，退出以交给旧进程回退");
    return kExitStartFailure;
  }
  agent.self_update_child.store(false);
  return std::nullopt;
}

// The key was refused: back to pairing, or out for a device installed with a
// binding ID.
std::optional<int> key_dropped(Runtime& rt) {
  log_line("服务器不再接受这把密钥（协助结束了），回到配对");
  title_set_phase(TitlePhase::kEnded);
  if (!rt.options.bind.empty()) {
    console_write(2,
                  "服务器不再接受这台电脑的设备密钥（设备可能在控制台里被删除或停用了）。已退出；需"
                  "要的话重新运行安装命令。\n");
    log_line("-bind: 服务器不再接受设备密钥，退出（不回到配对、不自动重新绑定）");
    return kExitError;
  }
  console_write(1, "协助已经结束（服务器不再接受这把密钥）。重新配对后可以继续。\n\n");
  pairing_assistance_ended(rt);
  {
    MutexLock lock(rt.shared.agent_lock);
    rt.stop->agent.reset();
  }
  rt.pairing_needed = true;
  rt.options.code.clear();
  if (rt.stop->quit.load() != 0) return kExitOk;
  return std::nullopt;
}

int ended(Runtime& rt) {
  Agent& agent = *rt.agent;
  const bool handed_over = agent.handed_over.load();
  if (handed_over) {
    log_line("自动更新：交给新版本，旧进程退出");
  } else if (agent.stop_requested.load()) {
    log_line("退出（托盘的退出或 Ctrl+C）");
  } else {
    log_line("已断开，退出");
  }
  if (!handed_over) console_write_last(1, "已断开，再见。\n");
  return kExitOk;
}

int gave_up(const std::optional<std::string>& message) {
  const std::string text = message.value_or("");
  log_line("已退出: %s", text.c_str());
  std::string shown = "已退出: ";
  render_remote_text(shown, text, RenderMode::kStrict, /*inside_line=*/true);
  console_write(2, shown + "\n");
  return kExitError;
}

// One connection pass; an exit code, or nothing to go on.
std::optional<int> connection_pass(Runtime& rt) {
  Agent& agent = *rt.agent;
  print_banner(rt);
  register_stop(rt);
  {
    MutexLock lock(rt.shared.agent_lock);
    rt.stop->agent = rt.agent;
  }
  if (rt.stop->quit.load() != 0) agent_stop(agent);
  pairing_assistance_started(rt);
  {
    MutexLock lock(agent.agent_lock);
    agent.identity_reset_allowed = rt.options.bind.empty();
  }
  std::optional<std::string> message;
  set_connection_pass(rt, true);
  const int result = run_connection(agent, &message, rt.connection);
  set_connection_pass(rt, false);
  if (agent.self_update_child.load() && agent.update_acknowledged.load())
    agent.self_update_child.store(false);
  if (agent.uninstall_requested.load()) {
    log_line("服务器要求卸载这台电脑上的被控端");
    return kExitOk;
  }
  if (!service_taken_over(rt).empty()) {
    log_line("状态已交接给系统服务 %s，用户级进程让位退出", "");
    return kExitOk;
  }
  if (live_request_pending(rt)) return carry_out_live_request(rt);
  if (result == kConnectionKeyDropped) return key_dropped(rt);
  if (result == kConnectionEnded) return ended(rt);
  return gave_up(message);
}

}  // namespace

// The stop callback: the quit flag, the pairing flows, then the connected
// agent is told to stop. Runs on the signal-waiting thread.
void register_stop(Runtime& rt) {
  std::shared_ptr<StopRecord> stop = rt.stop;
  StartupShared* shared = &rt.shared;
  rt.stop_registered = true;
  Status registered = stop_signals_register([stop, shared] {
    stop->quit.store(1);
    stop->flows_cancel.store(true);
    std::shared_ptr<PairSession> pairing;
    {
      MutexLock lock(shared->state_lock);
      pairing = stop->pairing;
    }
    if (pairing) pairing->request_stop();
    std::shared_ptr<Agent> agent;
    {
      MutexLock lock(shared->agent_lock);
      agent = stop->agent;
    }
    if (agent) agent_stop(*agent);
  });
  // The signals then keep their default action: they still end the agent,
  // only without its exit sequence.
  if (!registered.ok()) log_line("停止信号没能接管: %s", registered.message().c_str());
}

std::string console_banner(const BannerInputs& in) {
  std::string out = "Tolvex 被控端 v" + std::string(build::kVersion) + " 发布版";
  // A build without a commit id says nothing rather than show an empty one.
  if (!in.build_commit.empty()) out += "（提交 " + in.build_commit + "）";
  out += "\n";
  const std::string& id = in.device_id;
  out += "  设备号    " + id.substr(0, 3) + " " + (id.size() > 3 ? id.substr(3, 3) : "") + " " +
         (id.size() > 6 ? id.substr(6, 3) : "") + "\n";
  out += "  设备名    " + in.display_name + "\n";
  out += "  权限模式  " + mode_text(in.mode) + "\n";
  out += "  服务器    " + in.server + in.origin_note + "\n";
  out += "这台电脑现在可以被远程协助。所有远程操作都会显示在下面，按 Ctrl+C 随时断开。\n\n";
  return out;
}

int run_loop(Runtime& rt) {
  bool connected_before = false;
  for (;;) {
    if (rt.pairing_needed) {
      if (auto code = self_update_child_pairing(rt, connected_before)) return *code;
      if (auto code = pairing_pass(rt)) return *code;
    }
    connected_before = true;
    if (auto code = connection_pass(rt)) return *code;
    if (rt.stop->quit.load() != 0 && !rt.pairing_needed) return kExitOk;
  }
}

}  // namespace tolvex
