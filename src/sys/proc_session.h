// Ending everything a session leader left behind. A shell's jobs may move to
// process groups of their own (job control, `sleep 300 & disown`), so a kill
// of the shell's group misses them; they all keep the shell's session ID,
// which is what the scan looks for.
//
// The scan reads /proc and may take a while on a busy system: call it with
// no lock held. Any thread.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string_view>

namespace tolvex {

// The fields of /proc/<pid>/stat that the scan uses.
struct ProcStat {
  char state = 0;  // 'R', 'S', ..., 'Z' for a zombie
  pid_t parent = 0;
  pid_t session = 0;
};

// Those fields from the text of /proc/<pid>/stat; none when it does not
// parse. The command name in parentheses may hold anything, ')' and spaces
// included, so the fields are counted from the last ')'.
std::optional<ProcStat> proc_stat_parse(std::string_view stat);

// The session ID in the text of /proc/<pid>/stat. The command name in
// parentheses may hold anything, ')' and spaces included, so the fields are
// counted from the last ')'. None when the text does not parse.
std::optional<pid_t> proc_stat_session_id(std::string_view stat);

// The session ID of a running process, read from /proc; none when it is gone.
std::optional<pid_t> proc_session_of(pid_t pid);

// SIGKILL to every live process of session sid except the agent itself and
// pids below 2 (zombies have ended already): up to three passes over /proc, ending at the first pass that
// finds none. Each process is checked again through a descriptor of its own
// (pidfd) before the signal, so a pid that was reused between the scan and
// the kill is left alone. Returns the number of processes signalled.
//
// The caller keeps the session leader's pid reserved (its exit seen without
// reaping it), so no unrelated process can take that session ID meanwhile.
int proc_kill_session(pid_t sid);

// SIGKILL to every live descendant of root, found through the parent IDs in
// /proc. This reaches what made a session of its own (setsid) while its
// parent is still alive; the session scan cannot. The descendants are
// stopped first (SIGSTOP, through a pidfd checked to still have the parent
// seen in the scan) and the tree scanned again until it holds no new one,
// so none can fork a child past the kill; then all are killed. Call it
// before killing root itself: a dead parent hands its children to another
// process and the tie is gone. A process whose parent has already ended is
// out of reach. Root itself is only stopped: the caller keeps its pid
// reserved (not reaped) and kills it. Returns the number of descendants
// signalled.
int proc_kill_descendants(pid_t root);

}  // namespace tolvex
