#include "app/exit_sequence.h"

#include <unistd.h>

#include <cstdio>

#include "diag/console.h"

namespace tolvex {

namespace {

void run(const std::function<void()>& step) {
  if (step) step();
}

// The interface state and the retired flows: each must have stopped for good
// before the agent they may call into goes away.
ExitTeardown stop_pairing_flows(const ExitSteps& steps) {
  if (steps.stop_pairing_interface) {
    const FlowStop stopped = steps.stop_pairing_interface();
    if (stopped == FlowStop::kStillRunning) return ExitTeardown::kEndNow;
    if (stopped == FlowStop::kStopped) run(steps.forget_pairing_interface);
  }
  if (steps.isolated && steps.isolated()) return ExitTeardown::kEndNow;
  if (!steps.stop_next_retired_flow) return ExitTeardown::kComplete;
  for (;;) {
    const FlowStop stopped = steps.stop_next_retired_flow();
    if (stopped == FlowStop::kNone) return ExitTeardown::kComplete;
    if (stopped == FlowStop::kStillRunning) return ExitTeardown::kEndNow;
  }
}

bool uninstall_wanted(const ExitSteps& steps) {
  return steps.run_uninstall && steps.agent && *steps.agent && (*steps.agent)->uninstall_requested.load();
}

}  // namespace

ExitTeardown exit_teardown(int code, const ExitSteps& steps) {
  log_line("进程结束，退出码 %d", code);
  run(steps.stop_listener);
  if (uninstall_wanted(steps)) steps.run_uninstall(**steps.agent);
  run(steps.restore_title);
  if (stop_pairing_flows(steps) == ExitTeardown::kEndNow) return ExitTeardown::kEndNow;
  run(steps.unpublish_agent);
  if (steps.agent && !agent_destroy(*steps.agent, steps.clock ? *steps.clock : system_clock())) {
    return ExitTeardown::kEndNow;
  }
  run(steps.wipe_live_request);
  run(steps.release_tls);
  run(steps.release_copies);
  return ExitTeardown::kComplete;
}

int exit_sequence(int code, const ExitSteps& steps) {
  if (exit_teardown(code, steps) == ExitTeardown::kEndNow) end_process_now(code);
  return code;
}

void end_process_now(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(code);
}

}  // namespace tolvex
