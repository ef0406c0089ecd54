// The self-update's place in the agent: created at start-up with the hooks
// the agent gives it (notices, is-idle, the new process's vector and
// environment, the switch marks, the failed list in the state file), its
// part in the lifecycle, the guard of the dispatcher and what the
// connection loop reads of it. Main thread, during start-up, except where
// a hook says otherwise.
#pragma once

#include <memory>

#include "app/startup_runtime.h"

namespace tolvex {

class Consent;
class GuardedRequests;
class JobManager;
class Settings;
class Updater;

// What is-idle asks; filled by the wiring before the first connection, so
// before the updater's worker can exist. Constant afterwards.
struct UpdateIdleProbes {
  std::shared_ptr<Consent> consent;
  std::shared_ptr<JobManager> jobs;
  std::shared_ptr<Settings> settings;
};

// The self-update's is-idle: whether nobody is being helped, so that the
// program may be swapped now. Any null probe counts as idle. The updater's
// worker thread.
bool update_idle(Agent& agent, const UpdateIdleProbes& probes);

struct SelfUpdateParts {
  std::shared_ptr<Updater> updater;  // null when the program path cannot be read
  std::shared_ptr<GuardedRequests> guard = nullptr;
  std::shared_ptr<UpdateIdleProbes> idle = std::make_shared<UpdateIdleProbes>();
};

// Start-up step: the side-file clean-up (not for a self-update child), the
// failed list from the state file, the updater, the new process's
// acknowledgement.
void set_up_self_update(Runtime& rt);

// The connection environment's self-update members and the dispatcher's
// guard hooks, from rt.self_update.
void wire_self_update(Runtime& rt, ConnectionEnv& env);

}  // namespace tolvex
