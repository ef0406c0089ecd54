// Internal to the process runners: the spawn of one child with its
// pipes, and the environment it gets. proc.cc builds the threads around it;
// the terminal sessions spawn their shells through spawn_in_session.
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
// fresh pipes as standard output and error (joined: one pipe as both, and
// no stderr_read). The failure text is
// "fork/exec <program>: <reason>", code kProcFailed.
// The standard streams of a child of spawn_in_session: in, out and err
// duplicated onto 0, 1 and 2; or, when terminal names the subsidiary side of
// a pseudo-terminal, that terminal opened in the child's new session (which
// makes it the controlling terminal) onto all three.
struct ChildStdio {
  int in = -1;
  int out = -1;
  int err = -1;
  std::string terminal;
};

// Starts program with args and exactly env as its environment, in a session
// and process group of its own (the pid names both), with cwd as its working
// directory (none when empty), every signal at its default action and the
// children's signal mask. Under fd_lock(). 0 or the error number of the
// step that failed; on success *pid is the child.
int spawn_in_session(const std::string& program, const std::vector<std::string>& args,
                     const std::vector<std::string>& env, const std::string& cwd,
                     const ChildStdio& stdio, pid_t* pid);

// A close-on-exec pipe with both ends above descriptor 2. The caller holds
// fd_lock(). 0 or an error number.
int proc_pipe(UniqueFd& read_end, UniqueFd& write_end);
// Moves a descriptor numbered 0..2 above 2 (keeping close-on-exec), so a
// child's dup2 onto its standard streams cannot clobber it. Under fd_lock().
int proc_raise_above_stdio(UniqueFd& fd);
// 0 or an error number.
int proc_set_nonblocking(int fd);

Result<SpawnedChild> spawn_child(const std::string& program, const std::vector<std::string>& args,
                                 const std::string& cwd, bool joined = false);

}  // namespace tolvex
