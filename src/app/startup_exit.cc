// The start-up side of the exit sequence: the steps that exist in this
// build, handed to the exit sequence, and the start-failure output.
#include "app/exit_sequence.h"
#include "app/startup_runtime.h"
#include "app/stop_signals.h"
#include "diag/console.h"
#include "diag/title.h"
#include "net/tls.h"
#include "ops/uninstall/uninstall.h"

namespace tolvex {

int start_failure(std::string_view reason) {
  console_write(2, start_failure_text(reason));
  log_line("启动失败: %.*s", int(reason.size()), reason.data());
  return 2;
}

int finish(Runtime& rt, int code) {
  ExitSteps steps;
  steps.stop_listener = [&rt] { stop_live_listener(rt); };
  const std::unique_ptr<PairingFlows> pairing = make_pairing_flows(rt);
  steps.pairing = pairing.get();
  steps.unpublish_agent = [&rt] {
    MutexLock lock(rt.shared.agent_lock);
    rt.stop->agent.reset();
  };
  // The dispatcher's handlers and the connection's hooks hold the record
  // too; they go first so that the teardown frees it.
  rt.connection = ConnectionEnv();
  rt.dispatcher.reset();
  rt.recording.reset();
  rt.consent.reset();
  rt.state.reset();
  steps.agent = &rt.agent;
  steps.restore_title = title_end;
  // The exit code does not depend on how the removal went.
  steps.run_uninstall = [&rt](Agent& agent) { (void)uninstall_run(uninstall_plan(rt, agent)); };
  if (rt.tls_ready) steps.releases.push_back(tls_global_free);
  steps.releases.push_back([&rt] { rt.live.reset(); });
  const int result = exit_sequence(code, steps);
  // A late Ctrl+C must not reach a stop record that is going away.
  if (rt.stop_registered) (void)stop_signals_register([] {});
  return result;
}

}  // namespace tolvex
