#include "ops/term/pty_process.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <system_error>
#include <thread>

#include "base/mutex.h"
#include "base/unique_fd.h"
#include "sys/errors.h"
#include "sys/proc.h"
#include "sys/proc_session.h"
#include "sys/proc_spawn.h"
#include "sys/shell.h"

extern char** environ;

namespace tolvex {

namespace {

constexpr size_t kReadChunk = 32768;
constexpr int kPollMs = 100;
constexpr int kPollAfterExitMs = 50;
// How long output may still flow after the shell exited, while something it
// left behind holds the terminal open.
constexpr int64_t kExitGraceMs = 3000;
constexpr int64_t kResizeRepeatMs = 30;
constexpr int64_t kWriteSliceMs = 100;

// What the shell's state allows kill() to do.
enum class Child {
  kRunning,
  kExited,  // a zombie: its pid still reserved
  kGone,    // reaped, or lost to someone else's wait: its pid may be reused
};

struct PendingResize {
  bool pending = false;
  int cols = 0;
  int rows = 0;
  int64_t at_ms = 0;
};

// The descriptors of one start: the terminal's two sides, or the pipes.
struct Endpoints {
  bool pty = false;
  std::string terminal_path;
  UniqueFd master, subsidiary;
  UniqueFd in_read, in_write, out_read, out_write;
  UniqueFd wake_read, wake_write, resize_read, resize_write;
};

// The multiplexer and its subsidiary, opened under fd_lock and never as the
// agent's controlling terminal. False leaves nothing open.
bool open_terminal(Endpoints& e) {
  MutexLock lock(fd_lock());
  UniqueFd master(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!master || grantpt(master.get()) != 0 || unlockpt(master.get()) != 0) return false;
  unsigned number = 0;
  if (ioctl(master.get(), TIOCGPTN, &number) != 0) return false;
  char path[32];
  std::snprintf(path, sizeof path, "/dev/pts/%u", number);
  UniqueFd subsidiary(::open(path, O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!subsidiary) return false;
  if (proc_raise_above_stdio(master) != 0 || proc_raise_above_stdio(subsidiary) != 0) return false;
  e.master = std::move(master);
  e.subsidiary = std::move(subsidiary);
  e.terminal_path = path;
  e.pty = true;
  return true;
}

int open_pipes(Endpoints& e) {
  MutexLock lock(fd_lock());
  if (int err = proc_pipe(e.wake_read, e.wake_write)) return err;
  if (e.pty) return proc_pipe(e.resize_read, e.resize_write);
  if (int err = proc_pipe(e.in_read, e.in_write)) return err;
  return proc_pipe(e.out_read, e.out_write);
}

int set_parent_ends_nonblocking(const Endpoints& e) {
  const int fds[] = {e.pty ? e.master.get() : e.out_read.get(), e.pty ? -1 : e.in_write.get(),
                     e.resize_read.get(), e.resize_write.get()};
  for (int fd : fds) {
    if (fd < 0) continue;
    if (int err = proc_set_nonblocking(fd)) return err;
  }
  return 0;
}

void set_window(int fd, int cols, int rows) {
  winsize size{};
  size.ws_col = static_cast<unsigned short>(cols);
  size.ws_row = static_cast<unsigned short>(rows);
  (void)ioctl(fd, TIOCSWINSZ, &size);
}

bool has_value(std::string_view entry, std::string_view name) {
  return entry.size() > name.size() + 1 && entry.substr(0, name.size()) == name && entry[name.size()] == '=';
}

bool is_locale_entry(std::string_view entry) {
  return entry == "LC_ALL=" || entry == "LC_CTYPE=" || entry == "LANG=";
}

Error failed(std::string text) { return Error{fit_text(text, kProcessErrorTextSize), kProcFailed}; }

}  // namespace

std::vector<std::string> pty_environment(char** env, const std::string& cwd, bool pty_mode) {
  std::vector<std::string> inherited = proc_child_environment(env, cwd);
  // proc_child_environment ends with the working directory's "PWD=" (none
  // for an empty cwd).
  std::string pwd;
  if (!cwd.empty() && !inherited.empty()) {
    pwd = std::move(inherited.back());
    inherited.pop_back();
  }
  std::erase_if(inherited, [](const std::string& entry) { return entry.starts_with("TERM="); });
  const bool has_locale = std::any_of(inherited.begin(), inherited.end(), [](const std::string& entry) {
    return has_value(entry, "LC_ALL") || has_value(entry, "LC_CTYPE") || has_value(entry, "LANG");
  });
  if (!has_locale) {
    std::erase_if(inherited, [](const std::string& entry) { return is_locale_entry(entry); });
    inherited.emplace_back("LANG=C.UTF-8");
  }
  if (!pwd.empty()) inherited.push_back(std::move(pwd));
  inherited.emplace_back(pty_mode ? "TERM=xterm-256color" : "TERM=dumb");
  return inherited;
}

struct PtyProcess::State {
  // Constant after start.
  pid_t pid = -1;
  bool pty = false;
  std::string shell;
  UniqueFd master;  // pty mode: both input and output
  UniqueFd in_write, out_read;  // pipe mode
  UniqueFd wake_read, wake_write, resize_read, resize_write;
  PtyCallbacks callbacks;
  Clock* clock = nullptr;

  Mutex mu;
  Child child TVX_GUARDED_BY(mu) = Child::kRunning;
  bool no_process_group TVX_GUARDED_BY(mu) = false;
  PendingResize resize TVX_GUARDED_BY(mu);

  // Held across one write, so keystrokes of two requests never interleave.
  Mutex write_mu;

  std::thread reader;

  int in_fd() const { return pty ? master.get() : in_write.get(); }
  int out_fd() const { return pty ? master.get() : out_read.get(); }

  void read_output();
  std::optional<int64_t> check_exit();
  int poll_timeout(bool exited) TVX_EXCLUDES(mu);
  void repeat_resize(bool exited) TVX_EXCLUDES(mu);
  void drain(int fd);
};

// Looks at the shell without reaping it. The exit code once it has exited,
// or -1 when waiting failed (the pid is then no longer ours to signal).
std::optional<int64_t> PtyProcess::State::check_exit() {
  siginfo_t info{};
  int rc;
  do {
    rc = waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0 && info.si_pid == 0) return std::nullopt;
  MutexLock lock(mu);
  if (rc != 0) {
    child = Child::kGone;
    return -1;
  }
  child = Child::kExited;
  return info.si_code == CLD_EXITED ? int64_t(info.si_status) : -1;
}

int PtyProcess::State::poll_timeout(bool exited) {
  int timeout = exited ? kPollAfterExitMs : kPollMs;
  MutexLock lock(mu);
  if (resize.pending) {
    const int64_t left = resize.at_ms + kResizeRepeatMs - clock->monotonic_ms();
    timeout = int(std::clamp<int64_t>(left, 0, timeout));
  }
  return timeout;
}

// A program that read the size just before the first change would keep the
// old one; the second setting (with its SIGWINCH) catches it.
void PtyProcess::State::repeat_resize(bool exited) {
  MutexLock lock(mu);
  if (!resize.pending) return;
  if (exited) {
    resize.pending = false;
  } else if (clock->monotonic_ms() >= resize.at_ms + kResizeRepeatMs) {
    resize.pending = false;
    set_window(master.get(), resize.cols, resize.rows);
  }
}

void PtyProcess::State::drain(int fd) {
  char buf[64];
  while (::read(fd, buf, sizeof buf) > 0) {
  }
}

void PtyProcess::State::read_output() {
  std::unique_ptr<char[]> buf(new char[kReadChunk]);
  bool output_open = true;
  std::optional<int64_t> exit_code;
  int64_t exit_time = 0;
  for (;;) {
    pollfd fds[3] = {{wake_read.get(), POLLIN, 0}, {resize_read.get(), POLLIN, 0},
                     {output_open ? out_fd() : -1, POLLIN, 0}};
    if (poll(fds, 3, poll_timeout(exit_code.has_value())) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents != 0) return;  // freeing: no exit report
    if (fds[1].revents != 0) drain(resize_read.get());
    if (output_open && fds[2].revents != 0) {
      ssize_t n = ::read(out_fd(), buf.get(), kReadChunk);
      if (n > 0) {
        callbacks.output(std::string_view(buf.get(), size_t(n)));
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        output_open = false;  // EIO on the terminal once no one holds it
      }
    }
    if (!exit_code) {
      exit_code = check_exit();
      if (exit_code) exit_time = clock->monotonic_ms();
    }
    if (pty) repeat_resize(exit_code.has_value());
    if (exit_code && (!output_open || clock->monotonic_ms() - exit_time >= kExitGraceMs)) break;
  }
  if (!exit_code) {
    exit_code = check_exit();
    if (!exit_code) exit_code = -1;  // a poll failure while the shell runs
  }
  callbacks.exited(*exit_code, shell);
}

PtyProcess::PtyProcess(std::unique_ptr<State> state) : state_(std::move(state)) {}

Result<std::unique_ptr<PtyProcess>> PtyProcess::start(const PtyStartRequest& request, PtyCallbacks callbacks,
                                                      Clock& clock) {
  Result<std::string> name = shell_resolve(request.shell);
  if (!name.ok()) return Error{fit_text(name.message(), kProcessErrorTextSize), kProcRefused};
  Endpoints e;
  std::string shell = *name;
  if (!request.allow_pty || !open_terminal(e)) shell = "sh";
  std::optional<std::string> path = path_lookup(shell);
  if (!path) return Error{shell + " is not installed on this device", kProcRefused};
  if (int err = open_pipes(e)) return failed(fork_exec_error(*path, err));
  if (e.pty) set_window(e.master.get(), request.cols, request.rows);

  const std::vector<std::string> env = pty_environment(environ, request.cwd, e.pty);
  ChildStdio stdio;
  if (e.pty) {
    stdio.terminal = e.terminal_path;
  } else {
    stdio = ChildStdio{e.in_read.get(), e.out_write.get(), e.out_write.get(), {}};
  }
  pid_t pid = -1;
  if (int err = spawn_in_session(*path, {*path, "-i"}, env, request.cwd, stdio, &pid)) {
    return failed(fork_exec_error(*path, err));
  }
  e.subsidiary.reset();
  e.in_read.reset();
  e.out_write.reset();
  auto process = std::unique_ptr<PtyProcess>(new PtyProcess(std::make_unique<State>()));
  State& s = *process->state_;
  s.pid = pid;
  s.pty = e.pty;
  s.shell = shell;
  s.callbacks = std::move(callbacks);
  s.clock = &clock;
  const int nonblocking = set_parent_ends_nonblocking(e);
  s.master = std::move(e.master);
  s.in_write = std::move(e.in_write);
  s.out_read = std::move(e.out_read);
  s.wake_read = std::move(e.wake_read);
  s.wake_write = std::move(e.wake_write);
  s.resize_read = std::move(e.resize_read);
  s.resize_write = std::move(e.resize_write);
  // From here the destructor kills, reaps and closes whatever went wrong.
  if (nonblocking != 0) return failed(fork_exec_error(*path, nonblocking));
  try {
    s.reader = std::thread(&State::read_output, &s);
  } catch (const std::system_error&) {
    return failed("cannot start a thread to read the terminal output");
  }
  return process;
}

PtyProcess::~PtyProcess() {
  State& s = *state_;
  kill();
  if (s.reader.joinable()) {
    // Closing the write end makes the wake pipe readable even when full.
    s.wake_write.reset();
    s.reader.join();
  }
  bool reap;
  {
    MutexLock lock(s.mu);
    reap = s.child != Child::kGone;
    s.child = Child::kGone;
  }
  if (reap) {
    while (waitpid(s.pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
}

bool PtyProcess::pty_mode() const { return state_->pty; }
const std::string& PtyProcess::shell() const { return state_->shell; }
pid_t PtyProcess::pid() const { return state_->pid; }

size_t PtyProcess::write(std::span<const uint8_t> bytes) {
  State& s = *state_;
  MutexLock lock(s.write_mu);
  const int64_t deadline = s.clock->monotonic_ms() + kPtyWriteLimitMs;
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(s.in_fd(), bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += size_t(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      const int64_t left = deadline - s.clock->monotonic_ms();
      if (left <= 0) break;
      pollfd fd{s.in_fd(), POLLOUT, 0};
      (void)poll(&fd, 1, int(std::min(left, kWriteSliceMs)));
      continue;
    }
    break;  // the shell's side is gone (EIO, EPIPE), or a write of nothing
  }
  return done;
}

void PtyProcess::resize(int cols, int rows) {
  State& s = *state_;
  if (!s.pty) return;
  set_window(s.master.get(), cols, rows);
  {
    MutexLock lock(s.mu);
    s.resize = PendingResize{true, cols, rows, s.clock->monotonic_ms()};
  }
  const char wake = 1;
  (void)::write(s.resize_write.get(), &wake, 1);  // a full pipe is already a wake-up
}

void PtyProcess::kill() {
  State& s = *state_;
  bool group;
  {
    MutexLock lock(s.mu);
    if (s.child == Child::kGone) return;
    group = !s.no_process_group;
  }
  if (group && ::kill(-s.pid, SIGKILL) != 0 && errno == ESRCH) {
    MutexLock lock(s.mu);
    s.no_process_group = true;
  }
  ::kill(s.pid, SIGKILL);
  // Jobs the shell moved to groups of their own are still in its session.
  (void)proc_kill_session(s.pid);
}

}  // namespace tolvex
