// The single-instance check at start-up: the first agent of a state file
// becomes the primary instance (it holds the lock and will listen); a later
// start hands its command line to the running one, prints the answer and
// ends with the answer's exit code. Every failure to build the paths or to
// open the lock leaves this process running without the check, silently.
//
// Main thread, before any other thread of the agent exists.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "instance/instance_args.h"
#include "instance/instance_channel.h"

namespace tolvex {

struct InstanceInfo {
  LinkParse link;  // argument 1 as a link
  RoleScan roles;
  // Set when this process holds the lock; the listener starts on it later.
  std::unique_ptr<SingleInstance> primary;
  // When another instance handled the call: the exit code to end with.
  int exit_code = 0;
};

// Exit codes of a second start that could not hand over.
inline constexpr int kExitInvalidArguments = 2;
inline constexpr int kExitUndelivered = 3;

// true when another instance handled the call (info.exit_code is then the
// process's exit code); false when this process goes on.
bool instance_check(const std::vector<std::string>& args, const ArgumentRules& rules, InstanceInfo& info,
                    Clock& clock = system_clock());

// What the second start does once the lock is known to be held elsewhere:
// builds, checks and sends the request, prints the outcome; the exit code.
int hand_over(const std::vector<std::string>& args, const ArgumentRules& rules, const std::string& socket_path,
              Clock& clock, const SendTimes& times = {});

}  // namespace tolvex
