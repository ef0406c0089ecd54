// The exit sequence's removal step: what this agent deletes when the server
// removed it from the device.
#include "app/startup_runtime.h"
#include "instance/instance_paths.h"
#include "ops/uninstall/uninstall.h"
#include "state/state_file.h"

namespace tolvex {

UninstallPlan uninstall_plan(const Runtime& rt, Agent& agent) {
  UninstallPlan plan;
  plan.state_path = agent.state_path;
  Result<std::string> default_path = default_state_path();
  plan.default_location = !agent.state_path.empty() && default_path.ok() && *default_path == agent.state_path;
  // The single-instance lock and socket sit beside the state file (or in
  // the runtime directory): without them the state directory never empties.
  if (Result<InstancePaths> paths = instance_paths(agent.state_path, current_instance_env()); paths.ok()) {
    plan.companion_files.push_back(paths->lock);
    plan.companion_files.push_back(paths->socket);
  }
  plan.clear_key = [&agent] {
    if (agent.state_file) (void)agent.state_file->clear_stored_key();
  };
  plan.argv0 = rt.args.program();
  return plan;
}

}  // namespace tolvex
