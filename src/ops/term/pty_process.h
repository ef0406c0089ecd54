// One interactive shell on a pseudo-terminal (or, where none can be had, on
// plain pipes), and the thread that reads its output.
//
// The shell runs in a session of its own with the terminal as its
// controlling terminal, so Ctrl-C, job control and window-size changes reach
// it as they would in a terminal window. Its exit is noticed without reaping
// it: the exited shell stays a zombie that keeps its pid, and with it the
// process-group and session IDs, reserved until the PtyProcess is destroyed.
// kill() can therefore still find and end everything the shell left behind
// (`sleep 300 & disown; exit`) without ever reaching an unrelated process.
//
// The reader thread hands output to the output callback and, once the shell
// has exited and its output has ended (or 3 s after the exit while something
// left behind still holds the terminal), reports the exit code once through
// the exit callback. Neither callback may destroy the PtyProcess.
//
// Time: the exit grace and the repeated resize read the given clock; the
// thread polls in real slices of at most 100 ms.
//
// Threads: start from any thread. write() and resize() from any thread
// (writes are serialised); kill() from any thread, without locks held (it
// scans /proc). The destructor ("freeing") from any thread but the reader's.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/status.h"

namespace tolvex {

// Longest a write keeps retrying a full terminal.
inline constexpr int64_t kPtyWriteLimitMs = 2000;

struct PtyStartRequest {
  std::string shell;  // as the server gave it; resolved by start()
  std::string cwd;    // an existing directory, absolute
  int cols = 80;      // already within the window size rule
  int rows = 24;
  // false: pipe mode as if no pseudo-terminal could be had.
  bool allow_pty = true;
};

struct PtyCallbacks {
  std::function<void(std::string_view bytes)> output;
  // exit_code is -1 when a signal ended the shell or waiting for it failed;
  // shell is the shell actually run.
  std::function<void(int64_t exit_code, const std::string& shell)> exited;
};

class PtyProcess {
 public:
  // pty_start. Errors: kProcRefused (1) with the shell_resolve text or
  // "<shell> is not installed on this device"; kProcFailed (2) with
  // "fork/exec <path>: <reason>" or "cannot start a thread to read the
  // terminal output".
  static Result<std::unique_ptr<PtyProcess>> start(const PtyStartRequest& request, PtyCallbacks callbacks,
                                                   Clock& clock);

  // Frees the shell: kill(), the reader woken and joined, the descriptors
  // closed, the shell reaped.
  ~PtyProcess();
  PtyProcess(const PtyProcess&) = delete;
  PtyProcess& operator=(const PtyProcess&) = delete;

  bool pty_mode() const;
  // The shell actually run: "sh" in pipe mode.
  const std::string& shell() const;
  pid_t pid() const;

  // Writes bytes to the shell's input: a full terminal is waited for in
  // slices of at most 100 ms, until kPtyWriteLimitMs after the start. The
  // count written (possibly short; 0 when nothing could be written).
  size_t write(std::span<const uint8_t> bytes);

  // pty mode: the size set on the terminal now and once more 30 ms later
  // (by the reader), for programs that missed the first change. Nothing in
  // pipe mode.
  void resize(int cols, int rows);

  // pty_kill: SIGKILL to the shell's process group, to the shell, and to
  // every process left in its session. Repeatable.
  void kill();

 private:
  struct State;
  explicit PtyProcess(std::unique_ptr<State> state);

  std::unique_ptr<State> state_;
};

// The environment of a terminal's shell: the one every child gets (the
// agent's own secrets withheld, "PWD=" the cleaned cwd), without "TERM=";
// when no LC_ALL, LC_CTYPE or LANG entry has a value, their empty entries go
// and "LANG=C.UTF-8" is added; "PWD=" then "TERM=" ("xterm-256color" on a
// pseudo-terminal, "dumb" on pipes) come last.
std::vector<std::string> pty_environment(char** env, const std::string& cwd, bool pty_mode);

}  // namespace tolvex
