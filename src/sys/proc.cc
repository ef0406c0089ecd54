#include "sys/proc.h"

#include <errno.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <system_error>
#include <thread>

#include "base/clock.h"
#include "base/mutex.h"
#include "sys/errors.h"
#include "sys/proc_spawn.h"
#include "sys/proc_session.h"
#include "sys/shell.h"

namespace tolvex {

namespace {

// How long output may keep flowing after the process exited (or was killed)
// before the process counts as finished anyway: a background child that
// inherited the pipes must not hold the caller forever.
constexpr int64_t kOutputGraceMs = 3000;
constexpr size_t kReadChunk = 32768;
// The longest real wait between two readings of the clock while a time rule
// is pending.
constexpr int64_t kClockSliceMs = 50;

}  // namespace

struct Proc::State {
  // Constant after construction.
  pid_t pid = -1;
  UniqueFd stdout_read, stderr_read, wake_read;
  ProcOutputFn on_output;
  Clock* clock = nullptr;

  Mutex mu;
  std::condition_variable changed;
  bool exited TVX_GUARDED_BY(mu) = false;
  bool reapable TVX_GUARDED_BY(mu) = false;  // the exited child awaits its waitpid
  int exit_code TVX_GUARDED_BY(mu) = -1;
  int64_t exit_time TVX_GUARDED_BY(mu) = 0;
  bool killed TVX_GUARDED_BY(mu) = false;
  int64_t kill_time TVX_GUARDED_BY(mu) = 0;
  bool reader_done TVX_GUARDED_BY(mu) = false;
  bool finished TVX_GUARDED_BY(mu) = false;
  // Closed (rather than written to, which could fail) to stop the reader.
  UniqueFd wake_write TVX_GUARDED_BY(mu);

  // Owner thread only.
  std::thread waiter, reader;

  void wait_for_exit();
  void read_output();
};

// Waits without reaping (WNOWAIT): the zombie keeps the process ID, and with
// it the process-group ID, reserved until the Proc is destroyed.
void Proc::State::wait_for_exit() {
  siginfo_t info{};
  int rc;
  do {
    rc = waitid(P_PID, id_t(pid), &info, WEXITED | WNOWAIT);
  } while (rc != 0 && errno == EINTR);
  MutexLock lock(mu);
  exited = true;
  reapable = rc == 0;
  exit_code = (rc == 0 && info.si_code == CLD_EXITED) ? info.si_status : -1;
  exit_time = clock->monotonic_ms();
  changed.notify_all();
}

void Proc::State::read_output() {
  std::unique_ptr<char[]> buf(new char[kReadChunk]);
  int stream_fds[2] = {stdout_read.get(), stderr_read.get()};
  bool open[2] = {stdout_read.valid(), stderr_read.valid()};
  while (open[0] || open[1]) {
    pollfd fds[3] = {{wake_read.get(), POLLIN, 0}};
    int streams[3] = {0, 0, 0};
    nfds_t count = 1;
    for (int i = 0; i < 2; ++i) {
      if (!open[i]) continue;
      fds[count] = {stream_fds[i], POLLIN, 0};
      streams[count++] = i;
    }
    if (poll(fds, count, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents != 0) break;
    for (nfds_t k = 1; k < count; ++k) {
      if (fds[k].revents == 0) continue;
      ssize_t n = read(fds[k].fd, buf.get(), kReadChunk);
      if (n > 0) {
        on_output(streams[k] == 0 ? kProcStdout : kProcStderr, std::string_view(buf.get(), size_t(n)));
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        open[streams[k]] = false;
      }
    }
  }
  MutexLock lock(mu);
  reader_done = true;
  changed.notify_all();
}

Proc::Proc(std::unique_ptr<State> state) : state_(std::move(state)) {}

Result<std::unique_ptr<Proc>> Proc::spawn(const std::string& program,
                                          const std::vector<std::string>& args,
                                          const std::string& cwd, ProcOutputFn on_output,
                                          Clock& clock, ProcStreams streams) {
  Result<SpawnedChild> child = spawn_child(program, args, cwd, streams == ProcStreams::kJoined);
  if (!child.ok()) return child.error();
  auto state = std::make_unique<State>();
  state->pid = child->pid;
  state->stdout_read = std::move(child->stdout_read);
  state->stderr_read = std::move(child->stderr_read);
  state->wake_read = std::move(child->wake_read);
  {
    MutexLock lock(state->mu);
    state->wake_write = std::move(child->wake_write);
  }
  state->on_output = on_output ? std::move(on_output) : [](int, std::string_view) {};
  state->clock = &clock;
  std::unique_ptr<Proc> proc(new Proc(std::move(state)));
  State& s = *proc->state_;
  try {
    s.waiter = std::thread(&State::wait_for_exit, &s);
    s.reader = std::thread(&State::read_output, &s);
  } catch (const std::system_error&) {
    // The destructor then kills the group, wakes and joins what started and
    // reaps; mark what never started as done so it does not wait for it.
    if (!s.waiter.joinable()) {
      ::kill(-s.pid, SIGKILL);
      ::kill(s.pid, SIGKILL);
      while (waitpid(s.pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
    {
      MutexLock lock(s.mu);
      if (!s.waiter.joinable()) s.exited = true;
      if (!s.reader.joinable()) s.reader_done = true;
    }
    proc.reset();
    return Error{"cannot start a thread to read the command output", kProcFailed};
  }
  return proc;
}

Proc::~Proc() {
  State& s = *state_;
  bool finished;
  {
    MutexLock lock(s.mu);
    finished = s.finished;
  }
  if (!finished) {
    kill();
    wait(-1);
  }
  MutexLock lock(s.mu);
  if (s.reapable) {
    while (waitpid(s.pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    s.reapable = false;
  }
}

pid_t Proc::pid() const { return state_->pid; }

std::optional<int> Proc::wait(int64_t ms) {
  State& s = *state_;
  const int64_t start = s.clock->monotonic_ms();
  const int64_t until = ms < 0 ? std::numeric_limits<int64_t>::max() : start + ms;
  int exit_code;
  {
    MutexLock lock(s.mu);
    while (!s.finished) {
      const int64_t now = s.clock->monotonic_ms();
      int64_t wake_at = until;
      if (s.exited) {
        const int64_t grace_from = s.killed ? std::min(s.exit_time, s.kill_time) : s.exit_time;
        if (s.reader_done || now >= grace_from + kOutputGraceMs) {
          s.finished = true;
          break;
        }
        wake_at = std::min(wake_at, grace_from + kOutputGraceMs);
      }
      if (now >= until) return std::nullopt;
      if (wake_at == std::numeric_limits<int64_t>::max()) {
        s.changed.wait(lock.native());
      } else {
        s.changed.wait_for(lock.native(),
                           std::chrono::milliseconds(std::min(wake_at - now, kClockSliceMs)));
      }
    }
    // The reader's poll sees the hang-up of the closed end at once.
    s.wake_write.reset();
    exit_code = s.exit_code;
  }
  join_threads();
  return exit_code;
}

void Proc::join_threads() {
  State& s = *state_;
  if (s.waiter.joinable()) s.waiter.join();
  if (s.reader.joinable()) s.reader.join();
}

void Proc::kill() {
  State& s = *state_;
  MutexLock lock(s.mu);
  if (!s.killed) {
    s.killed = true;
    s.kill_time = s.clock->monotonic_ms();
    s.changed.notify_all();
  }
  if (s.exited && s.reader_done) return;
  // Before the group dies: a process that made a session of its own is
  // found only as a descendant, and only while its parent lives.
  if (!s.exited) proc_kill_descendants(s.pid);
  // Safe under the lock: the child is reaped only by the destructor, so both
  // IDs still belong to it (a zombie or a live process group).
  ::kill(-s.pid, SIGKILL);
  if (!s.exited) ::kill(s.pid, SIGKILL);
  // What moved to another process group is still in the child's session.
  proc_kill_session(s.pid);
}

bool Proc::killed() const {
  MutexLock lock(state_->mu);
  return state_->killed;
}

bool Proc::exited() const {
  MutexLock lock(state_->mu);
  return state_->exited;
}

Result<std::unique_ptr<Proc>> proc_spawn(const std::string& program,
                                         const std::vector<std::string>& args,
                                         const std::string& cwd, ProcOutputFn on_output,
                                         Clock& clock) {
  return Proc::spawn(program, args, cwd, std::move(on_output), clock);
}

namespace {

// The shell's program path, or proc_start's refusal.
Result<std::string> shell_program(std::string_view shell) {
  Result<std::string> name = shell_resolve(shell);
  if (!name.ok()) return Error{fit_text(name.message(), kProcessErrorTextSize), kProcRefused};
  std::optional<std::string> path = path_lookup(*name);
  if (!path) return Error{*name + " is not installed on this device", kProcRefused};
  return *path;
}

}  // namespace

Result<std::unique_ptr<Proc>> proc_start(std::string_view shell, std::string_view command,
                                         const std::string& cwd, ProcOutputFn on_output,
                                         Clock& clock) {
  Result<std::string> path = shell_program(shell);
  if (!path.ok()) return path.error();
  return Proc::spawn(*path, {*path, "-c", std::string(command)}, cwd, std::move(on_output), clock);
}

Result<std::unique_ptr<Proc>> proc_start_joined(std::string_view shell, std::string_view command,
                                                const std::string& cwd, ProcOutputFn on_output,
                                                Clock& clock) {
  Result<std::string> path = shell_program(shell);
  if (!path.ok()) return path.error();
  return Proc::spawn(*path, {*path, "-c", std::string(command)}, cwd, std::move(on_output), clock,
                     ProcStreams::kJoined);
}

Error proc_start_invalid_argument(std::string_view shell) {
  Result<std::string> path = shell_program(shell);
  if (!path.ok()) return path.error();
  return Error{fit_text(fork_exec_error(*path, EINVAL), kProcessErrorTextSize), kProcFailed};
}

}  // namespace tolvex
