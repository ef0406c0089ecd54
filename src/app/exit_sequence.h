// The exit sequence: what the entry point runs after every ending (start
// failures and the answer of a running copy included) with the exit code it
// has chosen. It stops the live-update listener first, so no live update runs
// during the teardown; runs a requested uninstall; restores the console
// title; stops the pairing flows before the agent, so no pairing thread calls
// into a freed agent; then tears the agent down and releases the start-up
// values.
//
// A step that finds another thread still active (a pairing flow that did not
// stop, an isolated flow, a consent prompt or a request still inside the
// agent) ends the process at once with the same code; what is left is
// released by the operating system. The exit code never changes.
//
// Main thread only, after the run loop has ended. Every step is a hook that
// start-up installs; an empty hook means there is nothing of that kind in
// this process, and the step is skipped.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "app/agent.h"

namespace tolvex {

// How stopping a pairing flow went.
enum class FlowStop {
  kNone,          // there was no flow (or no more retired flows)
  kStopped,       // every thread of the flow ended
  kStillRunning,  // a thread outlived the wait; the flow must not be freed
};

// The pairing flows as the exit sequence stops them: each must have stopped
// for good before the agent they may call into goes away.
class PairingFlows {
 public:
  virtual ~PairingFlows() = default;
  // Stops the current pairing-interface state (waiting up to 9000 ms for its
  // threads). After kStopped, forget_interface clears every reference to it
  // under the start-up state lock and frees it.
  virtual FlowStop stop_interface() = 0;
  virtual void forget_interface() = 0;
  // Set when a replaced pairing flow could not be stopped in time.
  virtual bool isolated() = 0;
  // Takes the next retired flow off the list and stops it again; frees it
  // when it reports kStopped; kNone once the list is empty.
  virtual FlowStop stop_next_retired() = 0;
};

struct ExitSteps {
  // listener_stop: removes the socket file, releases the instance lock.
  std::function<void()> stop_listener;
  // Called only when an agent exists and the server asked for the removal.
  std::function<void(Agent& agent)> run_uninstall;
  std::function<void()> restore_title;
  PairingFlows* pairing = nullptr;  // none in this process when null
  // Under the start-up agent lock: the published current agent and the stop
  // record's agent are cleared.
  std::function<void()> unpublish_agent;
  // The clock of the teardown's waits; system_clock() when null.
  Clock* clock = nullptr;
  // The exit sequence's own reference to the agent (may be null).
  std::shared_ptr<Agent>* agent = nullptr;
  // Last, in their order, once the agent is gone: the pending live request
  // wiped with zeros, the process-wide TLS configuration released
  // (tls_global_free), the copies of the environment values and of the
  // argument vector wiped and freed.
  std::vector<std::function<void()>> releases;
};

enum class ExitTeardown { kComplete, kEndNow };

// The steps in their order; kEndNow as soon as one finds another thread still
// active (the later steps are not run).
ExitTeardown exit_teardown(int code, const ExitSteps& steps);

// exit_teardown, then: kEndNow ends the process at once with code (standard
// streams flushed, nothing else released); kComplete returns code, which the
// entry point returns from main.
int exit_sequence(int code, const ExitSteps& steps);

// Flushes the standard streams and ends the process with code at once.
[[noreturn]] void end_process_now(int code);

}  // namespace tolvex
