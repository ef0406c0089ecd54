// The self-update as the agent sets it up: what it asks of the agent
// (is-idle, the new process's start, the switch marks, the failed list in
// the state file) and what the connection loop and the dispatcher read of
// it.
#include "app/startup_update.h"

#include <unistd.h>

#include "consent/consent.h"
#include "diag/console.h"
#include "diag/title.h"
#include "ops/exec/job_manager.h"
#include "ops/parts/part_tracker.h"
#include "settings/settings.h"
#include "state/state_file.h"
#include "update/update_files.h"
#include "update/update_gate.h"
#include "update/updater.h"

extern char** environ;

namespace tolvex {
namespace {

constexpr int64_t kChildDeadlineMs = 30000;
constexpr int64_t kUploadActiveMs = 600000;

}  // namespace

// Not idle while someone is being helped: a question on screen, a settings
// change or keep request still to be answered, a removal on its way, an
// upload part written lately, a background job kept, or whatever the
// features say of their own work (terminals, transfers, files read or
// written in chunks). A removal must not be swapped for a new program that
// would go on running instead.
bool update_idle(Agent& agent, const UpdateIdleProbes& probes) {
  if (probes.consent && probes.consent->prompt_busy()) return false;
  if (probes.settings && probes.settings->change_under_way()) return false;
  if (agent.uninstall_requested.load()) return false;
  if (agent.parts && agent.parts->active_within(kUploadActiveMs)) return false;
  if (probes.jobs && probes.jobs->kept_count() > 0) return false;
  return !agent.lifecycle->helping();
}

namespace {

// The new process keeps what this one was started with, minus what only
// the first start needed: no server (the state file and marker give it),
// the base mode (an escalation is not passed on), the resolved state path,
// and the backup to delete once it is connected.
LaunchPlan launch_plan(Agent& agent, StartOptions o, const UpdateIdleProbes& probes, const std::string& program,
                       const std::string& old_path) {
  o.server.clear();
  if (probes.consent) o.mode = std::string(mode_name(probes.consent->base_mode()));
  o.su_child = true;
  o.su_old = old_path;
  o.su_ack.clear();
  LaunchPlan plan;
  ExecStrings argv = relaunch_arguments(program, o);
  plan.argv = argv.items();
  SecretString key, stored;
  {
    MutexLock lock(agent.agent_lock);
    key = agent.key;
    stored = agent.stored_key;
  }
  plan.env = update_launch_environment(environ, key.str(), stored.str());
  return plan;
}

void persist_failed(StateFile* state, const std::string& hash) {
  if (!state) return;
  MutexLock lock(state->lock());
  state->record().failed_updates.add(hash);
  if (Status saved = state->save(); !saved.ok())
    activity_notice("注意：没能把失败更新哈希写入状态文件 %s: %s", state->path().c_str(), saved.message().c_str());
}

// Part of the lifecycle: a stop ends the worker's waits, shutdown closes it
// and lets go of what is-idle asked, which the agent record owns in turn.
class UpdaterLifecycle final : public LifecycleObserver {
 public:
  UpdaterLifecycle(std::shared_ptr<Updater> updater, std::shared_ptr<UpdateIdleProbes> idle)
      : updater_(std::move(updater)), idle_(std::move(idle)) {}
  void stopping() override { updater_->wake(); }
  void shutting_down(std::string_view) override {
    updater_->close();
    idle_->consent.reset();
    idle_->jobs.reset();
    idle_->settings.reset();
  }

 private:
  const std::shared_ptr<Updater> updater_;
  const std::shared_ptr<UpdateIdleProbes> idle_;
};

UpdaterHooks updater_hooks(Runtime& rt, const std::string& program, const std::shared_ptr<UpdateIdleProbes>& idle) {
  // The agent record owns the updater (through its lifecycle), which joins
  // its worker at shutdown, before the record and its state file go: plain
  // pointers, so that the updater does not keep its owner alive.
  Agent* agent = rt.agent.get();
  StateFile* state = rt.state.get();
  // What this process was started with, as start-up settled it (the state
  // path resolved); the run loop goes on changing its own copy.
  StartOptions options = rt.options;
  options.code.clear();
  options.bind.clear();
  UpdaterHooks hooks;
  hooks.is_idle = [agent, idle] { return update_idle(*agent, *idle); };
  hooks.is_stopping = [agent] { return agent->stop_requested.load(); };
  hooks.launch_plan = [agent, options, idle, program](const std::string& old_path) {
    return launch_plan(*agent, options, *idle, program, old_path);
  };
  hooks.before_start = [agent] {
    agent->update_in_progress.store(true);
    agent->update_handover_ms.store(monotonic_ms());
    agent->handed_over.store(true);
    MutexLock lock(agent->session_lock);
    if (agent->session) agent->session->close_and_shutdown("connection closed");
  };
  hooks.restore_console = terminal_title_restore;
  hooks.after_failed_start = [agent] {
    agent->handed_over.store(false);
    agent->update_handover_ms.store(0);
    agent->update_in_progress.store(false);
  };
  hooks.persist_failed = [state](const std::string& hash) { persist_failed(state, hash); };
  return hooks;
}

std::vector<std::string> stored_failed_list(const std::shared_ptr<StateFile>& state) {
  if (!state) return {};
  MutexLock lock(state->lock());
  const auto& hashes = state->record().failed_updates.hashes();
  return std::vector<std::string>(hashes.begin(), hashes.end());
}

}  // namespace

void set_up_self_update(Runtime& rt) {
  auto parts = std::make_shared<SelfUpdateParts>();
  rt.self_update = parts;
  if (rt.options.su_child) rt.agent->child_deadline_ms.store(monotonic_ms() + kChildDeadlineMs);
  Result<std::string> program = own_program_path();
  if (!program.ok()) return;
  const UpdatePaths paths(*program);
  if (!rt.options.su_child) update_start_cleanup(paths);
  parts->guard = std::make_shared<GuardedRequests>();
  UpdaterOptions o;
  o.program_path = *program;
  Result<std::string> hash = running_program_sha256();
  if (hash.ok()) o.running_sha256 = *hash;
  const ServerUrl& server = rt.agent->server;
  o.download_origin = (server.tls ? "https://" : "http://") + server.host_header;
  o.failed = stored_failed_list(rt.state);
  o.guard = parts->guard;
  o.hooks = updater_hooks(rt, *program, parts->idle);
  parts->updater = std::make_shared<Updater>(std::move(o));
  rt.agent->lifecycle->add(std::make_shared<UpdaterLifecycle>(parts->updater, parts->idle));
}

void wire_self_update(Runtime& rt, ConnectionEnv& env) {
  if (!rt.self_update) return;
  rt.self_update->idle->consent = rt.consent;
  rt.self_update->idle->jobs = rt.jobs;
  rt.self_update->idle->settings = rt.settings;
  const std::string old_path = rt.options.su_old;
  const std::string ack_path = rt.options.su_ack;
  env.acknowledge_update = [old_path, ack_path] {
    if (!ack_path.empty() && !write_update_ack(ack_path).ok()) return false;
    (void)start_update_child_cleanup(old_path, ack_path);
    return true;
  };
  std::shared_ptr<Updater> updater = rt.self_update->updater;
  if (!updater) return;
  env.self_update = true;
  env.program_sha256 = updater->running_sha256();
  env.update_offer = [updater](const json_value* result) { updater->read_hello_result(result); };
}

}  // namespace tolvex
