#include "sys/session_kill.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <string>

#include "base/unique_fd.h"

namespace tolvex {
namespace {

std::optional<std::string> read_small(int dir_fd, const char* name) {
  UniqueFd fd(::openat(dir_fd, name, O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  std::string text;
  char buf[512];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    text.append(buf, size_t(n));
    if (text.size() > 4096) return std::nullopt;
  }
  return text;
}

std::optional<pid_t> pid_name(const char* name) {
  if (*name < '1' || *name > '9') return std::nullopt;
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(name, &end, 10);
  if (errno != 0 || *end != '\0' || value <= 0 || value > 0x3fffffff) return std::nullopt;
  return pid_t(value);
}

int pidfd_open(pid_t pid) { return int(::syscall(SYS_pidfd_open, pid, 0)); }

int pidfd_send_signal(int pidfd, int signal) {
  return int(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0));
}

// Signals pid when it is still in session sid. The pidfd pins the process:
// the stat read after opening it belongs to that process or fails.
bool signal_if_in_session(int proc_fd, pid_t pid, const char* name, pid_t sid, int signal) {
  UniqueFd pidfd(pidfd_open(pid));
  if (!pidfd) {
    if (errno != ENOSYS) return false;
    // Without pidfds (kernels before 5.3) the scan's own reading is the
    // best there is.
    return ::kill(pid, signal) == 0;
  }
  UniqueFd dir(::openat(proc_fd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return false;
  std::optional<std::string> stat = read_small(dir.get(), "stat");
  if (!stat || stat_session_id(*stat) != sid) return false;
  return pidfd_send_signal(pidfd.get(), signal) == 0;
}

}  // namespace

std::optional<pid_t> stat_session_id(std::string_view stat_text) {
  const size_t close = stat_text.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  // After ") ": state, ppid, pgrp, session.
  std::string_view rest = stat_text.substr(close + 1);
  for (int field = 0; field < 4; ++field) {
    const size_t start = rest.find_first_not_of(' ');
    if (start == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(start);
    const size_t end = rest.find(' ');
    std::string_view value = rest.substr(0, end);
    if (field == 3) {
      std::string digits(value);
      std::optional<pid_t> sid = pid_name(digits.c_str());
      return sid;
    }
    if (end == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(end);
  }
  return std::nullopt;
}

int kill_session(pid_t sid, int signal) {
  if (sid <= 0) return 0;
  UniqueFd proc_fd(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!proc_fd) return 0;
  const int scan_fd = ::dup(proc_fd.get());
  if (scan_fd < 0) return 0;
  DIR* dir = ::fdopendir(scan_fd);
  if (dir == nullptr) {
    ::close(scan_fd);
    return 0;
  }
  const pid_t self = ::getpid();
  int signalled = 0;
  while (const dirent* entry = ::readdir(dir)) {
    std::optional<pid_t> pid = pid_name(entry->d_name);
    if (!pid || *pid == self) continue;
    UniqueFd task(::openat(proc_fd.get(), entry->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!task) continue;
    std::optional<std::string> stat = read_small(task.get(), "stat");
    if (!stat || stat_session_id(*stat) != sid) continue;
    if (signal_if_in_session(proc_fd.get(), *pid, entry->d_name, sid, signal)) ++signalled;
  }
  ::closedir(dir);
  return signalled;
}

}  // namespace tolvex
