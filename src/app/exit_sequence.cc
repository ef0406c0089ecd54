/*
 * Runs the teardown hooks in a fixed order, skipping each empty one, and switches to an immediate
 * _exit once a step reports a thread still alive. Only the pairing step and agent_destroy can cut
 * it short, so the listener, uninstall and title hooks run before any such check.
 */
#include "app/exit_sequence.h"

#include <unistd.h>

#include <cstdio>

#include "diag/console.h"

namespace tolvex {

namespace {

// An empty std::function would throw std::bad_function_call if called, so hooks that were not
// installed are skipped.
void run(const std::function<void()>& step) {
  if (step) step();
}

// The interface state and the retired flows: each must have stopped for good
// before the agent they may call into goes away.
ExitTeardown stop_pairing_flows(PairingFlows& flows) {
  const FlowStop stopped = flows.stop_interface();
  if (stopped == FlowStop::kStillRunning) return ExitTeardown::kEndNow;
  if (stopped == FlowStop::kStopped) flows.forget_interface();
  // An isolated flow cannot be freed, so its presence ends the process without touching the
  // retired list.
  if (flows.isolated()) return ExitTeardown::kEndNow;
  for (;;) {
    const FlowStop next = flows.stop_next_retired();
    if (next == FlowStop::kNone) return ExitTeardown::kComplete;
    if (next == FlowStop::kStillRunning) return ExitTeardown::kEndNow;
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
  if (steps.pairing && stop_pairing_flows(*steps.pairing) == ExitTeardown::kEndNow) return ExitTeardown::kEndNow;
  run(steps.unpublish_agent);
  if (steps.agent && !agent_destroy(*steps.agent, steps.clock ? *steps.clock : system_clock())) {
    return ExitTeardown::kEndNow;
  }
  for (const auto& release : steps.releases) run(release);
  return ExitTeardown::kComplete;
}

int exit_sequence(int code, const ExitSteps& steps) {
  if (exit_teardown(code, steps) == ExitTeardown::kEndNow) end_process_now(code);
  return code;
}

void end_process_now(int code) {
  // _exit skips stdio flushing, atexit handlers and destructors, so buffered output is flushed by
  // hand first.
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(code);
}

}  // namespace tolvex
