/*
 * Runs one test step in a forked child under changed process state and passes its text answer back
 * over a pipe. run_child is the shared path. The child runs a setup step, and runs fn only if
 * setup returned an empty string, then writes the text and exits with 0. The parent reads until
 * end of file, reaps the child, and prefixes "child failed: " unless the child exited normally
 * with 0. The three public runners differ only in the setup they pass.
 */
#include "sys/child_run.h"

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tolvex::testing {
namespace {

void write_text(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t w = ::write(fd, text.data() + done, text.size() - done);
    if (w < 0 && errno == EINTR) continue;
    // Any other error, or a zero-byte write, ends the write silently, and the parent then sees a
    // shorter answer.
    if (w <= 0) return;
    done += size_t(w);
  }
}

std::string read_text(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t r = ::read(fd, buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    // Reading stops at end of file or at any error other than an interrupted call.
    if (r <= 0) return out;
    out.append(buf, size_t(r));
  }
}

// setup returns "" when the child may go on, else the text to answer.
std::string run_child(const std::function<std::string()>& setup,
                      const std::function<std::string()>& fn) {
  int fds[2];
  if (::pipe(fds) != 0) return "child failed: pipe";
  pid_t pid = ::fork();
  if (pid < 0) return "child failed: fork";
  if (pid == 0) {
    ::close(fds[0]);
    std::string answer = setup();
    if (answer.empty()) answer = fn();
    write_text(fds[1], answer);
    ::_exit(0);
  }
  ::close(fds[1]);
  // The parent's own copy of the write end is closed first, so this read sees end of file once the
  // child exits.
  std::string answer = read_text(fds[0]);
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child killed by a signal, such as a crash in fn, also lands here, with whatever it wrote
  // before.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child failed: " + answer;
  return answer;
}

}  // namespace

bool can_switch_user() { return ::geteuid() == 0; }

std::string run_as_user(const std::function<std::string()>& fn, uid_t uid, gid_t gid) {
  auto drop = [&]() -> std::string {
    // Groups are dropped first, then the gid, then the uid. Once the uid is unprivileged, the
    // process could no longer change its groups or gid.
    if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 ||
        ::setresuid(uid, uid, uid) != 0) {
      return std::string("child failed: cannot switch user: ") + std::strerror(errno);
    }
    return std::string();
  };
  return run_child(drop, fn);
}

std::string run_in_mount_namespace(const std::function<std::string()>& fn) {
  auto isolate = []() -> std::string {
    if (::unshare(CLONE_NEWNS) != 0) return std::string("SKIP: unshare: ") + std::strerror(errno);
    // Making every mount under the root private keeps mounts made by fn from propagating back to
    // the parent's namespace.
    if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      return std::string("SKIP: private mounts: ") + std::strerror(errno);
    }
    return std::string();
  };
  return run_child(isolate, fn);
}

std::string run_with_controlling_terminal(const std::function<std::string()>& fn) {
  auto take_terminal = []() -> std::string {
    if (::setsid() < 0) return std::string("SKIP: setsid: ") + std::strerror(errno);
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0) return std::string("SKIP: posix_openpt: ") + std::strerror(errno);
    if (::grantpt(master) != 0 || ::unlockpt(master) != 0) {
      return std::string("SKIP: pseudo-terminal: ") + std::strerror(errno);
    }
    const char* name = ::ptsname(master);
    if (name == nullptr) return "SKIP: ptsname";
    // A session leader's first terminal opened without O_NOCTTY becomes its
    // controlling terminal. Both ends stay open (close-on-exec) until the
    // child exits.
    if (::open(name, O_RDWR | O_CLOEXEC) < 0) return std::string("SKIP: open ") + name;
    const int tty = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (tty < 0) return std::string("SKIP: no controlling terminal: ") + std::strerror(errno);
    ::close(tty);
    return std::string();
  };
  return run_child(take_terminal, fn);
}

}  // namespace tolvex::testing
