#include "app/wire.h"

#include "consent/consent.h"
#include "ops/exec/exec_install.h"
#include "ops/exec/job_methods.h"
#include "ops/parts/parts_lifecycle.h"
#include "sys/fs.h"
#include "rpc/dispatcher.h"
#include "rpc/recording.h"
#include "rpc/rotate_key.h"
#include "ops/sysinfo/statistics_methods.h"
#include "state/state_file.h"

namespace tolvex {
namespace {

// agent.rotate_key's view of the agent record and its state file. The
// rotation holds the state file's lock throughout (every change of the
// stored key takes it); the record's fields are read and written under the
// agent lock, which comes after it.
class AgentKeyStore final : public KeyRotationStore {
 public:
  AgentKeyStore(std::shared_ptr<Agent> agent, std::shared_ptr<StateFile> state)
      : agent_(std::move(agent)), state_(std::move(state)) {}

  Mutex& agent_lock() override { return state_->lock(); }
  bool has_state_file() override { return !agent_->state_path.empty(); }
  bool key_from_state() override {
    MutexLock lock(agent_->agent_lock);
    return agent_->key_from_state;
  }
  // A hand-over to a system service cannot be under way on this platform;
  // a state file that names one was refused at start-up.
  bool service_handover() override {
    held();
    return !state_->record().moved_to_service.empty();
  }
  SecretString key_in_use() override {
    MutexLock lock(agent_->agent_lock);
    return agent_->key;
  }
  std::string device_id() override {
    MutexLock lock(agent_->agent_lock);
    return agent_->device_id;
  }
  SecretString stored_key() override {
    held();
    return state_->record().key;
  }
  void set_stored_key(const SecretString& key) override {
    held();
    state_->record().key = key;
    MutexLock lock(agent_->agent_lock);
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
    state_->record().key_revoked_since = 0;
    MutexLock lock(agent_->agent_lock);
    agent_->key = key;
  }

 private:
  // The rotation calls with the state file's lock held (agent_lock()).
  void held() const TVX_ASSERT_CAPABILITY(state_->lock()) {}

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

}  // namespace

Status wire_handlers(Dispatcher& dispatcher, const WireContext& context) {
  for (Status installed : {install_statistics_methods(dispatcher),
                           install_recording_state(dispatcher, context.recording),
                           install_exec(dispatcher, context.consent, context.agent->home_dir),
                           install_jobs(dispatcher, *context.agent->lifecycle,
                                        JobMethodsOptions{context.consent, context.agent->home_dir, {}, context.jobs})}) {
    if (!installed.ok()) return installed;
  }
  // After the features, so that the end of a connection first ends their
  // work and then cleans up the part files left.
  context.agent->lifecycle->add(std::make_shared<PartsLifecycle>(context.agent->parts));
  if (!context.state) return Status::Ok();
  return install_rotate_key(dispatcher, std::make_shared<AgentKeyStore>(context.agent, context.state),
                            rotation_hooks(context.agent, context.consent));
}

}  // namespace tolvex
