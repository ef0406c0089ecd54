#include "app/wire.h"

#include "consent/consent.h"
#include "ops/exec/exec_gate.h"
#include "sys/fs.h"
#include "rpc/dispatcher.h"
#include "rpc/params.h"
#include "rpc/recording.h"
#include "rpc/rotate_key.h"
#include "ops/sysinfo/statistics_methods.h"
#include "state/state_file.h"

namespace tolvex {
namespace {

// agent.rotate_key's view of the agent record and its state file. The
// rotation code calls every method but agent_lock() with that lock held.
class AgentKeyStore final : public KeyRotationStore {
 public:
  AgentKeyStore(std::shared_ptr<Agent> agent, std::shared_ptr<StateFile> state)
      : agent_(std::move(agent)), state_(std::move(state)) {}

  Mutex& agent_lock() override { return agent_->agent_lock; }
  bool has_state_file() override { return state_ != nullptr && !agent_->state_path.empty(); }
  bool key_from_state() override {
    held();
    return agent_->key_from_state;
  }
  // A hand-over to a system service cannot be under way on this platform;
  // a state file that names one was refused at start-up.
  bool service_handover() override {
    held();
    return !state_->record().moved_to_service.empty();
  }
  const SecretString& key_in_use() override { return agent_->key; }
  std::string device_id() override {
    held();
    return agent_->device_id;
  }
  SecretString stored_key() override {
    held();
    return state_->record().key;
  }
  void set_stored_key(const SecretString& key) override {
    held();
    state_->record().key = key;
    agent_->stored_key = key;
  }
  Status write_state() override {
    held();
    return state_->save();
  }
  std::optional<StoredIdentity> read_back() override {
    Result<std::string> text = fs_read_file(state_->path());
    if (!text.ok()) return std::nullopt;
    std::optional<StateRecord> record = parse_state(*text);
    secure_wipe(*text);
    if (!record) return std::nullopt;
    return StoredIdentity{record->id, record->key};
  }
  void adopt_key(const SecretString& key) override {
    held();
    agent_->key = key;
    state_->record().key_revoked_since = 0;
  }

 private:
  // The caller holds the agent lock, which is also the state file's lock.
  void held() const TVX_ASSERT_CAPABILITY(agent_->agent_lock)
      TVX_ASSERT_CAPABILITY(state_->agent_lock()) {}

  const std::shared_ptr<Agent> agent_;
  const std::shared_ptr<StateFile> state_;
};

KeyRotationHooks rotation_hooks(const std::shared_ptr<Agent>& agent,
                                const std::shared_ptr<Consent>& consent) {
  KeyRotationHooks hooks;
  Agent* a = agent.get();  // the dispatcher's handlers hold the record alive
  hooks.uninstalling_or_updated = [a] {
    return a->uninstall_requested.load() || a->handed_over.load();
  };
  hooks.stop_requested = [a] { return a->stop_requested.load(); };
  hooks.grant_generation = [consent] { return consent->grant_generation(); };
  hooks.session_count = [a] { return a->session_count.load(); };
  hooks.reconnect = [a] {
    a->reconnect_requested.store(true);
    MutexLock lock(a->session_lock);
    if (a->session) a->session->close_and_shutdown("connection closed");
  };
  return hooks;
}

// "ExecParams", decoded member by member; the first bad one answers.
std::optional<ExecParams> exec_params(const MethodCall& call, Reply& reply) {
  ParamsDecoder decoder(call.params, call.params_type, reply);
  ExecParams params;
  if (auto v = decoder.string("command")) params.command = std::string(*v);
  if (auto v = decoder.string("shell")) params.shell = std::string(*v);
  if (auto v = decoder.string("cwd")) params.cwd = std::string(*v);
  if (auto v = decoder.integer("timeout_sec")) params.timeout_sec = *v;
  if (auto v = decoder.boolean("run_as_user")) params.run_as_user = *v;
  if (decoder.failed()) return std::nullopt;
  auto had_nul = [&decoder](std::string_view name) {
    const json_value* value = json_get(decoder.object(), name);
    return value != nullptr && value->had_nul();
  };
  params.command_had_nul = had_nul("command");
  params.shell_had_nul = had_nul("shell");
  params.cwd_had_nul = had_nul("cwd");
  return params;
}

void install_exec(Dispatcher& dispatcher, std::shared_ptr<Consent> consent, std::string home_dir) {
  (void)dispatcher.install("exec", [consent, home_dir](const MethodCall& call, Reply& reply) {
    if (std::optional<ExecParams> params = exec_params(call, reply)) {
      exec_handle(*consent, call.context, *params, home_dir, reply);
    }
  });
}

}  // namespace

void wire_handlers(Dispatcher& dispatcher, const WireContext& context) {
  install_statistics_methods(dispatcher);
  install_recording_state(dispatcher, context.recording);
  install_exec(dispatcher, context.consent, context.agent->home_dir);
  if (context.state) {
    install_rotate_key(dispatcher, std::make_shared<AgentKeyStore>(context.agent, context.state),
                       rotation_hooks(context.agent, context.consent));
  }
}

}  // namespace tolvex
