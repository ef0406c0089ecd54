#include "sys/proc_session.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/unique_fd.h"

namespace tolvex {

namespace {

constexpr int kScanPasses = 3;
// Fields after the command name: state ppid pgrp session ...
constexpr int kParentField = 1;
constexpr int kSessionField = 3;
// Rounds of the descendant scan: each may find children forked before the
// previous round stopped their parents.
constexpr int kTreePasses = 8;

std::optional<std::string> read_stat(pid_t pid) {
  char path[48];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  // The text is one line: at most the 16-byte name and some fifty numbers.
  char buf[1024];
  ssize_t n;
  do {
    n = ::read(fd.get(), buf, sizeof buf);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return std::nullopt;
  return std::string(buf, size_t(n));
}

std::vector<pid_t> list_pids() {
  std::vector<pid_t> pids;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir("/proc"), closedir);
  if (!dir) return pids;
  while (const dirent* entry = readdir(dir.get())) {
    std::string_view name = entry->d_name;
    pid_t pid = 0;
    auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (ec == std::errc() && end == name.data() + name.size()) pids.push_back(pid);
  }
  return pids;
}

// Whether pid is a live member of session sid. A zombie is not: it has
// already ended, and a signal cannot reach it.
bool in_session(pid_t pid, pid_t sid) {
  std::optional<std::string> stat = read_stat(pid);
  if (!stat) return false;
  std::optional<ProcStat> parsed = proc_stat_parse(*stat);
  return parsed && parsed->session == sid && parsed->state != 'Z' && parsed->state != 'X';
}

// Through syscall(): the C library's declarations of these two lack C
// linkage in this glibc's header.
int open_pidfd(pid_t pid) { return int(syscall(SYS_pidfd_open, pid, 0)); }
int pidfd_signal(int pidfd, int sig) { return int(syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0)); }
int pidfd_kill(int pidfd) { return pidfd_signal(pidfd, SIGKILL); }

// Signals pid only when it is still in session sid, checked after its
// descriptor pins it: a reused pid fails the check.
bool kill_if_in_session(pid_t pid, pid_t sid) {
  UniqueFd pidfd(open_pidfd(pid));
  if (!pidfd) {
    if (errno != ENOSYS) return false;
    // A kernel without pidfds: the plain kill right after the check.
    if (!in_session(pid, sid)) return false;
    return ::kill(pid, SIGKILL) == 0;
  }
  if (!in_session(pid, sid)) return false;
  return pidfd_kill(pidfd.get()) == 0;
}

struct Held {
  pid_t pid;
  UniqueFd pidfd;
};

// Live processes whose parent chain leads to root, with their parents.
std::vector<std::pair<pid_t, pid_t>> descendants(pid_t root, pid_t self) {
  std::vector<std::pair<pid_t, pid_t>> all;  // (pid, parent) of every live process
  for (pid_t pid : list_pids()) {
    std::optional<std::string> stat = read_stat(pid);
    if (!stat) continue;
    std::optional<ProcStat> parsed = proc_stat_parse(*stat);
    if (!parsed || parsed->state == 'Z' || parsed->state == 'X') continue;
    all.emplace_back(pid, parsed->parent);
  }
  std::vector<pid_t> tree{root};
  std::vector<std::pair<pid_t, pid_t>> found;
  for (size_t next = 0; next < tree.size(); ++next) {
    for (const auto& [pid, parent] : all) {
      if (parent != tree[next] || pid < 2 || pid == self || pid == root) continue;
      tree.push_back(pid);
      found.emplace_back(pid, parent);
    }
  }
  return found;
}

}  // namespace

std::optional<ProcStat> proc_stat_parse(std::string_view stat) {
  const size_t close = stat.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view rest = stat.substr(close + 1);
  ProcStat parsed;
  for (int field = 0;; ++field) {
    const size_t start = rest.find_first_not_of(' ');
    if (start == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(start);
    const size_t end = std::min(rest.find(' '), rest.size());
    std::string_view text = rest.substr(0, end);
    if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    if (field == 0) {
      if (text.size() != 1) return std::nullopt;
      parsed.state = text[0];
    } else if (field == kParentField) {
      auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), parsed.parent);
      if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
    } else if (field == kSessionField) {
      auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), parsed.session);
      if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
      return parsed;
    }
    rest.remove_prefix(end);
  }
}

std::optional<pid_t> proc_stat_session_id(std::string_view stat) {
  std::optional<ProcStat> parsed = proc_stat_parse(stat);
  if (!parsed) return std::nullopt;
  return parsed->session;
}

std::optional<pid_t> proc_session_of(pid_t pid) {
  std::optional<std::string> stat = read_stat(pid);
  if (!stat) return std::nullopt;
  return proc_stat_session_id(*stat);
}

int proc_kill_descendants(pid_t root) {
  const pid_t self = getpid();
  // Root forks no more meanwhile; the caller keeps its pid reserved.
  (void)::kill(root, SIGSTOP);
  std::vector<Held> held;
  for (int pass = 0; pass < kTreePasses; ++pass) {
    bool added = false;
    for (const auto& [pid, parent] : descendants(root, self)) {
      if (std::any_of(held.begin(), held.end(), [pid = pid](const Held& h) { return h.pid == pid; })) continue;
      UniqueFd pidfd(open_pidfd(pid));
      if (!pidfd) continue;
      // Pinned: a pid reused since the scan has another parent.
      std::optional<std::string> stat = read_stat(pid);
      std::optional<ProcStat> now = stat ? proc_stat_parse(*stat) : std::nullopt;
      if (!now || now->parent != parent) continue;
      (void)pidfd_signal(pidfd.get(), SIGSTOP);
      held.push_back(Held{pid, std::move(pidfd)});
      added = true;
    }
    if (!added) break;
  }
  int signalled = 0;
  for (const Held& h : held) {
    if (pidfd_kill(h.pidfd.get()) == 0) ++signalled;
  }
  return signalled;
}

int proc_kill_session(pid_t sid) {
  const pid_t self = getpid();
  int signalled = 0;
  for (int pass = 0; pass < kScanPasses; ++pass) {
    int found = 0;
    for (pid_t pid : list_pids()) {
      if (pid < 2 || pid == self) continue;
      if (!in_session(pid, sid)) continue;
      ++found;
      if (kill_if_in_session(pid, sid)) ++signalled;
    }
    if (found == 0) break;
  }
  return signalled;
}

}  // namespace tolvex
