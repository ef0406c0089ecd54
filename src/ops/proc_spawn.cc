#include "ops/proc_spawn.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "base/mutex.h"
#include "ops/errors.h"
#include "ops/paths.h"
#include "ops/proc.h"

extern char** environ;

namespace tolvex {

namespace {

// The saved mask is written once, before the flag that publishes it; a child
// reads both after fork without locking, so they are lock-free atomics.
sigset_t g_saved_mask;
std::atomic<bool> g_mask_saved{false};
std::atomic<bool> g_mask_active{false};

Mutex& mask_writer_lock() {
  static Mutex* mu = new Mutex;
  return *mu;
}

// Variables that carry the agent's own secrets (device key, assist code).
// A command run for the technician has no business seeing them.
constexpr std::string_view kWithheldPrefixes[] = {"PWD=", "TOLVEX_AGENT_KEY=", "TOLVEX_CODE="};

bool withheld(std::string_view entry) {
  for (std::string_view prefix : kWithheldPrefixes) {
    if (entry.substr(0, prefix.size()) == prefix) return true;
  }
  return false;
}

// A NULL-terminated char* array over strings that outlive it, built before
// the fork because the child must not allocate.
class CStringArray {
 public:
  explicit CStringArray(const std::vector<std::string>& strings) {
    for (const std::string& s : strings) ptrs_.push_back(const_cast<char*>(s.c_str()));
    ptrs_.push_back(nullptr);
  }
  char** get() { return ptrs_.data(); }

 private:
  std::vector<char*> ptrs_;
};

// Moves a descriptor numbered 0..2 above 2 (keeping close-on-exec), so the
// child's dup2 onto its standard streams cannot clobber it. Under fd_lock.
int raise_above_stdio(UniqueFd& fd) {
  if (fd.get() > 2) return 0;
  int moved = fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return errno;
  fd.reset(moved);
  return 0;
}

int make_pipe(UniqueFd& read_end, UniqueFd& write_end) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return errno;
  read_end.reset(fds[0]);
  write_end.reset(fds[1]);
  if (int err = raise_above_stdio(read_end)) return err;
  return raise_above_stdio(write_end);
}

struct Descriptors {
  UniqueFd dev_null;
  UniqueFd out_read, out_write, err_read, err_write, wake_read, wake_write;
};

int open_descriptors(Descriptors& d) {
  MutexLock lock(fd_lock());
  int fd;
  do {
    fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return errno;
  d.dev_null.reset(fd);
  if (int err = raise_above_stdio(d.dev_null)) return err;
  if (int err = make_pipe(d.out_read, d.out_write)) return err;
  if (int err = make_pipe(d.err_read, d.err_write)) return err;
  return make_pipe(d.wake_read, d.wake_write);
}

// What the child needs, all prepared before the fork.
struct ChildPlan {
  const char* program;
  char** argv;
  char** envp;
  const char* cwd;  // nullptr: stay where the agent is
  int stdin_fd, stdout_fd, stderr_fd, status_fd;
};

[[noreturn]] void child_fail(int status_fd) {
  int number = errno;
  while (write(status_fd, &number, sizeof number) < 0 && errno == EINTR) {
  }
  _exit(127);
}

// Runs in the child between fork and exec: async-signal-safe calls only.
[[noreturn]] void run_child(const ChildPlan& plan) {
  if (setpgid(0, 0) != 0) child_fail(plan.status_fd);
  if (plan.cwd != nullptr && chdir(plan.cwd) != 0) child_fail(plan.status_fd);
  if (dup2(plan.stdin_fd, 0) < 0 || dup2(plan.stdout_fd, 1) < 0 || dup2(plan.stderr_fd, 2) < 0) {
    child_fail(plan.status_fd);
  }
  proc_child_signal_reset();
  execve(plan.program, plan.argv, plan.envp);
  child_fail(plan.status_fd);
}

// Forks under fd_lock with a fresh status pipe; returns the child's pid and
// the read end of the status pipe, or the fork's error number.
int fork_child(ChildPlan& plan, pid_t* pid, UniqueFd* status_read) {
  UniqueFd status_write;
  MutexLock lock(fd_lock());
  if (int err = make_pipe(*status_read, status_write)) return err;
  plan.status_fd = status_write.get();
  *pid = fork();
  if (*pid == 0) run_child(plan);
  if (*pid < 0) return errno;
  return 0;
}

// The child's verdict: 0 once exec succeeded (the status pipe closed on
// exec), else the error number it reported (5 when it reported 0).
int read_exec_status(int status_fd) {
  int number = 0;
  size_t got = 0;
  while (got < sizeof number) {
    ssize_t n = read(status_fd, reinterpret_cast<char*>(&number) + got, sizeof number - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return 0;
    got += size_t(n);
  }
  return number == 0 ? EIO : number;
}

void reap(pid_t pid) {
  while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

int set_nonblocking(int fd) {
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return errno;
  return 0;
}

}  // namespace

void proc_set_child_signal_mask(const sigset_t& saved_mask) {
  MutexLock lock(mask_writer_lock());
  if (!g_mask_saved.load(std::memory_order_acquire)) {
    g_saved_mask = saved_mask;
    g_mask_saved.store(true, std::memory_order_release);
  }
  g_mask_active.store(true, std::memory_order_release);
}

void proc_clear_child_signal_mask() { g_mask_active.store(false, std::memory_order_release); }

void proc_child_signal_reset() {
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(SIGPIPE, &action, nullptr);
  if (g_mask_active.load(std::memory_order_acquire) && g_mask_saved.load(std::memory_order_acquire)) {
    sigprocmask(SIG_SETMASK, &g_saved_mask, nullptr);
  }
}

std::vector<std::string> proc_child_environment(char** env, const std::string& cwd) {
  std::vector<std::string> out;
  for (char** entry = env; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text = *entry;
    if (withheld(text) && !(cwd.empty() && text.substr(0, 4) == "PWD=")) continue;
    out.emplace_back(text);
  }
  if (!cwd.empty()) out.push_back("PWD=" + path_clean(cwd));
  return out;
}

Result<SpawnedChild> spawn_child(const std::string& program, const std::vector<std::string>& args,
                                 const std::string& cwd) {
  auto failure = [&program](int number) {
    return Error{fit_text(fork_exec_error(program, number), kProcessErrorTextSize), kProcFailed};
  };
  std::vector<std::string> env = proc_child_environment(environ, cwd);
  CStringArray argv(args);
  CStringArray envp(env);
  Descriptors d;
  if (int err = open_descriptors(d)) return failure(err);

  ChildPlan plan{program.c_str(), argv.get(), envp.get(), cwd.empty() ? nullptr : cwd.c_str(),
                 d.dev_null.get(), d.out_write.get(), d.err_write.get(), -1};
  pid_t pid = -1;
  UniqueFd status_read;
  if (int err = fork_child(plan, &pid, &status_read)) return failure(err);
  if (int err = read_exec_status(status_read.get())) {
    reap(pid);
    return failure(err);
  }
  SpawnedChild child{pid, std::move(d.out_read), std::move(d.err_read), std::move(d.wake_read),
                     std::move(d.wake_write)};
  int err = set_nonblocking(child.stdout_read.get());
  if (err == 0) err = set_nonblocking(child.stderr_read.get());
  if (err != 0) {
    ::kill(-pid, SIGKILL);
    reap(pid);
    return failure(err);
  }
  return child;
}

}  // namespace tolvex
