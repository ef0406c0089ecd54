// Process preparation and the values the start-up phase shares.
//
// prepare_process runs first thing on the main thread, before any other
// thread exists: it makes sure descriptors 0, 1 and 2 are open, ignores
// SIGPIPE (and gives SIGCHLD its default action), installs the out-of-memory
// handler and copies the environment values the command line needs.
// StartupShared holds what the start-up phase shares with the stop
// callback, which runs on the signal-waiting thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/cmdline.h"
#include "base/mutex.h"

namespace tolvex {

// The agent lock guards the agent published to the stop callback, the
// state lock the pairing interface published to it. The live update keeps
// its own values (app/startup_live.h).
struct StartupShared {
  Mutex agent_lock;
  Mutex state_lock;
};

// Owned copy of the argument vector; wiped on destruction (it may hold a
// key, code or binding ID).
class ArgumentCopy {
 public:
  ArgumentCopy() = default;
  explicit ArgumentCopy(std::vector<std::string> args) : args_(std::move(args)) {}
  ArgumentCopy(ArgumentCopy&&) = default;
  ArgumentCopy& operator=(ArgumentCopy&&) = default;
  ~ArgumentCopy();

  const std::vector<std::string>& args() const { return args_; }
  // Argument 0: the program's own path for later messages.
  const std::string& program() const { return args_.front(); }

 private:
  std::vector<std::string> args_;
};

// Standard descriptors and signal dispositions.
void prepare_descriptors_and_signals();

// Each argument duplicated (a null entry becomes ""); argc 0 gives {""}.
// nullopt when memory for the copy cannot be had.
std::optional<ArgumentCopy> copy_arguments(int argc, char** argv);

// Copies of TOLVEX_AGENT_KEY and TOLVEX_CODE.
EnvValues read_env_values();

}  // namespace tolvex
