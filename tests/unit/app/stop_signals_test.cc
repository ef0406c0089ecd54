#include "app/stop_signals.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

// Registration changes the signal state of the whole process for good, so
// every case runs in a forked child that reports through its exit status.

namespace tolvex {
namespace {

int run_in_child(const std::function<int()>& body) {
  const pid_t pid = fork();
  if (pid == 0) _exit(body());
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status)) return 100 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  return WEXITSTATUS(status);
}

bool byte_arrives(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, timeout_ms) != 1) return false;
  char c;
  return read(fd, &c, 1) == 1;
}

// Every registration allows one more run of the callback.
TEST(StopSignalsTest, EachRegistrationRunsTheCallbackOnce) {
  const int result = run_in_child([] {
    int fds[2];
    if (pipe(fds) != 0) return 1;
    const auto notify = [fd = fds[1]] { (void)!write(fd, "x", 1); };
    if (!stop_signals_register(notify).ok()) return 2;
    kill(getpid(), SIGTERM);
    if (!byte_arrives(fds[0], 5000)) return 3;
    kill(getpid(), SIGINT);  // no registration left: ignored, and the process lives on
    if (byte_arrives(fds[0], 300)) return 4;
    if (!stop_signals_register(notify).ok()) return 5;
    kill(getpid(), SIGINT);
    if (!byte_arrives(fds[0], 5000)) return 6;
    return 0;
  });
  EXPECT_EQ(result, 0);
}

// A closed terminal window sends SIGHUP: it stops the agent like SIGTERM,
// through the callback, unless the agent was started with it ignored.
TEST(StopSignalsTest, HangupStopsUnlessItWasIgnoredAtStart) {
  for (const bool ignored_at_start : {false, true}) {
    const int result = run_in_child([ignored_at_start] {
      if (ignored_at_start) signal(SIGHUP, SIG_IGN);
      int fds[2];
      if (pipe(fds) != 0) return 1;
      if (!stop_signals_register([fd = fds[1]] { (void)!write(fd, "x", 1); }).ok()) return 2;
      kill(getpid(), SIGHUP);  // the process survives either way
      const bool stopped = byte_arrives(fds[0], ignored_at_start ? 300 : 5000);
      return stopped == !ignored_at_start ? 0 : 3;
    });
    EXPECT_EQ(result, 0) << "ignored at start: " << ignored_at_start;
  }
}

// A thread started before the first registration does not block the stop
// signals; one aimed at it must still reach the callback.
TEST(StopSignalsTest, SignalTakenByAnEarlierThreadIsNotLost) {
  const int result = run_in_child([] {
    int fds[2];
    if (pipe(fds) != 0) return 1;
    std::atomic<bool> done{false};
    // Short sleeps rather than one blocking call: ThreadSanitizer hands a
    // signal to a thread only when it leaves an intercepted call.
    std::thread early([&done] {
      while (!done.load()) usleep(10000);
    });
    if (!stop_signals_register([fd = fds[1]] { (void)!write(fd, "x", 1); }).ok()) return 2;
    pthread_kill(early.native_handle(), SIGINT);
    const bool arrived = byte_arrives(fds[0], 5000);
    done.store(true);
    early.join();
    return arrived ? 0 : 3;
  });
  EXPECT_EQ(result, 0);
}

// Reads a "SigXxx:\t<hex>" line of /proc/<pid>/status text.
unsigned long long status_mask(const std::string& status, const std::string& field) {
  std::istringstream lines(status);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(field + ":", 0) == 0) return std::stoull(line.substr(field.size() + 1), nullptr, 16);
  }
  return ~0ULL;
}

bool has(unsigned long long mask, int sig) { return (mask >> (sig - 1)) & 1; }

// The signal state a program started after registration sees, with and
// without child_signal_reset between fork and exec.
TEST(StopSignalsTest, ChildrenGetTheMaskFromBeforeTheFirstBlocking) {
  struct Case {
    bool usr1_blocked_before;
    bool reset;
    bool int_term_blocked;
    bool usr1_blocked;
    bool pipe_ignored;
  };
  const Case cases[] = {
      {false, true, false, false, false},
      {true, true, false, true, false},
      {false, false, true, false, true},
  };
  for (const Case& c : cases) {
    const int result = run_in_child([&c] {
      signal(SIGPIPE, SIG_IGN);
      if (c.usr1_blocked_before) {
        sigset_t usr1;
        sigemptyset(&usr1);
        sigaddset(&usr1, SIGUSR1);
        pthread_sigmask(SIG_BLOCK, &usr1, nullptr);
      }
      if (!stop_signals_register([] {}).ok()) return 1;
      if (!stop_signals_register([] {}).ok()) return 1;  // a second registration keeps the first mask
      int out[2];
      if (pipe(out) != 0) return 2;
      const pid_t pid = fork();
      if (pid == 0) {
        dup2(out[1], 1);
        if (c.reset) child_signal_reset();
        execl("/bin/cat", "cat", "/proc/self/status", static_cast<char*>(nullptr));
        _exit(127);
      }
      close(out[1]);
      std::string status;
      char buf[4096];
      for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) status.append(buf, size_t(n));
      waitpid(pid, nullptr, 0);
      const unsigned long long blocked = status_mask(status, "SigBlk");
      const unsigned long long ignored = status_mask(status, "SigIgn");
      if (has(blocked, SIGINT) != c.int_term_blocked || has(blocked, SIGTERM) != c.int_term_blocked) return 3;
      if (has(blocked, SIGUSR1) != c.usr1_blocked) return 4;
      if (has(ignored, SIGPIPE) != c.pipe_ignored) return 5;
      return 0;
    });
    EXPECT_EQ(result, 0) << "usr1_before=" << c.usr1_blocked_before << " reset=" << c.reset;
  }
}

}  // namespace
}  // namespace tolvex
