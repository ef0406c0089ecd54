// Pairing in the start-up sequence: the binding registration of key
// selection, the pairing pass of the run loop (a code given at start, or the
// interactive session), what is kept of a new key, and the pairing
// interface's part in the stop callback and the exit sequence.
#include "app/exit_sequence.h"
#include "app/local_page.h"
#include "app/startup_live.h"
#include "app/startup_runtime.h"
#include "base/build_config.h"
#include "consent/admin_verifier.h"
#include "diag/console.h"
#include "diag/safe_display.h"
#include "diag/terminal_size.h"
#include "diag/title.h"
#include "net/http.h"
#include "pairing/pair_flows.h"
#include "pairing/pair_session.h"
#include "state/state_file.h"

namespace tolvex {
namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 2;

// The pairing API lives on the server's origin, over TLS when the
// WebSocket is.
PairTransport pair_transport(const ServerUrl& server) {
  http_endpoint base;
  base.tls = server.tls;
  base.host = server.host;
  base.host_header = server.host_header;
  base.port = server.port;
  return [base](const ApiRequest& request) -> Result<ApiReply> {
    http_endpoint endpoint = base;
    endpoint.cancel = request.cancel;
    std::optional<std::string_view> body;
    if (request.body != nullptr) body = *request.body;
    Result<http_response> response = http_request(endpoint, request.method, request.path, body,
                                                  request.body_limit, request.timeout_ms);
    if (!response.ok()) {
      const int code = response.code() == kHttpErrTooLarge ? kApiAnswerTooLarge : 0;
      return Error{response.message(), code};
    }
    ApiReply reply;
    reply.status = response->status;
    reply.body.assign(std::move(response->body));
    return reply;
  };
}

PairConsole& pair_console(Runtime& rt) {
  if (!rt.pair_console) rt.pair_console = make_terminal_pair_console();
  return *rt.pair_console;
}

std::string device_id(Runtime& rt) {
  MutexLock lock(rt.agent->agent_lock);
  return rt.agent->device_id;
}

std::string display_name(Runtime& rt) {
  MutexLock lock(rt.agent->agent_lock);
  return rt.agent->display_name;
}

// The login name without any directory part.
std::string login_name(const std::string& user) {
  const size_t cut = user.find_last_of("/\\");
  return cut == std::string::npos ? user : user.substr(cut + 1);
}

bool is_mode(std::string_view mode) {
  return mode == "full" || mode == "confirm" || mode == "readonly";
}

// Stores a new key with its user name; long_term: as the device key of an
// account with its mode, else as a paired key with its temporary mode. The
// key is in use afterwards even when the write failed.
Status keep_key(Runtime& rt, const PairResult& result, bool long_term, const std::string& mode) {
  Agent& agent = *rt.agent;
  MutexLock file_lock(agent.state_file->lock());
  StateRecord& record = agent.state_file->record();
  record.key = result.key;
  record.key_user = result.user_name;
  record.kept = long_term;
  record.mode = long_term ? mode : std::string();
  record.temp_mode = long_term ? std::string() : mode;
  record.key_revoked_since = 0;
  Status saved = agent.state_file->save();
  MutexLock lock(agent.agent_lock);
  agent_take_stored_values(agent);
  agent.key = result.key;
  agent.technician = result.user_name;
  agent.key_from_state = saved.ok();
  log_register_secret(agent.key.str());
  return saved;
}

// The mode a new binding starts in.
std::string bound_mode(Runtime& rt) {
  if (rt.options.mode_given || mode_changed_live(rt)) return mode_in_force(rt);
  return rt.options.auto_consent() ? "full" : "confirm";
}

int run_code_flow(Runtime& rt, PairResult& result) {
  CodeRequest request;
  request.server_text = rt.options.server;
  request.code = rt.options.code;
  request.device_id = device_id(rt);
  request.name = display_name(rt);
  // A code from a link was not typed here: always asked about.
  request.consent_needed = (rt.interactive && !rt.options.auto_consent()) || rt.code_from_link;
  request.console_interactive = rt.interactive;
  PairClient client(pair_transport(rt.agent->server), system_clock(), &rt.stop->flows_cancel);
  return code_flow(client, pair_console(rt), request, result);
}

// The server as the local page shows it: nothing for the built-in origin.
std::string page_server_text(const Runtime& rt) {
  if (official_origin(rt)) return std::string();
  return rt.options.server.empty() ? rt.agent->server.display_url : rt.options.server;
}

std::shared_ptr<PairSession> pairing_session(Runtime& rt) {
  {
    MutexLock lock(rt.shared.state_lock);
    if (rt.stop->pairing) return rt.stop->pairing;
  }
  PairSessionOptions o;
  o.server_text = rt.options.server;
  o.device_id = device_id(rt);
  o.device_name = display_name(rt);
  o.user_name = login_name(rt.agent->user_name);
  o.os = "linux";
  o.arch = "amd64";
  o.version = build::kVersion;
  o.default_mode = mode_in_force(rt);
  o.mode_locked = rt.options.mode_given;
  o.console_interactive = rt.interactive;
  o.consent_required = rt.interactive && !rt.options.auto_consent();
  o.title = [](TitlePhase phase) { title_set_phase(phase); };
  // Offers to the official server carry a key exchange, so that an
  // administrator can accept one in place of the person here.
  if (std::shared_ptr<AdminVerifier> admin = rt.admin) {
    o.admin.exchange = [admin](std::string_view id) { return admin->derive_offer(id); };
    o.admin.verify = [admin](const AdminOfferSecret& secret, std::string_view purpose, std::string_view statement,
                             const AdminOfferAuth& auth) { return admin->verify_offer(secret, purpose, statement, auth); };
  }
  auto session = std::make_shared<PairSession>(std::move(o), pair_transport(rt.agent->server),
                                               system_clock(), pair_console(rt));
  if (rt.interactive && !rt.options.no_browser) {
    session->set_page(make_local_page(*session, page_server_text(rt)), true);
    if (rt.state) {
      MutexLock file_lock(rt.state->lock());
      if (rt.state->record().no_local_web) session->set_page_closed(true);
    }
  }
  MutexLock lock(rt.shared.state_lock);
  rt.stop->pairing = session;
  // A stop that came before the session was published still ends it.
  if (rt.stop->quit.load() != 0) session->request_stop();
  return session;
}

int run_session(Runtime& rt, SessionOutcome& outcome) {
  std::shared_ptr<PairSession> session = pairing_session(rt);
  const int result = session->run(outcome, rt.file_name_code);
  if (result == kFlowFailed) console_write(2, "配对失败: 起不了后台线程\n");
  return result;
}

void paired(Runtime& rt, SessionOutcome& outcome) {
  const std::string current = mode_in_force(rt);
  const std::string mode =
      is_mode(outcome.mode) ? outcome.mode : (is_mode(current) ? current : "full");
  change_mode(rt, mode);
  const std::string technician = outcome.result.user_name;  // in display form already
  if (Status kept = keep_key(rt, outcome.result, false, mode); !kept.ok()) {
    std::string text = "注意：没能把配对的密钥存起来，下次启动需要重新配对: ";
    render_remote_text(text, kept.message(), RenderMode::kStrict, /*inside_line=*/true);
    console_write(2, text + "\n");
  }
  rt.last_technician = technician;
  rt.paired_by_bypass = outcome.admin_bypass;
  log_line(outcome.admin_bypass ? "配对成功（超管静默直连），技术员 %s，权限模式 %s"
                                : "配对成功，技术员 %s，权限模式 %s",
           technician.c_str(), mode.c_str());
  console_write(1, "配对成功，技术员：" + (technician.empty() ? std::string("（未知）") : technician) +
                       "\n");
  outcome.result.clear();
  outcome.mode.clear();
}

class StartupPairingFlows final : public PairingFlows {
 public:
  explicit StartupPairingFlows(Runtime& rt) : rt_(rt) {}
  FlowStop stop_interface() override {
    std::shared_ptr<PairSession> session;
    {
      MutexLock lock(rt_.shared.state_lock);
      session = rt_.stop->pairing;
    }
    if (!session) return FlowStop::kNone;
    return session->stop() ? FlowStop::kStopped : FlowStop::kStillRunning;
  }
  void forget_interface() override {
    std::shared_ptr<PairSession> session;
    {
      MutexLock lock(rt_.shared.state_lock);
      session = std::move(rt_.stop->pairing);
      rt_.stop->pairing.reset();
    }
  }
  bool isolated() override { return rt_.live && rt_.live->isolated; }
  FlowStop stop_next_retired() override {
    if (!rt_.live || rt_.live->retired.empty()) return FlowStop::kNone;
    std::shared_ptr<PairSession> session = std::move(rt_.live->retired.back());
    rt_.live->retired.pop_back();
    if (session->stop()) return FlowStop::kStopped;
    // Still running: never freed (the process ends at once).
    static_cast<void>(new std::shared_ptr<PairSession>(std::move(session)));
    return FlowStop::kStillRunning;
  }

 private:
  Runtime& rt_;
};

// The pairing session a live request replaces: off the stop record and
// stopped; one whose threads do not end in time is never freed.
void retire_pairing_session(Runtime& rt) {
  std::shared_ptr<PairSession> session;
  {
    MutexLock lock(rt.shared.state_lock);
    session = std::move(rt.stop->pairing);
    rt.stop->pairing.reset();
  }
  if (session) {
    if (session->stop()) {
      rt.live->retired.push_back(std::move(session));
    } else {
      log_line("停用旧 setup 时有后台线程未及时返回，已隔离并不再复用");
      static_cast<void>(new std::shared_ptr<PairSession>(std::move(session)));
      rt.live->isolated = true;
    }
  }
  rt.agent->stop_requested.store(false);
  rt.agent->reconnect_requested.store(false);
}

// A mode the live request brought stays, whatever pairing or a stored mode
// would choose.
void fix_mode(Runtime& rt, const std::string& mode) {
  change_mode(rt, mode);
  rt.live->mode_changed.store(true);
}

std::optional<int> live_binding(Runtime& rt, const PendingRequest& p) {
  log_line("命令行热更新：开始原地执行 -bind 绑定注册");
  register_stop(rt);
  const SecretString previous = rt.options.bind;
  BindRequest request;
  request.server_text = rt.options.server;
  request.bind_id = p.bind;
  {
    MutexLock lock(rt.agent->agent_lock);
    request.device_id = rt.agent->device_id;
    request.device_secret = rt.agent->secret;
  }
  request.name = display_name(rt);
  request.unattended = p.unattended;
  const std::string mode = p.mode ? *p.mode : (p.auto_consent ? "full" : "confirm");
  request.store = [&rt, mode](const PairResult& result) { return keep_key(rt, result, true, mode); };
  PairClient client(pair_transport(rt.agent->server), system_clock(), &rt.stop->flows_cancel);
  const int result = bind_flow(client, pair_console(rt), request);
  if (result == kFlowCancelled || rt.stop->quit.load() != 0) return kExitOk;
  if (result != kFlowDone) {
    log_line("命令行热更新：-bind 未成功，保持原进程继续运行");
    rt.options.bind = previous;
    bool stored_key = false;
    {
      MutexLock lock(rt.agent->agent_lock);
      stored_key = !rt.agent->stored_key.empty();
    }
    rt.pairing_needed = !stored_key && rt.options.code.empty();
    return std::nullopt;
  }
  rt.options.bind = p.bind;
  fix_mode(rt, mode);
  rt.key_source = KeySource::kBound;
  rt.pairing_needed = false;
  return std::nullopt;
}

void live_key(Runtime& rt, const PendingRequest& p) {
  log_line("命令行热更新：原地切换到新接入密钥并重连");
  std::optional<SecretString> key = normalize_live_key(p.key.str());
  if (!key) return;
  log_register_secret(key->str());
  {
    MutexLock lock(rt.agent->agent_lock);
    rt.agent->key = std::move(*key);
    rt.agent->key_from_state = false;
    rt.agent->technician.clear();
  }
  rt.last_technician.clear();
  rt.options.bind.clear();
  if (p.mode) fix_mode(rt, *p.mode);
  rt.key_source = KeySource::kCommandLine;
  rt.pairing_needed = false;
}

}  // namespace

std::optional<int> carry_out_live_request(Runtime& rt) {
  std::optional<PendingRequest> p = rt.live->pending.take();
  if (!p) return std::nullopt;
  retire_pairing_session(rt);
  if (p->has_bind) return live_binding(rt, *p);
  if (p->has_key) live_key(rt, *p);
  return std::nullopt;
}

std::optional<int> bind_registration(Runtime& rt) {
  register_stop(rt);
  BindRequest request;
  request.server_text = rt.options.server;
  request.bind_id = rt.options.bind;
  {
    MutexLock lock(rt.agent->agent_lock);
    request.device_id = rt.agent->device_id;
    request.device_secret = rt.agent->secret;
  }
  request.name = display_name(rt);
  request.unattended = rt.options.unattended;
  const std::string mode = bound_mode(rt);
  request.store = [&rt, mode](const PairResult& result) { return keep_key(rt, result, true, mode); };
  PairClient client(pair_transport(rt.agent->server), system_clock(), &rt.stop->flows_cancel);
  const int result = bind_flow(client, pair_console(rt), request);
  if (result == kFlowCancelled) return kExitOk;
  if (result != kFlowDone) return kExitFailed;
  if (!rt.options.mode_given) change_mode(rt, mode);
  rt.key_source = KeySource::kBound;
  rt.pairing_needed = false;
  return std::nullopt;
}

std::optional<int> pairing_pass(Runtime& rt) {
  register_stop(rt);
  if (!rt.file_name_code.empty() && !rt.interactive && !rt.options.auto_consent()) {
    console_write(1,
                  "文件名里带了协助码，但现在没有人坐在电脑前（不是交互式启动），没法让客户确认，"
                  "所以没有使用。\n");
    rt.file_name_code.clear();
  }
  SessionOutcome outcome;
  int result = kFlowFailed;
  if (!rt.options.code.empty()) {
    result = run_code_flow(rt, outcome.result);
  } else {
    result = run_session(rt, outcome);
  }
  rt.options.code.clear();
  secure_wipe(rt.file_name_code);
  rt.code_from_link = false;
  if (result == kFlowDone) {
    paired(rt, outcome);
    rt.pairing_needed = false;
    return std::nullopt;
  }
  if (result == kFlowCancelled) {
    if (live_request_pending(rt)) return carry_out_live_request(rt);
    console_write_last(1, "已取消。\n");
    return kExitOk;
  }
  return kExitFailed;
}

void pairing_assistance_started(Runtime& rt) {
  std::shared_ptr<PairSession> session;
  {
    MutexLock lock(rt.shared.state_lock);
    session = rt.stop->pairing;
  }
  if (session) session->enter_running(rt.last_technician);
}

void pairing_assistance_ended(Runtime& rt) {
  std::shared_ptr<PairSession> session;
  {
    MutexLock lock(rt.shared.state_lock);
    session = rt.stop->pairing;
  }
  if (!session) return;
  // The server may have deleted the device: its new number pairs now.
  session->set_device(device_id(rt), display_name(rt));
  session->reset(rt.paired_by_bypass ? std::string() : std::string("上一次协助已经结束。"));
}

std::unique_ptr<PairingFlows> make_pairing_flows(Runtime& rt) {
  return std::make_unique<StartupPairingFlows>(rt);
}

}  // namespace tolvex
