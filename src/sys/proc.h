// The process runner: starts one program in a session and process group of
// its own, without a controlling terminal, with standard input from
// /dev/null and both output streams captured through pipes, and every
// signal at its default action; and waits for it, kills it, and cleans up
// after it. Commands (exec), background jobs and the self-update's trial run
// all start processes here.
//
// A started process has two threads of its own: the exit waiter and the
// output reader, which hands every chunk of output to the caller's callback.
// A process counts as finished when it has exited and its output has ended,
// or 3 s after it exited (or was killed, when earlier) while something it
// left behind still holds the output pipes open; that straggler is killed
// only by a kill() issued before the process finished.
//
// Descriptors: every pipe is created under fd_lock() with close-on-exec and
// moved above 2, and the spawn happens under fd_lock(), so a child inherits
// only its standard streams. Children inherit the agent's environment minus
// "PWD=" (set to the working directory) and minus the agent's own secrets
// (TOLVEX_AGENT_KEY, TOLVEX_CODE).
//
// Time: every time rule (the grace above, wait's limit) reads the clock
// given at the start; a wait for the process itself is a real wait on a
// condition in slices of at most 50 ms, so a fake clock advanced by a test
// is seen within one slice.
//
// Threads: proc_start / proc_spawn from any thread. A Proc belongs to the
// thread that started it (or one it hands it to); kill() is also safe from
// any other thread while the owner holds the Proc. The output callback runs
// on the reader thread.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/status.h"

namespace tolvex {

// The signal state of children. The agent ignores SIGPIPE and blocks SIGINT
// and SIGTERM in every thread (a dedicated thread waits for them); children
// must get neither. The start-up code that blocks the stop signals calls
// proc_set_child_signal_mask with the mask from before the first blocking;
// only the first mask given is kept. proc_clear_child_signal_mask undoes the
// flag when the blocking was rolled back. Any thread.
void proc_set_child_signal_mask(const sigset_t& saved_mask);
void proc_clear_child_signal_mask();
// The mask children get while the stop signals are blocked; false (out
// untouched) otherwise. The self-update gives it to the new program image.
bool proc_child_signal_mask(sigset_t* out);

// Runs in a child between fork and exec (async-signal-safe): every signal
// the C library lets a program set (all but SIGKILL, SIGSTOP and the two it
// keeps for its threads) back to its default action and, while the stop
// signals are blocked, the saved mask restored. Every child the agent forks
// runs this; the runner's own spawn gives its children the same signal
// state, those two included, through the spawn attributes.
void proc_child_signal_reset();

// Error codes of a failed start (Error::code).
inline constexpr int kProcRefused = 1;  // bad shell, shell not installed: 400
inline constexpr int kProcFailed = 2;   // pipe, fork, exec or thread failure: 500

// Stream numbers given to the output callback.
inline constexpr int kProcStdout = 1;
inline constexpr int kProcStderr = 2;

using ProcOutputFn = std::function<void(int stream, std::string_view bytes)>;

// How the two output streams reach the caller. kJoined gives the child one
// pipe as both standard output and standard error, as `2>&1` does, so the
// bytes arrive in the order they were written (every chunk then comes as
// kProcStdout); two pipes read by one thread cannot keep that order.
enum class ProcStreams { kSeparate, kJoined };

class Proc {
 public:
  // See proc_spawn below.
  static Result<std::unique_ptr<Proc>> spawn(const std::string& program,
                                             const std::vector<std::string>& args,
                                             const std::string& cwd, ProcOutputFn on_output,
                                             Clock& clock, ProcStreams streams = ProcStreams::kSeparate);

  // Frees the process record (proc_free): a process not yet finished is
  // killed and waited for first (blocking until it has exited), so the
  // threads are always joined; then the exited child is reaped.
  ~Proc();
  Proc(const Proc&) = delete;
  Proc& operator=(const Proc&) = delete;

  // The child's process ID, which is also its process-group ID. The ID stays
  // reserved (the exited child is not reaped) until the Proc is destroyed,
  // so kill() can never reach an unrelated process that reused it.
  pid_t pid() const;

  // proc_wait: waits at most ms milliseconds of the clock (negative:
  // without limit) for the process to finish. Returns its exit code (0..255, or -1 when a
  // signal ended it or waiting failed), or none when the time ran out.
  // Owner thread only.
  std::optional<int> wait(int64_t ms);

  // proc_kill: SIGKILL to every descendant of a process that has not exited
  // (which catches what made a session of its own while its parent lives),
  // to the whole process group (and the process itself while it has not
  // exited), and to every process still in the child's session, which
  // catches what moved to a process group of its own.
  // Repeatable; any thread.
  void kill();

  // Whether kill() was called. Any thread.
  bool killed() const;

  // Whether the process has exited (its output may still be open). Any
  // thread.
  bool exited() const;

 private:
  struct State;
  explicit Proc(std::unique_ptr<State> state);
  void join_threads();

  std::unique_ptr<State> state_;
};

// proc_start: runs command under shell ("bash", "sh", "zsh" or "" for the
// default; see shell_resolve) with "-c", in the working directory cwd.
// Errors: kProcRefused with the shell_resolve text or "<shell> is not
// installed on this device"; kProcFailed with "fork/exec <path>: <reason>"
// or "cannot start a thread to read the command output".
Result<std::unique_ptr<Proc>> proc_start(std::string_view shell, std::string_view command,
                                         const std::string& cwd, ProcOutputFn on_output,
                                         Clock& clock = system_clock());

// proc_start with both output streams joined in one pipe (ProcStreams::kJoined).
Result<std::unique_ptr<Proc>> proc_start_joined(std::string_view shell, std::string_view command,
                                                const std::string& cwd, ProcOutputFn on_output,
                                                Clock& clock = system_clock());

// What proc_start answers for a command or shell text that cannot be handed
// to a program as it was sent (it carried a NUL character): the shell
// errors of proc_start, else kProcFailed with "fork/exec <shell path>:
// invalid argument". Nothing is started.
Error proc_start_invalid_argument(std::string_view shell);

// The same runner for a program given by path: args are the whole argument
// vector (args[0] included). An empty cwd leaves the child in the agent's
// working directory with PWD passed through. Errors as proc_start's
// kProcFailed ones.
Result<std::unique_ptr<Proc>> proc_spawn(const std::string& program,
                                         const std::vector<std::string>& args,
                                         const std::string& cwd, ProcOutputFn on_output,
                                         Clock& clock = system_clock());

// The environment a child gets: every entry of env except those starting
// "PWD=", "TOLVEX_AGENT_KEY=" or "TOLVEX_CODE=", then "PWD=" and the cleaned
// cwd. Exposed for tests.
std::vector<std::string> proc_child_environment(char** env, const std::string& cwd);

}  // namespace tolvex
