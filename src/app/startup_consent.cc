// The consent module of this agent: the permission mode in force, the
// escalation, the prompt slot and the grants. Set up once; from then on the
// mode is read from it, not from the agent record.
#include "app/startup_runtime.h"
#include "consent/consent.h"
#include "diag/title.h"
#include "settings/session_events.h"
#include "state/state_file.h"

namespace tolvex {
namespace {

// A changed mode is stored only for the stored key: for a long-term device
// as its mode, otherwise as its temporary mode when one is stored already.
Status persist_mode(Agent& agent, PermissionMode mode) {
  if (!agent.state_file) return Status::Ok();
  const std::string name(mode_name(mode));
  MutexLock file_lock(agent.state_file->lock());
  MutexLock lock(agent.agent_lock);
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

// The consent module's part in the agent's lifecycle: a connection's end
// revokes grants and ends "allow all"; a question on screen keeps the agent
// from being freed.
class ConsentLifecycle final : public LifecycleObserver {
 public:
  explicit ConsentLifecycle(std::shared_ptr<Consent> consent) : consent_(std::move(consent)) {}
  void disconnected(std::string_view, int64_t) override { consent_->connection_ended(); }
  bool wait_until_idle(int64_t timeout_ms) override { return consent_->wait_prompt_free(timeout_ms); }

 private:
  const std::shared_ptr<Consent> consent_;
};

// The consent module outlives no request, but prompt threads may keep it
// a little longer than the agent: its hooks hold the record weakly.
ConsentHooks consent_hooks(const std::shared_ptr<Agent>& shared_agent, bool official,
                           const std::shared_ptr<SessionEvents>& events) {
  std::weak_ptr<Agent> weak = shared_agent;
  ConsentHooks hooks;
  hooks.bypass_allowed = [official] { return official; };
  hooks.wake_session_events = [events] { events->request_report(); };
  hooks.title_prompt = title_prompt;
  hooks.persist_mode = [weak](PermissionMode mode) {
    auto a = weak.lock();
    return a ? persist_mode(*a, mode) : Status::Ok();
  };
  return hooks;
}

}  // namespace

void set_up_consent(Runtime& rt) {
  ConsentOptions options;
  options.initial_mode = find_mode(rt.agent->initial_mode).value_or(PermissionMode::kFull);
  options.state_path = rt.agent->state_path;
  rt.session_events = std::make_shared<SessionEvents>();
  options.hooks = consent_hooks(rt.agent, official_origin(rt), rt.session_events);
  options.lifecycle = rt.agent->lifecycle;
  rt.consent = Consent::create(std::move(options));
  rt.agent->lifecycle->add(std::make_shared<ConsentLifecycle>(rt.consent));
}

std::string mode_in_force(Runtime& rt) {
  return std::string(mode_name(rt.consent->permission_mode()));
}

void change_mode(Runtime& rt, const std::string& mode) { (void)rt.consent->mode_set(mode); }

}  // namespace tolvex
