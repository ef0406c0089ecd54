// Internal to the process runner: the spawn of one child with its
// pipes, and the environment it gets. proc.cc builds the threads around it.
// Any thread.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "base/status.h"
#include "base/unique_fd.h"

namespace tolvex {

// A running child and the parent's ends of its pipes. The output read ends
// are non-blocking; the wake pipe is for the parent alone.
struct SpawnedChild {
  pid_t pid = -1;
  UniqueFd stdout_read;
  UniqueFd stderr_read;
  UniqueFd wake_read;
  UniqueFd wake_write;
};

// Starts program with args in its own session and process group, cwd as its
// working directory (none when empty), /dev/null as standard input and two
// fresh pipes as standard output and error. The failure text is
// "fork/exec <program>: <reason>", code kProcFailed.
Result<SpawnedChild> spawn_child(const std::string& program, const std::vector<std::string>& args,
                                 const std::string& cwd);

}  // namespace tolvex
