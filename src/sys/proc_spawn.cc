#include "sys/proc_spawn.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "base/mutex.h"
#include "sys/errors.h"
#include "sys/paths.h"
#include "sys/proc.h"

extern char** environ;

namespace tolvex {

namespace {

// The saved mask is written once, before the flag that publishes it; a
// forked child reads both without locking, so they are lock-free atomics.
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

// A NULL-terminated char* array over strings that outlive it.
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

struct Descriptors {
  UniqueFd dev_null;
  UniqueFd out_read, out_write, err_read, err_write, wake_read, wake_write;
};

int open_descriptors(Descriptors& d, bool joined) {
  MutexLock lock(fd_lock());
  int fd;
  do {
    fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return errno;
  d.dev_null.reset(fd);
  if (int err = proc_raise_above_stdio(d.dev_null)) return err;
  if (int err = proc_pipe(d.out_read, d.out_write)) return err;
  if (!joined) {
    if (int err = proc_pipe(d.err_read, d.err_write)) return err;
  }
  return proc_pipe(d.wake_read, d.wake_write);
}

// Every signal whose action can be set. sigfillset leaves out the two
// signals glibc keeps for its threads (32 and 33), and its posix_spawn
// leaves a child ignoring those unless they are in the default set; so the
// set is filled by hand. 0 or an error number.
int every_catchable_signal(sigset_t* set) {
  std::memset(set, 0xFF, sizeof *set);
  if (sigdelset(set, SIGKILL) != 0 || sigdelset(set, SIGSTOP) != 0) return errno;
  return 0;
}

// The child's set-up, run by posix_spawn between its clone and the exec:
// its own session and process group, every signal's action back to the
// default (the agent ignores SIGPIPE; whatever started the agent may have
// left others ignored), the signal mask the agent's children get, the
// working directory, and the three standard streams. posix_spawn does it
// in a child that shares the parent's memory until the exec, which costs a
// fraction of copying the page tables of a multithreaded agent, and it
// reports a failed step's error number itself.
class SpawnPlan {
 public:
  SpawnPlan() {
    attr_ok_ = posix_spawnattr_init(&attr_) == 0;
    actions_ok_ = posix_spawn_file_actions_init(&actions_) == 0;
  }
  ~SpawnPlan() {
    if (attr_ok_) posix_spawnattr_destroy(&attr_);
    if (actions_ok_) posix_spawn_file_actions_destroy(&actions_);
  }
  SpawnPlan(const SpawnPlan&) = delete;
  SpawnPlan& operator=(const SpawnPlan&) = delete;

  // 0 or an error number.
  int prepare(const char* cwd, const ChildStdio& stdio) {
    if (!attr_ok_ || !actions_ok_) return ENOMEM;
    // A session of its own (which also makes the child the leader of a new
    // process group, so the group kill still reaches everything it starts):
    // without a controlling terminal it cannot open /dev/tty, draw over a
    // question the person is answering, or push input into it with TIOCSTI.
    // setpgid would fail on the new session leader, so no SETPGROUP.
    short flags = POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF;
    sigset_t defaults;
    if (int err = every_catchable_signal(&defaults)) return err;
    if (int err = posix_spawnattr_setsigdefault(&attr_, &defaults)) return err;
    if (const sigset_t* mask = child_signal_mask()) {
      flags |= POSIX_SPAWN_SETSIGMASK;
      if (int err = posix_spawnattr_setsigmask(&attr_, mask)) return err;
    }
    if (int err = posix_spawnattr_setflags(&attr_, flags)) return err;
    if (cwd != nullptr) {
      if (int err = posix_spawn_file_actions_addchdir_np(&actions_, cwd)) return err;
    }
    if (!stdio.terminal.empty()) return add_terminal(stdio.terminal.c_str());
    if (int err = posix_spawn_file_actions_adddup2(&actions_, stdio.in, 0)) return err;
    if (int err = posix_spawn_file_actions_adddup2(&actions_, stdio.out, 1)) return err;
    return posix_spawn_file_actions_adddup2(&actions_, stdio.err, 2);
  }

  // Under fd_lock, so the child inherits no descriptor that is not yet
  // close-on-exec. 0 or the error number of the step that failed.
  int spawn(const char* program, char** argv, char** envp, pid_t* pid) {
    MutexLock lock(fd_lock());
    return posix_spawn(pid, program, &actions_, &attr_, argv, envp);
  }

 private:
  // The file actions run after the new session is made, so opening the
  // terminal without O_NOCTTY makes it the controlling terminal of the
  // session leader, as a login does; job control and Ctrl-C then work.
  int add_terminal(const char* path) {
    if (int err = posix_spawn_file_actions_addopen(&actions_, 0, path, O_RDWR, 0)) return err;
    if (int err = posix_spawn_file_actions_adddup2(&actions_, 0, 1)) return err;
    return posix_spawn_file_actions_adddup2(&actions_, 0, 2);
  }

  // The mask saved when the agent blocked its stop signals, while that is
  // in force; otherwise the child keeps the calling thread's mask.
  static const sigset_t* child_signal_mask() {
    if (!g_mask_active.load(std::memory_order_acquire) ||
        !g_mask_saved.load(std::memory_order_acquire)) {
      return nullptr;
    }
    return &g_saved_mask;
  }

  posix_spawnattr_t attr_;
  posix_spawn_file_actions_t actions_;
  bool attr_ok_ = false;
  bool actions_ok_ = false;
};

void reap(pid_t pid) {
  while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

int proc_raise_above_stdio(UniqueFd& fd) {
  if (fd.get() > 2) return 0;
  int moved = fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return errno;
  fd.reset(moved);
  return 0;
}

int proc_pipe(UniqueFd& read_end, UniqueFd& write_end) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return errno;
  read_end.reset(fds[0]);
  write_end.reset(fds[1]);
  if (int err = proc_raise_above_stdio(read_end)) return err;
  return proc_raise_above_stdio(write_end);
}

int proc_set_nonblocking(int fd) {
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return errno;
  return 0;
}

int spawn_in_session(const std::string& program, const std::vector<std::string>& args,
                     const std::vector<std::string>& env, const std::string& cwd,
                     const ChildStdio& stdio, pid_t* pid) {
  CStringArray argv(args);
  CStringArray envp(env);
  SpawnPlan plan;
  if (int err = plan.prepare(cwd.empty() ? nullptr : cwd.c_str(), stdio)) return err;
  return plan.spawn(program.c_str(), argv.get(), envp.get(), pid);
}

void proc_set_child_signal_mask(const sigset_t& saved_mask) {
  MutexLock lock(mask_writer_lock());
  if (!g_mask_saved.load(std::memory_order_acquire)) {
    g_saved_mask = saved_mask;
    g_mask_saved.store(true, std::memory_order_release);
  }
  g_mask_active.store(true, std::memory_order_release);
}

bool proc_child_signal_mask(sigset_t* out) {
  if (!g_mask_active.load(std::memory_order_acquire) || !g_mask_saved.load(std::memory_order_acquire)) return false;
  *out = g_saved_mask;
  return true;
}

void proc_clear_child_signal_mask() { g_mask_active.store(false, std::memory_order_release); }

void proc_child_signal_reset() {
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  // Nothing can report a failure from here. The C library refuses the two
  // signals it reserves for its threads (EINVAL); only the spawn attributes
  // reach those.
  for (int sig = 1; sig <= SIGRTMAX; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    (void)sigaction(sig, &action, nullptr);
  }
  if (g_mask_active.load(std::memory_order_acquire) &&
      g_mask_saved.load(std::memory_order_acquire)) {
    (void)sigprocmask(SIG_SETMASK, &g_saved_mask, nullptr);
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
                                 const std::string& cwd, bool joined) {
  auto failure = [&program](int number) {
    return Error{fit_text(fork_exec_error(program, number), kProcessErrorTextSize), kProcFailed};
  };
  std::vector<std::string> env = proc_child_environment(environ, cwd);
  Descriptors d;
  if (int err = open_descriptors(d, joined)) return failure(err);

  pid_t pid = -1;
  const ChildStdio stdio{d.dev_null.get(), d.out_write.get(), joined ? d.out_write.get() : d.err_write.get(), {}};
  if (int err = spawn_in_session(program, args, env, cwd, stdio, &pid)) return failure(err);
  SpawnedChild child{pid, std::move(d.out_read), std::move(d.err_read), std::move(d.wake_read),
                     std::move(d.wake_write)};
  int err = proc_set_nonblocking(child.stdout_read.get());
  if (err == 0 && !joined) err = proc_set_nonblocking(child.stderr_read.get());
  if (err != 0) {
    ::kill(-pid, SIGKILL);
    reap(pid);
    return failure(err);
  }
  return child;
}

}  // namespace tolvex
