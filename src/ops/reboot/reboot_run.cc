// The fork of the reboot. Between fork and exec only async-signal-safe calls
// are made (the agent has other threads that may hold any lock), and every
// path out of a child is _exit: no atexit handler or stream flush of the
// agent runs twice.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "base/mutex.h"
#include "ops/reboot/reboot.h"
#include "sys/proc.h"

extern char** environ;

namespace tolvex {

namespace {

constexpr char kShellPath[] = "/bin/sh";
constexpr char kDevNull[] = "/dev/null";

[[noreturn]] void exec_reboot(char* const argv[], char* const envp[]) {
  setsid();
  const int null_fd = open(kDevNull, O_RDWR);
  if (null_fd >= 0) {
    dup2(null_fd, 0);
    dup2(null_fd, 1);
    dup2(null_fd, 2);
    if (null_fd > 2) close(null_fd);
  }
  proc_child_signal_reset();
  execve(kShellPath, argv, envp);
  _exit(127);
}

}  // namespace

void reboot_run_detached() {
  // Prepared before the fork: the child must not allocate. execve does not
  // write to its arguments, so the constant texts serve as they are.
  char* const argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"),
                        const_cast<char*>(kRebootCommand), nullptr};
  char* const* envp = environ;
  pid_t child;
  {
    MutexLock lock(fd_lock());
    child = fork();
    if (child == 0) {
      const pid_t grandchild = fork();
      if (grandchild == 0) exec_reboot(argv, envp);
      _exit(grandchild > 0 ? 0 : 1);
    }
  }
  if (child < 0) return;
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace tolvex
