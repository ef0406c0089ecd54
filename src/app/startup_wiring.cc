// The per-agent objects the connection needs: the memory budget, the
// dispatcher with every installed handler, the recording indicator, and the
// hooks through which the connection loop reaches them.
#include "app/startup_runtime.h"
#include "app/wire.h"
#include "consent/consent.h"
#include "rpc/dispatcher.h"
#include "rpc/recording.h"
#include "state/state_file.h"

namespace tolvex {
namespace {

DispatchHooks dispatch_hooks(const std::shared_ptr<Agent>& agent,
                             const std::shared_ptr<Consent>& consent) {
  DispatchHooks hooks;
  hooks.uninstalling = [agent] { return agent->uninstall_requested.load(); };
  hooks.escalation_idle_check = [consent](int64_t) { consent->escalation_touch(); };
  // The self-update's guard joins here once the self-update exists.
  return hooks;
}

ConnectionHooks connection_hooks(Runtime& rt) {
  ConnectionHooks hooks;
  std::shared_ptr<Consent> consent = rt.consent;
  hooks.permission_mode = [consent] { return std::string(mode_name(consent->permission_mode())); };
  hooks.connection_ended = [consent] { consent->connection_ended(); };
  std::shared_ptr<RecordingState> recording = rt.recording;
  hooks.set_recording = [recording](bool on, std::string_view by, bool lost) {
    recording->set(on, by, lost);
  };
  std::shared_ptr<StateFile> state = rt.state;
  hooks.handover = [state] {
    MutexLock lock(state->agent_lock());
    return HandoverState{false, !state->record().moved_to_service.empty()};
  };
  return hooks;
}

}  // namespace

void set_up_connection(Runtime& rt) {
  auto budget = std::make_shared<MemoryBudget>();
  rt.agent->hooks.requests_hold_memory = [budget] { return !budget->idle(); };
  rt.recording = std::make_shared<RecordingState>();
  rt.dispatcher = std::make_shared<Dispatcher>(dispatch_hooks(rt.agent, rt.consent));
  wire_handlers(*rt.dispatcher, WireContext{rt.agent, rt.state, rt.recording, rt.consent});
  rt.connection.handlers = Dispatcher::session_handlers(rt.dispatcher);
  rt.connection.budget = std::move(budget);
  rt.connection.state = rt.state.get();
  rt.connection.hooks = connection_hooks(rt);
}

}  // namespace tolvex
