// One pass of the connection loop: dial, session, hello, serve until the
// connection ends, and the clean-up after it.
#include <algorithm>

#include "base/build_config.h"
#include "diag/console.h"
#include "diag/title.h"
#include "app/connection_hello.h"
#include "app/connection_loop.h"
#include "rpc/recording.h"
#include "state/state_file.h"

namespace tolvex {
namespace {

// Serves as the close reason when the session is closed at once, and as the fallback whenever no
// other reason is known.
constexpr std::string_view kConnectionClosed = "connection closed";

// The current session as the stop path sees it.
class PublishedSession final : public AgentSession {
 public:
  // Holds its own shared reference, so a thread that took the published record can still call
  // close_and_shutdown after the loop has reset agent_.session.
  explicit PublishedSession(std::shared_ptr<Session> session) : session_(std::move(session)) {}
  void close_and_shutdown(std::string_view reason) override { rpc_close(*session_, reason); }

 private:
  const std::shared_ptr<Session> session_;
};

// The connect host and the Host header are separate fields, so the dialled address may differ from
// the header sent.
WsDialTarget dial_target(const ServerUrl& server) {
  WsDialTarget target;
  target.use_tls = server.tls;
  target.connect_host = server.host;
  target.host_header = server.host_header;
  target.port = server.port;
  target.path = server.path;
  return target;
}

// Key rotation is offered only when the key came from a state file that holds a stored key and no
// hand-over is running or done. The caller holds agent_lock.
bool key_rotate_allowed(const Agent& agent, const HandoverState& h) TVX_REQUIRES(agent.agent_lock) {
  return !agent.state_path.empty() && agent.key_from_state && !agent.stored_key.empty() &&
         !h.in_progress && !h.moved;
}

// The mode callback, the PATH search and the OS info load run before agent_lock is taken. Only the
// identity, the secret and the rotation check are read under the lock.
HelloInputs hello_inputs(Agent& agent, const ConnectionEnv& env, const HandoverState& h) {
  HelloInputs in;
  in.mode = env.mode_in_force ? env.mode_in_force() : agent.initial_mode;
  in.home = agent.home_dir;
  in.hostname = agent.host_name;
  in.username = agent.user_name;
  in.shell = hello_shell();
  in.os = os_info_load(SysPaths{});
  in.build_commit = build::kBuildCommit;
  MutexLock lock(agent.agent_lock);
  in.device_id = agent.device_id;
  in.name = agent.display_name;
  in.secret = agent.secret;
  in.key_rotate = key_rotate_allowed(agent, h);
  in.self_update = env.self_update;
  in.program_sha256 = env.program_sha256;
  return in;
}

}  // namespace

ConnectionLoop::Next ConnectionLoop::one_pass() {
  // Flags and reason are cleared first so that after_pass sees only this pass. Each early return
  // leaves them clear, which counts as a working connection.
  pass_ = PassFlags{};
  reason_.clear();
  if (handover().moved) return Next::kEnd;
  if (!update_hang_protection()) return Next::kEnd;
  if (handover().in_progress) {
    sleep_step();
    return Next::kContinue;
  }
  // Wipes the administrator key exchange before every attempt; end_of_connection wipes it again.
  if (env_.admin_reset) env_.admin_reset();
  WebSocketPtr ws;
  if (dial(&ws)) serve(std::move(ws));
  return Next::kContinue;
}

bool ConnectionLoop::dial(WebSocketPtr* ws) {
  SecretString key;
  {
    MutexLock lock(agent_.agent_lock);
    // The copy is cut to kDialKeyMax (200) characters and cleared right after the dial.
    key.assign(agent_.key.str().substr(0, kDialKeyMax));
  }
  // Starts as kOtherFailure, so a dial function that never sets the outcome counts as a plain
  // failure.
  WsDialOutcome outcome = WsDialOutcome::kOtherFailure;
  const DialFunction& dial_fn = env_.dial ? env_.dial : DialFunction(ws_dial);
  Result<WebSocketPtr> dialled = dial_fn(dial_target(agent_.server), key.str(), &outcome);
  key.clear();
  // An ok result with any outcome other than kConnected is still a failure with empty error text,
  // logged as "connection failed".
  if (dialled.ok() && outcome == WsDialOutcome::kConnected) {
    *ws = std::move(dialled.value());
    return true;
  }
  std::string error = dialled.ok() ? std::string() : dialled.message();
  if (error.size() > 1199) error.resize(1199);
  pass_.connection_failure = true;
  // A rejected key or a deleted device sets key_problem, which after_pass turns into giving up.
  // The fixed reason contains kKeyWrongMark, which decide_give_up checks for a refused stored key.
  if (outcome == WsDialOutcome::kKeyRejected || outcome == WsDialOutcome::kDeviceDeleted) {
    const bool deleted = outcome == WsDialOutcome::kDeviceDeleted;
    log_line("连接 %s 被拒绝: %s%s", agent_.server.display_url.c_str(),
             error.empty() ? "connection failed" : error.c_str(),
             deleted ? "（reason=deleted）" : "");
    reason_ = kKeyRefusedReason;
    pass_.key_problem = true;
    pass_.deleted = deleted;
    return false;
  }
  reason_ = error.empty() ? "connection failed" : error;
  return false;
}

void ConnectionLoop::serve(WebSocketPtr ws) {
  // The stop, hand-over and reconnect flags are checked under the same lock that publishes the
  // session. A request made before publishing found no session to close, so this check closes the
  // new one instead.
  SessionOwner owner = rpc_open(std::move(ws), env_.handlers, env_.budget, env_.timing, clock_);
  {
    MutexLock lock(agent_.session_lock);
    agent_.session = std::make_shared<PublishedSession>(owner.session());
    if (agent_.stop_requested.load() || agent_.handed_over.load() ||
        agent_.reconnect_requested.load()) {
      rpc_close(*owner, kConnectionClosed);
    }
  }
  // When hello fails, the loop does not wait and the reason set by say_hello stays. The uninstall
  // answer returns true, so it waits for the close.
  if (say_hello(owner.session())) {
    rpc_wait_closed(*owner);
    if (env_.session_events_stop) env_.session_events_stop();
    reason_ = rpc_close_reason(*owner);
    if (reason_.empty()) reason_ = kConnectionClosed;
  }
  // The server may say the device is gone before it answers hello, too.
  if (rpc_close_code(*owner) == kCloseDeviceDeleted) {
    // Sets key_problem and deleted even after a successful hello, so after_pass gives the key up.
    log_line("收到服务器关闭码 %d（设备已删除）", kCloseDeviceDeleted);
    pass_.key_problem = true;
    pass_.deleted = true;
  }
  end_of_connection(owner);
}

bool ConnectionLoop::say_hello(const std::shared_ptr<Session>& session) {
  HelloInputs inputs = hello_inputs(agent_, env_, handover());
  // The exchange value is wiped once the params are built; the params are wiped after the call,
  // whatever its result.
  if (env_.admin_kex) inputs.admin_kex = env_.admin_kex(inputs.device_id);
  strbuf params = hello_params(inputs);
  if (inputs.admin_kex) secure_wipe(*inputs.admin_kex);
  Result<json_document> answer = rpc_call(*session, "hello", params.view(), kHelloTimeoutMs);
  params.wipe();
  if (!answer.ok()) {
    reason_ = "握手失败: " + answer.message();
    pass_.connection_failure = true;
    return false;
  }
  const HelloAnswer hello = read_hello_answer(answer->root());
  if (hello.has_error) {
    // Only error code 403 marks a key problem; its reason carries kDeviceRefusedMark, which lets a
    // self-update child keep trying. Other errors lead to a delayed reconnect.
    if (hello.error_code == 403) {
      reason_ = "服务器拒绝了这台设备：" + hello.error_message;
      pass_.key_problem = true;
    } else {
      reason_ = "握手失败: " + hello.error_message;
    }
    pass_.connection_failure = true;
    return false;
  }
  // Returns before hello_succeeded, so the device is never marked connected and the lifecycle is
  // not told.
  if (hello.uninstall) {
    notice_and_log("服务器说这台电脑上的被控端要卸载，等它发卸载指令");
    agent_.uninstall_requested.store(true);
    return true;
  }
  hello_succeeded(hello);
  if (hello.settings && env_.session_events_start) env_.session_events_start(session);
  return true;
}

void ConnectionLoop::hello_succeeded(const HelloAnswer& hello) {
  notice_and_log("已连接服务器（服务器版本 %s），等待远程操作", hello.server_version.c_str());
  {
    MutexLock lock(agent_.agent_lock);
    // An owner name that is_valid_technician_name rejects is stored as empty.
    agent_.owner_name = is_valid_technician_name(hello.owner) ? hello.owner : std::string();
  }
  apply_verdict(hello);
  clear_key_revoked_time();
  agent_.hello_succeeded_once.store(true);
  {
    std::string technician;
    {
      MutexLock lock(agent_.agent_lock);
      technician = agent_.technician;
    }
    title_connection(true, technician);
  }
  acknowledge_update();
  if (env_.update_offer) env_.update_offer(hello.result);
  if (env_.recording) env_.recording->set(hello.recording, hello.recording ? hello.recording_by : "", false);
  // The connected flag and the lifecycle notice come last, after the verdict, the title, the
  // update and the recording state are set.
  agent_.connected.store(true);
  agent_.lifecycle->connected();
}

void ConnectionLoop::apply_verdict(const HelloAnswer& hello) {
  LongTermVerdict verdict = LongTermVerdict::kUnknown;
  // true gives kTemporary, false gives kLongTerm, and absent gives kUnknown. The callback runs
  // only when the member was present and gets long_term as the negation of temporary.
  if (hello.temporary) verdict = *hello.temporary ? LongTermVerdict::kTemporary : LongTermVerdict::kLongTerm;
  agent_.long_term_verdict.store(verdict);
  if (hello.temporary && env_.apply_verdict) env_.apply_verdict(!*hello.temporary, "连接时服务器说的");
}

// The server accepts the stored key again: a pending "key revoked" mark
// from an earlier refusal no longer applies.
void ConnectionLoop::clear_key_revoked_time() {
  if (!env_.state) return;
  {
    // The state lock is taken before agent_lock.
    MutexLock lock(env_.state->lock());
    bool key_from_state;
    {
      MutexLock agent_lock(agent_.agent_lock);
      key_from_state = agent_.key_from_state;
    }
    if (!key_from_state || env_.state->record().key_revoked_since <= 0) return;
    env_.state->record().key_revoked_since = 0;
    // The file keeps the old mark: a later start clears it the same way.
    if (Status saved = env_.state->save(); !saved.ok()) {
      log_line("清除失效待确认计时后没能写入状态文件: %s", saved.message().c_str());
    }
  }
  // Reached only after the mark was cleared in memory, even when the save failed.
  notice_and_log("密钥鉴权已恢复，已清除失效待确认计时");
}

void ConnectionLoop::acknowledge_update() {
  // The flag is set before the callback runs, so a failed write is not retried. The notice is
  // printed only when there is no callback or it succeeds.
  if (!agent_.self_update_child.load() || agent_.update_acknowledged.load()) return;
  agent_.update_acknowledged.store(true);
  if (env_.acknowledge_update && !env_.acknowledge_update()) return;
  notice_and_log("已更新到新版本 v%s", build::kVersion);
}

void ConnectionLoop::end_of_connection(SessionOwner& owner) {
  // Runs on every pass, including one whose hello failed and so skipped the stop in serve.
  if (env_.session_events_stop) env_.session_events_stop();
  agent_.connected.store(false);
  if (env_.recording) env_.recording->set(false, {}, true);
  {
    MutexLock lock(agent_.session_lock);
    // The session is unpublished under session_lock before the owner is destroyed.
    agent_.session.reset();
  }
  agent_.session_count.fetch_add(1);
  // The lifecycle gets the pass's reason, or "connection closed" when there is none, with the
  // current monotonic time.
  agent_.lifecycle->disconnected(reason_.empty() ? kConnectionClosed : reason_, clock_.monotonic_ms());
  rpc_destroy(owner);
  // Wiped again so that no exchange state outlives the connection.
  if (env_.admin_reset) env_.admin_reset();
}

}  // namespace tolvex
