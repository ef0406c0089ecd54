// The server's removal of the agent from this device: the method that asks
// for it, and the removal itself, which the exit sequence runs once after
// the run loop has ended. Nothing asks the person at the device: removing
// the agent is the server's decision.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "rpc/dispatcher.h"

namespace tolvex {

// The operator named in the notice: "by" when it passes the technician's
// name rule, else "管理员".
std::string uninstall_operator(std::optional<std::string_view> by);

// agent.uninstall: the notice, then request() sets the flag that makes the
// connection end and the run loop leave with 0. Fails when the dispatcher
// refuses the method.
Status install_uninstall(Dispatcher& dispatcher, std::function<void()> request);

// What the removal deletes and how it reports.
struct UninstallPlan {
  // The state file in use ("" when the agent has none: the default location
  // is deleted) and whether it is the default location. Only the default
  // location's directory is the agent's own; it goes when left empty.
  std::string state_path;
  bool default_location = false;
  // Files that exist only for this state file (the single-instance lock).
  // Removed after it; a failure marks the removal incomplete.
  std::vector<std::string> companion_files;
  // The stored key cleared as after a rejection: remote work ends, the key
  // and the technician leave the state file.
  std::function<void()> clear_key;
  // Argument 0 as given at start.
  std::string argv0;
  // The link naming the running program; tests point it into their own tree.
  std::string self_exe = "/proc/self/exe";
  // Each message; a log line and a line on standard error when empty.
  std::function<void(const std::string& text)> message;
};

// 0 when everything was deleted, -1 otherwise.
int uninstall_run(const UninstallPlan& plan);

// The program file to delete: the target of self_exe, else argv0 when it
// holds a slash; in both cases only when it is, links not followed, the
// very file self_exe leads to. None when no such path is found.
std::optional<std::string> uninstall_program_path(const std::string& self_exe, const std::string& argv0);

}  // namespace tolvex
