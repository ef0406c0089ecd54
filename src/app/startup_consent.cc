// The consent module of this agent: the permission mode in force, the
// escalation, the prompt slot and the grants. Set up once; from then on the
// mode is read from it, not from the agent record.
#include "app/startup_runtime.h"
#include "consent/consent.h"
#include "state/state_file.h"

namespace tolvex {
namespace {

// A changed mode is stored only for the stored key: for a long-term device
// as its mode, otherwise as its temporary mode when one is stored already.
Status persist_mode(Agent& agent, PermissionMode mode) {
  if (!agent.state_file) return Status::Ok();
  const std::string name(mode_name(mode));
  MutexLock lock(agent.agent_lock);
  agent.state_file->agent_lock().assert_held();  // the same lock
  if (!agent.key_from_state || agent.key.str() != agent.stored_key.str()) return Status::Ok();
  StateRecord& record = agent.state_file->record();
  std::string* target =
      record.kept ? &record.mode : (record.temp_mode.empty() ? nullptr : &record.temp_mode);
  if (target == nullptr || *target == name) return Status::Ok();
  *target = name;
  Status saved = agent.state_file->save();
  agent_take_stored_values(agent);
  return saved;
}

// The consent module outlives no request, but prompt threads may keep it
// a little longer than the agent: its hooks hold the record weakly.
ConsentHooks consent_hooks(const std::shared_ptr<Agent>& shared_agent) {
  std::weak_ptr<Agent> weak = shared_agent;
  ConsentHooks hooks;
  hooks.end_terminals = [weak](std::string_view reason) {
    if (auto a = weak.lock(); a && a->hooks.end_terminals) (void)a->hooks.end_terminals(reason);
  };
  hooks.kill_jobs = [weak](std::string_view reason) {
    if (auto a = weak.lock(); a && a->hooks.kill_jobs) (void)a->hooks.kill_jobs(reason);
  };
  hooks.cancel_transfers = [weak] {
    if (auto a = weak.lock(); a && a->hooks.cancel_transfers) a->hooks.cancel_transfers();
  };
  hooks.release_held_input = [weak](std::string_view reason) {
    if (auto a = weak.lock(); a && a->hooks.release_held_input) a->hooks.release_held_input(reason);
  };
  hooks.persist_mode = [weak](PermissionMode mode) {
    auto a = weak.lock();
    return a ? persist_mode(*a, mode) : Status::Ok();
  };
  return hooks;
}

}  // namespace

void set_up_consent(Runtime& rt) {
  ConsentOptions options;
  {
    MutexLock lock(rt.agent->escalation_lock);
    options.initial_mode = find_mode(rt.agent->permission_mode).value_or(PermissionMode::kFull);
  }
  options.state_path = rt.agent->state_path;
  options.hooks = consent_hooks(rt.agent);
  rt.consent = Consent::create(std::move(options));
  std::shared_ptr<Consent> consent = rt.consent;
  rt.agent->hooks.prompt_busy = [consent] { return consent->prompt_busy(); };
}

std::string mode_in_force(Runtime& rt) {
  return std::string(mode_name(rt.consent->permission_mode()));
}

void change_mode(Runtime& rt, const std::string& mode) { (void)rt.consent->mode_set(mode); }

}  // namespace tolvex
