// Agent creation on top of the state file: the file is located and loaded
// (or a new identity written), and the agent record's copies of the stored
// values follow every change the state file makes on its own (identity
// reset, a refused key cleared), so that hello and the banner always show
// what the file holds.
#include "app/startup_runtime.h"
#include "state/state_file.h"

namespace tolvex {
namespace {

// The agent's copies of the stored values. Agent lock held.
void copy_stored_values(Agent& agent, const StateRecord& r) TVX_REQUIRES(agent.agent_lock) {
  agent.device_id = r.id;
  agent.secret = r.secret;
  agent.stored_key = r.key;
  agent.technician = r.key_user;
  agent.long_term = r.kept;
  agent.stored_mode = r.mode;
  agent.stored_temp_mode = r.temp_mode;
  agent.stored_name = r.name;
}

struct AgentValues {
  std::string device_id;
  SecretString secret, key, stored_key;
  bool key_from_state = false;
  std::string technician, stored_mode, stored_temp_mode, owner_name;
  bool long_term = false;
  LongTermVerdict verdict = LongTermVerdict::kUnknown;
};

AgentValues save_values(Agent& a) TVX_REQUIRES(a.agent_lock) {
  AgentValues v{a.device_id,      a.secret,     a.key,         a.stored_key,
                a.key_from_state, a.technician, a.stored_mode, a.stored_temp_mode,
                a.owner_name,     a.long_term};
  MutexLock lock(a.runtime_lock);
  v.verdict = a.long_term_verdict;
  return v;
}

void restore_values(Agent& a, const AgentValues& v) TVX_REQUIRES(a.agent_lock) {
  a.device_id = v.device_id;
  a.secret = v.secret;
  a.key = v.key;
  a.stored_key = v.stored_key;
  a.key_from_state = v.key_from_state;
  a.technician = v.technician;
  a.stored_mode = v.stored_mode;
  a.stored_temp_mode = v.stored_temp_mode;
  a.owner_name = v.owner_name;
  a.long_term = v.long_term;
  MutexLock lock(a.runtime_lock);
  a.long_term_verdict = v.verdict;
}

void verdict_undecided(Agent& a) {
  MutexLock lock(a.runtime_lock);
  a.long_term_verdict = LongTermVerdict::kUnknown;
}

void stop_remote_work(Agent& a, const char* reason) {
  if (a.hooks.end_terminals) (void)a.hooks.end_terminals(reason);
  if (a.hooks.kill_jobs) (void)a.hooks.kill_jobs(reason);
  if (a.hooks.cancel_transfers) a.hooks.cancel_transfers();
  // The temporary-file clean-up joins here once uploads exist.
}

StateHooks state_hooks(Runtime& rt, Agent& agent) {
  StateHooks hooks;
  hooks.stop_remote_work = [&agent](const char* reason) { stop_remote_work(agent, reason); };
  // Runs under the agent lock after the record took the new identity.
  hooks.reset_agent_values = [&rt, &agent]() -> std::function<void()> {
    auto saved = std::make_shared<AgentValues>(save_values(agent));
    copy_stored_values(agent, rt.state->record());
    agent.key.clear();
    agent.key_from_state = false;
    agent.owner_name.clear();
    verdict_undecided(agent);
    return [&agent, saved] { restore_values(agent, *saved); };
  };
  hooks.key_cleared = [&rt, &agent] {
    copy_stored_values(agent, rt.state->record());
    verdict_undecided(agent);
  };
  return hooks;
}

}  // namespace

AgentSetup state_file_agent_setup(Runtime& rt) {
  AgentSetup setup;
  setup.locate_state = [](std::string_view option) { return state_file_location(option); };
  setup.load_identity = [&rt](Agent& agent) {
    rt.state =
        std::make_shared<StateFile>(agent.state_path, agent.agent_lock, state_hooks(rt, agent));
    if (Result<bool> loaded = rt.state->load(); !loaded.ok()) return loaded.status();
    MutexLock lock(agent.agent_lock);
    copy_stored_values(agent, rt.state->record());
    return Status::Ok();
  };
  // The start-up clean-up of stale part files joins here once uploads exist.
  setup.clean_part_files = nullptr;
  return setup;
}

}  // namespace tolvex
