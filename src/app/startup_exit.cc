// The exit sequence for the pieces this build has: log line, the agent torn
// down in its order, the TLS configuration released, the stop signals
// pointed at nothing. A teardown that finds another thread still inside the
// agent ends the process at once with the code already chosen.
#include <unistd.h>

#include "app/startup_runtime.h"
#include "app/stop_signals.h"
#include "diag/console.h"
#include "net/tls.h"

namespace tolvex {

int start_failure(std::string_view reason) {
  console_write(2, start_failure_text(reason));
  log_line("启动失败: %.*s", int(reason.size()), reason.data());
  return 2;
}

int exit_sequence(Runtime& rt, int code) {
  log_line("进程结束，退出码 %d", code);
  // The live-update listener stops here, a requested uninstall runs and the
  // console title is restored, once those features exist.
  {
    MutexLock lock(rt.shared.agent_lock);
    rt.stop->agent.reset();
  }
  if (!agent_destroy(rt.agent)) _exit(code);
  if (rt.tls_ready) tls_global_free();
  // A late Ctrl+C must not reach a stop record that is going away.
  if (rt.stop_registered) (void)stop_signals_register([] {});
  return code;
}

}  // namespace tolvex
