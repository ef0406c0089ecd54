// Killing everything a child left behind in its session. A command that
// moved itself to another process group (`setsid -f` aside, a shell's job
// control does it: `set -m; sleep 300 &`) escapes a kill of the group, but
// it stays in the session the runner made for the child until it makes a
// session of its own. Any thread.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string_view>

namespace tolvex {

// The session ID in the text of /proc/<pid>/stat. The command name in the
// second field may hold spaces and parentheses, so the fields are counted
// from after the last ')'. None when the text does not have that shape.
std::optional<pid_t> stat_session_id(std::string_view stat_text);

// Sends signal to every process whose session ID is sid, except the
// calling process. Each process is pinned through a pidfd and its session
// checked again through it before the signal, so a process ID reused
// between the scan and the signal is never hit. Returns how many processes
// were signalled.
int kill_session(pid_t sid, int signal);

}  // namespace tolvex
