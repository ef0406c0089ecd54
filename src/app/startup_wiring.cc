// The per-agent objects the connection needs: the memory budget, the
// dispatcher with every installed handler, the recording indicator, and what
// the connection loop reads of them (the mode in force, the recording).
#include "app/startup_runtime.h"
#include "app/startup_update.h"
#include "ops/exec/job_manager.h"
#include "update/update_gate.h"
#include "app/wire.h"
#include "consent/consent.h"
#include "diag/title.h"
#include "rpc/dispatcher.h"
#include "rpc/recording.h"

namespace tolvex {
namespace {

DispatchHooks dispatch_hooks(const std::shared_ptr<Agent>& agent,
                             const std::shared_ptr<Consent>& consent,
                             const std::shared_ptr<GuardedRequests>& update_guard) {
  DispatchHooks hooks;
  hooks.uninstalling = [agent] { return agent->uninstall_requested.load(); };
  hooks.escalation_idle_check = [consent](int64_t) { consent->escalation_touch(); };
  if (update_guard) {
    hooks.enter_guarded = [update_guard] { return update_guard->enter(); };
    hooks.leave_guarded = [update_guard] { update_guard->leave(); };
  }
  return hooks;
}

// Requests that still hold memory from the budget still run and use the
// record: the agent is not freed under them.
class BudgetLifecycle final : public LifecycleObserver {
 public:
  explicit BudgetLifecycle(std::shared_ptr<MemoryBudget> budget) : budget_(std::move(budget)) {}
  bool wait_until_idle(int64_t timeout_ms) override { return budget_->wait_idle(timeout_ms); }

 private:
  const std::shared_ptr<MemoryBudget> budget_;
};

}  // namespace

Status set_up_connection(Runtime& rt) {
  auto budget = std::make_shared<MemoryBudget>();
  rt.agent->lifecycle->add(std::make_shared<BudgetLifecycle>(budget));
  RecordingHooks recording_hooks;
  recording_hooks.title = [](bool on, std::string_view recorder) { title_recording(on, recorder); };
  rt.recording = std::make_shared<RecordingState>(std::move(recording_hooks));
  rt.dispatcher = std::make_shared<Dispatcher>(
      dispatch_hooks(rt.agent, rt.consent, rt.self_update ? rt.self_update->guard : nullptr));
  set_up_settings(rt);
  rt.jobs = JobManager::create({});
  if (Status wired = wire_handlers(*rt.dispatcher,
                                   WireContext{rt.agent, rt.state, rt.recording, rt.consent, rt.settings, rt.jobs});
      !wired.ok()) {
    return wired;
  }
  rt.connection.handlers = Dispatcher::session_handlers(rt.dispatcher);
  rt.connection.handlers.admin_check = admin_check(rt);
  rt.connection.budget = std::move(budget);
  rt.connection.state = rt.state.get();
  std::shared_ptr<Consent> consent = rt.consent;
  rt.connection.mode_in_force = [consent] { return std::string(mode_name(consent->permission_mode())); };
  rt.connection.recording = rt.recording;
  wire_self_update(rt, rt.connection);
  return Status::Ok();
}

}  // namespace tolvex
