#include "app/wire.h"

#include "consent/consent.h"
#include "input/input_install.h"
#include "ops/reboot/reboot.h"
#include "screen/screen_install.h"
#include "ops/exec/exec_install.h"
#include "ops/exec/job_methods.h"
#include "ops/parts/parts_lifecycle.h"
#include "ops/fs/fs_install.h"
#include "ops/fs/fs_parts.h"
#include "ops/term/term_install.h"
#include "ops/transfer/transfer_methods.h"
#include "ops/uninstall/uninstall.h"
#include "sys/fs.h"
#include "rpc/dispatcher.h"
#include "rpc/recording.h"
#include "rpc/rotate_key.h"
#include "settings/settings_install.h"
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
  const std::shared_ptr<PartTracker> parts = context.agent->parts;
  PartTracking tracking;
  tracking.track = [parts](const std::string& path) { parts->track(path); };
  tracking.cleanup_due = [parts] { parts->cleanup(false); };
  std::shared_ptr<FileOps> file_ops;
  for (Status installed : {install_statistics_methods(dispatcher),
                           install_recording_state(dispatcher, context.recording),
                           install_exec(dispatcher, context.consent, context.agent->home_dir),
                           install_input(dispatcher, *context.agent->lifecycle, context.consent),
                           install_term(dispatcher, *context.agent->lifecycle, context.consent,
                                        context.agent->home_dir),
                           install_fs(dispatcher, context.consent, context.agent->home_dir, *context.agent->lifecycle,
                                      tracking, &file_ops),
                           install_jobs(dispatcher, *context.agent->lifecycle,
                                        JobMethodsOptions{context.consent, context.agent->home_dir, {}, context.jobs}),
                           install_transfers(dispatcher, *context.agent->lifecycle, context.consent,
                                             context.agent->parts, context.agent->home_dir),
                           install_screen(dispatcher, *context.agent->lifecycle),
                           install_reboot(dispatcher, context.consent),
                           install_uninstall(dispatcher, [a = context.agent] { a->uninstall_requested.store(true); }),
                           install_settings(dispatcher, context.settings)}) {
    if (!installed.ok()) return installed;
  }
  if (Status installed = install_part_methods(dispatcher, context.consent, file_ops, parts, context.agent->home_dir);
      !installed.ok()) {
    return installed;
  }
  // After the features, so that the end of a connection first ends their
  // work and then cleans up the part files left.
  context.agent->lifecycle->add(std::make_shared<PartsLifecycle>(context.agent->parts));
  if (!context.state) return Status::Ok();
  return install_rotate_key(dispatcher, std::make_shared<AgentKeyStore>(context.agent, context.state),
                            rotation_hooks(context.agent, context.consent));
}

}  // namespace tolvex
